/*
 * Backs in-process Audio Units with one class that acts as a tone generator or a gain effect,
 * depending on the flag its factory passes. Registration hands the factories to the component
 * registry. In a render the instrument writes a sine scaled by the last note's velocity, while the
 * effect pulls its input through the stored callback and scales it in place. One shared record
 * lets a test force failures and read back the MIDI and the uninitialize calls, so it spans all
 * instances.
 */
#pragma once
// Audio Units of our own, registered in-process as the tests' components: a tone instrument and a
// gain effect with parameters of several units, a state, and a switch that makes rendering fail.

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/plugins/au/au_components.h"

namespace au_tests {

namespace au = native_engine::plugins::au;

struct Seen {
  std::vector<std::string> midi;  // "status data1 data2"
  bool fail_render = false;
  bool fail_initialize = false;
  int uninitialized = 0;
};
// Being inline, this is one object for every source file that includes the header; its values
// carry over between tests until a test resets them.
inline Seen seen;

class TestUnit : public au::UnitImplementation {
 public:
  explicit TestUnit(bool instrument) : instrument_(instrument) {}

  au::OSStatus set_property(au::Property id, au::Scope, std::uint32_t, const void* data, std::uint32_t) override {
    // The struct is copied, so the caller's may go away. An effect needs this before its first
    // render, which calls the callback without checking it.
    if (id == au::PROPERTY_SET_RENDER_CALLBACK) input_ = *static_cast<const au::RenderCallbackStruct*>(data);
    return au::NO_ERR;
  }
  au::OSStatus get_property(au::Property id, au::Scope, std::uint32_t element, void* data, std::uint32_t* size) override {
    if (id == au::PROPERTY_PARAMETER_LIST) {
      // Id 9 is listed but has no info: the query below refuses elements above 2, so a host meets
      // a listed parameter it cannot describe.
      const std::uint32_t ids[] = {0, 1, 2, 9};
      // A null data pointer only asks for the size. With room for 8 bytes two ids are copied, yet
      // the size reported is still the full 16.
      if (data != nullptr) std::memcpy(data, ids, std::min<std::uint32_t>(*size, sizeof ids));
      *size = sizeof ids;
      return au::NO_ERR;
    }
    if (id == au::PROPERTY_PARAMETER_INFO) {
      if (element > 2) return au::INVALID_PARAMETER;
      auto& info = *static_cast<au::ParameterInfo*>(data);
      static const char* const names[] = {"Gain", "unused", "Detune"};
      std::strcpy(info.name, names[element]);
      info.unit = element == 0 ? au::UNIT_DECIBELS : element == 1 ? au::UNIT_PERCENT : au::UNIT_CENTS;
      info.min = element == 0 ? -60.0f : 0.0f;
      info.max = element == 0 ? 12.0f : 100.0f;
      info.default_value = element == 2 ? 50.0f : 0.0f;
      // Only this parameter carries its name in name_string, announced by the flag; the "unused"
      // in the fixed field shows up if a host ignores that flag.
      if (element == 1) {
        info.flags = au::PARAMETER_HAS_NAME_STRING;
        info.name_string = "Mix";
      }
      return au::NO_ERR;
    }
    return au::INVALID_PROPERTY;
  }
  au::OSStatus initialize() override { return seen.fail_initialize ? -10 : au::NO_ERR; }
  void uninitialize() override { ++seen.uninitialized; }
  au::OSStatus render(std::uint32_t* flags, const au::TimeStamp& time, std::uint32_t bus, std::uint32_t frames,
                      au::BufferList& data) override {
    if (seen.fail_render) return -50;
    auto* left = static_cast<float*>(data.buffers[0].data);
    auto* right = static_cast<float*>(data.buffers[1].data);
    if (instrument_) {
      for (std::uint32_t i = 0; i < frames; ++i) {
        // The phase comes from the sample time, not from a stored counter, so consecutive blocks
        // join without a jump.
        left[i] = right[i] = amplitude_ * static_cast<float>(std::sin(0.0575 * (time.sample_time + i)));
      }
      return au::NO_ERR;
    }
    const au::OSStatus pulled = input_.proc(input_.ref, flags, &time, bus, frames, &data);
    // Decibels to a linear factor: 0 dB gives 1, -60 dB gives 0.001 and 12 dB about 3.98.
    const float gain = std::pow(10.0f, gain_db_ / 20.0f);
    for (std::uint32_t i = 0; i < frames; ++i) {
      left[i] *= gain;
      right[i] *= gain;
    }
    return pulled;
  }
  au::OSStatus set_parameter(std::uint32_t id, float value) override {
    if (id == 0) gain_db_ = value;
    return au::NO_ERR;
  }
  au::OSStatus get_parameter(std::uint32_t id, float& value) override {
    if (id == 2) return au::INVALID_PARAMETER;  // reads its default
    value = id == 0 ? gain_db_ : 25.0f;
    return au::NO_ERR;
  }
  au::OSStatus reset() override { return au::NO_ERR; }
  au::OSStatus midi_event(std::uint32_t status, std::uint32_t data1, std::uint32_t data2, std::uint32_t) override {
    seen.midi.push_back(std::to_string(status) + " " + std::to_string(data1) + " " + std::to_string(data2));
    // Velocity 127 gives amplitude 1 and velocity 0 silence. The comparison is with the whole
    // status byte, so notes on channels other than the first change nothing.
    if (status == 0x90) amplitude_ = static_cast<float>(data2) / 127.0f;
    if (status == 0x80) amplitude_ = 0;
    return au::NO_ERR;
  }
  std::vector<std::uint8_t> class_info() override {
    std::vector<std::uint8_t> bytes(sizeof gain_db_);
    std::memcpy(bytes.data(), &gain_db_, sizeof gain_db_);
    return bytes;
  }
  au::OSStatus set_class_info(const std::vector<std::uint8_t>& bytes) override {
    // The state is the raw bytes of one float; any other length is refused before the copy,
    // leaving the gain as it was.
    if (bytes.size() != sizeof gain_db_) return -10875;
    std::memcpy(&gain_db_, bytes.data(), sizeof gain_db_);
    return au::NO_ERR;
  }

 private:
  bool instrument_;
  float amplitude_ = 0;
  float gain_db_ = 0;
  au::RenderCallbackStruct input_;
};

// Registers our components once: "Harmalux Tests: Tone" ('aumu'), "Harmalux Tests: Gain" ('aufx',
// its manufacturer code holding the byte 0xA9) and "Plain Name" ('aumf').
inline void register_test_units() {
  static const bool done = [] {
    // The mask clears the code's top byte so that 0xA9, which is not ASCII, can take its place.
    const std::uint32_t odd_maker = (0xA9u << 24) | (au::four_cc("Hlx ") & 0xFFFFFF);
    au::register_component({au::TYPE_INSTRUMENT, au::four_cc("tone"), au::four_cc("Hrmx")}, "Harmalux Tests: Tone",
                           [] { return std::make_unique<TestUnit>(true); });
    au::register_component({au::TYPE_EFFECT, au::four_cc("gain"), odd_maker}, "Harmalux Tests: Gain",
                           [] { return std::make_unique<TestUnit>(false); });
    au::register_component({au::TYPE_MUSIC_EFFECT, au::four_cc("plin"), au::four_cc("Hrmx")}, "Plain Name",
                           [] { return std::make_unique<TestUnit>(false); });
    return true;
  }();
  static_cast<void>(done);
}

}  // namespace au_tests
