#!/usr/bin/python3
"""Writes small ONNX models with the separation models' tensor names and shapes, for tests and
benchmarks. Each folder holds one file per model name:

  gain/      mel_roformer: a real mask, 0.5 on left rows and 0.25 on right rows;
             htdemucs(_6s): no spectrogram branch, waveform of stem s channel c = mix[c] * g(s, c)
             with g(s, c) = (s + 1) / 8, negated and halved for the right channel.
  spectral/  mel_roformer: a complex mask, 0.5 + 0.5i on left rows and -i on right rows;
             htdemucs(_6s): spectrogram branch of stem s = the planes of channel c of spec times
             g(s, c), no waveform branch.
  broken/    htdemucs: one output only; htdemucs_6s: the four-stem gain model; mel_roformer: an
             integer mask.

Usage: make-test-models.py OUTPUT_FOLDER
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

MEL_SHAPE = [1, 2050, 801, 2]
MIX_SHAPE = [1, 2, 343980]
SPEC_SHAPE = [1, 4, 2048, 336]


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], producer_name="harmalux-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def const(name, array):
    return numpy_helper.from_array(np.asarray(array, dtype=np.float32), name)


def mel_roformer(left, right, integer=False):
    """left and right: the mask's value on each channel's rows, real or complex."""
    rows = np.zeros([1, 2050, 1, 2], dtype=np.float32)
    rows[0, 0::2, 0, 0] = np.real(left)
    rows[0, 0::2, 0, 1] = np.imag(left)
    rows[0, 1::2, 0, 0] = np.real(right)
    rows[0, 1::2, 0, 1] = np.imag(right)
    nodes = [
        helper.make_node("Mul", ["stft", "zero"], ["silent"]),
        helper.make_node("Add", ["silent", "rows"], ["mask_float" if integer else "mask"]),
    ]
    out_type = TensorProto.FLOAT
    if integer:
        nodes.append(helper.make_node("Cast", ["mask_float"], ["mask"], to=TensorProto.INT64))
        out_type = TensorProto.INT64
    return helper.make_graph(
        nodes, "mel_roformer",
        [helper.make_tensor_value_info("stft", TensorProto.FLOAT, MEL_SHAPE)],
        [helper.make_tensor_value_info("mask", out_type, MEL_SHAPE)],
        [const("zero", 0.0), const("rows", rows)])


def demucs(stems, spec_gain, wave_gain, outputs=2):
    """spec_gain: per stem and channel, applied to both planes of that channel."""
    nodes = [
        helper.make_node("Unsqueeze", ["spec", "axis"], ["spec_stems"]),
        helper.make_node("Mul", ["spec_stems", "spec_gain"], ["stem_spec"]),
        helper.make_node("Unsqueeze", ["mix", "axis"], ["mix_stems"]),
        helper.make_node("Mul", ["mix_stems", "wave_gain"], ["stem_wave"]),
    ]
    results = [
        helper.make_tensor_value_info("stem_spec", TensorProto.FLOAT, [1, stems, 4, 2048, 336]),
        helper.make_tensor_value_info("stem_wave", TensorProto.FLOAT, [1, stems, 2, 343980]),
    ][:outputs]
    return helper.make_graph(
        nodes, "htdemucs",
        [helper.make_tensor_value_info("mix", TensorProto.FLOAT, MIX_SHAPE),
         helper.make_tensor_value_info("spec", TensorProto.FLOAT, SPEC_SHAPE)],
        results,
        [numpy_helper.from_array(np.array([1], dtype=np.int64), "axis"),
         const("spec_gain", np.repeat(np.asarray(spec_gain, dtype=np.float32), 2, axis=1).reshape([1, stems, 4, 1, 1])),
         const("wave_gain", np.asarray(wave_gain, dtype=np.float32).reshape([1, stems, 2, 1]))])


def stem_gain(s, c):
    return (s + 1) / 8.0 * (1.0 if c == 0 else -0.5)


def main():
    out = sys.argv[1]
    for folder in ("gain", "spectral", "broken"):
        os.makedirs(os.path.join(out, folder), exist_ok=True)
    for name, stems in (("htdemucs", 4), ("htdemucs_6s", 6)):
        waves = [[stem_gain(s, c) for c in range(2)] for s in range(stems)]
        save(demucs(stems, np.zeros([stems, 2]), waves), os.path.join(out, "gain", name + ".onnx"))
        save(demucs(stems, waves, np.zeros([stems, 2])), os.path.join(out, "spectral", name + ".onnx"))
    save(mel_roformer(0.5, 0.25), os.path.join(out, "gain", "mel_roformer.onnx"))
    save(mel_roformer(0.5 + 0.5j, -1j), os.path.join(out, "spectral", "mel_roformer.onnx"))
    four = [[stem_gain(s, c) for c in range(2)] for s in range(4)]
    save(demucs(4, np.zeros([4, 2]), four, outputs=1), os.path.join(out, "broken", "htdemucs.onnx"))
    save(demucs(4, np.zeros([4, 2]), four), os.path.join(out, "broken", "htdemucs_6s.onnx"))
    save(mel_roformer(1.0, 1.0, integer=True), os.path.join(out, "broken", "mel_roformer.onnx"))


if __name__ == "__main__":
    main()
