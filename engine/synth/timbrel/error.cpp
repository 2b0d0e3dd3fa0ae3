/*
 * Turns a refused synthesizer setting into a sentence that names the allowed range and the value
 * given.
 */
#include "engine/synth/timbrel/error.h"

#include <fmt/format.h>

namespace timbrel {

std::string SynthesizerError::message() const {
  switch (kind) {
    case Kind::SampleRateOutOfRange:
      return fmt::format("the sample rate must be between 16000 and 192000, but was {}", value);
    case Kind::BlockSizeOutOfRange:
      return fmt::format("the block size must be between 8 and 1024, but was {}", value);
    case Kind::PolyphonyOutOfRange:
      return fmt::format("the maximum number of polyphony must be between 8 and 256, but was {}", value);
  }
  // Reached only if kind holds a value outside its enumerators.
  return {};
}

}  // namespace timbrel
