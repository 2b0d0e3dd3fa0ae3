#pragma once
// Failures of the SoundFont library, shown by their text.

#include <string>

namespace timbrel {

// Why a bank was refused; the text is a lower-case phrase without a final stop.
struct SoundFontError {
  std::string message;
};

// A synthesizer setting out of range, carrying the refused value.
struct SynthesizerError {
  enum class Kind { SampleRateOutOfRange, BlockSizeOutOfRange, PolyphonyOutOfRange };
  Kind kind;
  long long value;

  std::string message() const;
};

}  // namespace timbrel
