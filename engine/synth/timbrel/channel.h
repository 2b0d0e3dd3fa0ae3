/*
 * Keeps most controller values in the raw 14-bit form in which MIDI sends them and converts them
 * to floats when they are read. The coarse and fine setters each replace one 7-bit half of a field
 * through two shared helpers, so the halves may arrive in either order. Data entry depends on the
 * parameter number and kind chosen before it.
 */
#pragma once
// The state of one MIDI channel and the values its voices derive from it.

#include <cstdint>

namespace timbrel {

class Channel {
 public:
  enum class ParameterKind : std::uint8_t { None, Registered, NonRegistered };

  explicit Channel(int index);

  void set_bank(int value) { bank_number_ = value; }
  void set_patch(int value) { patch_number_ = value; }
  void set_pitch_bend(float value) { pitch_bend_ = value; }
  void set_hold_pedal(bool down) { hold_pedal_ = down; }
  void set_reverb_send(int value) { reverb_send_ = static_cast<std::uint8_t>(value); }
  void set_chorus_send(int value) { chorus_send_ = static_cast<std::uint8_t>(value); }
  void set_parameter_kind(ParameterKind kind) { parameter_kind_ = kind; }

  void set_modulation_coarse(int value) { modulation_ = msb(modulation_, value); }
  void set_modulation_fine(int value) { modulation_ = lsb(modulation_, value); }
  void set_volume_coarse(int value) { volume_ = msb(volume_, value); }
  void set_volume_fine(int value) { volume_ = lsb(volume_, value); }
  void set_pan_coarse(int value) { pan_ = msb(pan_, value); }
  void set_pan_fine(int value) { pan_ = lsb(pan_, value); }
  void set_expression_coarse(int value) { expression_ = msb(expression_, value); }
  void set_expression_fine(int value) { expression_ = lsb(expression_, value); }
  void set_parameter_number_coarse(int value) { parameter_number_ = msb(parameter_number_, value); }
  void set_parameter_number_fine(int value) { parameter_number_ = lsb(parameter_number_, value); }

  // Data entry MSB and LSB for the selected registered parameter.
  void data_entry_coarse(int value);
  void data_entry_fine(int value);
  void reset_all_controllers();

  bool is_percussion() const { return percussion_; }
  int bank_number() const { return bank_number_; }
  int patch_number() const { return patch_number_; }
  bool hold_pedal() const { return hold_pedal_; }
  float pitch_bend() const { return pitch_bend_; }
  float modulation_depth_cents() const { return modulation_ * 50.0f / 16383.0f; }
  float volume() const { return volume_ / 16383.0f; }
  float expression() const { return expression_ / 16383.0f; }
  // Runs from -50 to 50; the initial 8192 comes out at about 0.003, in effect the centre.
  float pan_percent() const { return pan_ * 100.0f / 16383.0f - 50.0f; }
  // The upper half counts semitones and the lower half cents: the initial 256 gives 2.0, and 306
  // (256 + 50) gives 2.5.
  float pitch_bend_range() const { return static_cast<float>(pitch_bend_range_ >> 7) + (pitch_bend_range_ & 0x7F) * 0.01f; }
  // In semitones; the fine part spans one either way, so a coarse 4 with a fine 12288 gives 4.5.
  float tune() const { return static_cast<float>(coarse_tune_) + (fine_tune_ - 8192) / 8192.0f; }
  float reverb_send() const { return reverb_send_ / 127.0f; }
  float chorus_send() const { return chorus_send_ / 127.0f; }

 private:
  // Keeps the low seven bits and puts value above them. Value is not masked here, so it must be
  // 0..127 for the field to stay within 14 bits.
  static std::int16_t msb(std::int16_t field, int value) {
    return static_cast<std::int16_t>((field & 0x7F) | (value << 7));
  }
  static std::int16_t lsb(std::int16_t field, int value) {
    return static_cast<std::int16_t>((field & ~0x7F) | (value & 0x7F));
  }

  bool percussion_;
  int bank_number_;
  int patch_number_ = 0;
  float pitch_bend_ = 0.0f;
  std::int16_t modulation_ = 0;
  std::int16_t volume_ = 100 * 128;
  std::int16_t pan_ = 64 * 128;
  std::int16_t expression_ = 127 * 128;
  // -1 matches no parameter, and both halves must be set to select one that data entry handles: a
  // coarse 0 alone gives 127, and a fine 0 after it gives 0.
  std::int16_t parameter_number_ = -1;
  std::int16_t pitch_bend_range_ = 2 * 128;
  std::int16_t coarse_tune_ = 0;
  std::int16_t fine_tune_ = 8192;
  std::uint8_t reverb_send_ = 40;
  std::uint8_t chorus_send_ = 0;
  ParameterKind parameter_kind_ = ParameterKind::None;
  bool hold_pedal_ = false;
};

}  // namespace timbrel
