/*
 * Routes data entry to the tuning and bend fields, but only while a registered parameter is
 * selected, and puts part of the channel back to its starting state.
 */
#include "engine/synth/timbrel/channel.h"

namespace timbrel {

Channel::Channel(int index) : percussion_(index == 9), bank_number_(index == 9 ? 128 : 0) {}

void Channel::data_entry_coarse(int value) {
  if (parameter_kind_ != ParameterKind::Registered) return;
  switch (parameter_number_) {
    case 0: pitch_bend_range_ = msb(pitch_bend_range_, value); break;
    case 1: fine_tune_ = msb(fine_tune_, value); break;
    // Centred on 64, so 60 stores -4 semitones; the LSB has no case for this parameter.
    case 2: coarse_tune_ = static_cast<std::int16_t>(value - 64); break;
    default: break;
  }
}

void Channel::data_entry_fine(int value) {
  if (parameter_kind_ != ParameterKind::Registered) return;
  switch (parameter_number_) {
    case 0: pitch_bend_range_ = lsb(pitch_bend_range_, value); break;
    case 1: fine_tune_ = lsb(fine_tune_, value); break;
    default: break;
  }
}

// Volume, pan, bank, patch, sends and tuning survive a reset.
void Channel::reset_all_controllers() {
  modulation_ = 0;
  expression_ = 127 * 128;
  parameter_number_ = -1;
  hold_pedal_ = false;
  pitch_bend_ = 0.0f;
}

}  // namespace timbrel
