/*
 * Lets a test plugin be written as a few overrides: Object supplies reference counting and
 * interface lookup, Effect and Controller give the remaining calls plain defaults, and a
 * ClassEntry table tells Factory how to make each class. A host enters through GetPluginFactory,
 * which makes the factory on its first call. From there createInstance finds a class by id, runs
 * its create function and hands the caller one reference to the interface asked for. An object
 * deletes itself when its last reference is released. Effect and Controller are separate objects
 * and share no state here.
 */
#pragma once
// What our VST3 test plugins share: counted objects that answer several interfaces, a factory over
// a table of classes, and a log of what the plugin saw that tests read through harmalux_test_log.

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/plugins/vst3/vst3_abi.h"
#include "tests/engine/plugins/test_plugins/plugin_log.h"

namespace test_vst3 {

namespace abi = native_engine::plugins::vst3::abi;

using test_plugin_log::log;
using test_plugin_log::on_main_thread;
// The leading space lets the result be appended straight to the text of a log line.
inline std::string where() { return on_main_thread() ? " main" : " other"; }

// A counted object answering FUnknown and each of the given interfaces (first one for FUnknown).
template <class First, class... Rest>
class Object : public First, public Rest... {
 public:
  // The ids in rest must stand in the same order as the types in Rest, because queryInterface
  // pairs them by position.
  Object(abi::Tuid first, std::array<abi::Tuid, sizeof...(Rest)> rest) : first_(first), rest_(rest) {}
  // Virtual because release deletes through Object: the destructors of derived classes, some of
  // which log or release a handler, must run too.
  virtual ~Object() = default;
  // With several interfaces the object holds more than one FUnknown base, so a direct conversion
  // would be ambiguous. Going through First picks the same one that queryInterface returns for
  // FUNKNOWN_IID. No reference is added.
  abi::FUnknown* unknown() { return static_cast<First*>(this); }

  abi::tresult queryInterface(const char* iid, void** object) override {
    void* found = nullptr;
    if (abi::same_id(iid, first_) || abi::same_id(iid, abi::FUNKNOWN_IID)) found = static_cast<First*>(this);
    // The fold below visits Rest in order and steps index once for each type, found or not, so
    // that rest_[index] stays the id of the current type. The cast to Rest* matters because each
    // base can sit at its own address, and a caller needs the pointer whose virtual table matches
    // the id. With an empty Rest nothing is visited.
    std::size_t index = 0;
    ((found == nullptr && abi::same_id(iid, rest_[index]) ? static_cast<void>(found = static_cast<Rest*>(this))
                                                          : static_cast<void>(0),
      ++index),
     ...);
    if (found == nullptr) {
      *object = nullptr;
      return abi::NO_INTERFACE;
    }
    // The caller owns the reference added here and must release it. A failed lookup adds none.
    addRef();
    *object = found;
    return abi::OK;
  }
  std::uint32_t addRef() override { return ++count_; }
  std::uint32_t release() override {
    // The new count is kept in a local because count_ no longer exists after the delete. Taking it
    // from the decrement itself also means that, of two threads releasing at once, just one sees
    // 0.
    const std::uint32_t left = --count_;
    if (left == 0) delete this;
    return left;
  }

 private:
  abi::Tuid first_;
  std::array<abi::Tuid, sizeof...(Rest)> rest_;
  // Starts at 1, the reference that belongs to whoever called new. One counter serves all
  // interfaces of the object.
  std::atomic<std::uint32_t> count_{1};
};

// Clears the whole field first, so no old bytes remain after a short text. Longer text is cut at
// capacity: 40 characters into a field of 32 keep the first 32. A terminating zero is left only
// when the text is shorter than the field.
inline void copy_text(char* to, std::size_t capacity, std::string_view text) {
  std::memset(to, 0, capacity);
  std::memcpy(to, text.data(), std::min(capacity, text.size()));
}

// Writes 128 units whatever the length of the text, so the target must hold that many. At most 127
// characters are copied, which keeps the last unit zero. Characters are widened one by one, which
// suits ASCII text and does not decode UTF-8.
inline void copy_text16(abi::TChar* to, std::string_view text) {
  std::fill_n(to, 128, u'\0');
  for (std::size_t i = 0; i < text.size() && i < 127; ++i) to[i] = static_cast<abi::TChar>(text[i]);
}

// One class of the factory.
struct ClassEntry {
  abi::Tuid cid;
  const char* category;
  const char* name;
  // Parts are separated by '|', as in "Fx|Mono". Reported by getClassInfo2 but not by
  // getClassInfo.
  const char* sub_categories;
  // Factory::createInstance uses the result without a null check, so a function that returns null
  // needs a factory that catches its id first.
  abi::FUnknown* (*create)();  // an object with one reference
};

// Reads a whole stream (at most `limit` bytes).
inline std::vector<std::uint8_t> read_all(abi::IBStream* stream, std::int32_t limit = 4096) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(limit));
  // Stays 0 if the read sets no count, which gives an empty vector. Bytes past the limit are left
  // in the stream: of 5000 bytes, the default returns at most the first 4096.
  std::int32_t got = 0;
  stream->read(bytes.data(), limit, &got);
  bytes.resize(static_cast<std::size_t>(std::max(got, 0)));
  return bytes;
}

// Takes its own copy of the bytes, so the stream gets a writable pointer without touching the
// caller's vector.
inline void write_all(abi::IBStream* stream, std::vector<std::uint8_t> bytes) {
  std::int32_t written = 0;
  stream->write(bytes.data(), static_cast<std::int32_t>(bytes.size()), &written);
}

class Factory : public Object<abi::IPluginFactory2> {
 public:
  Factory(const ClassEntry* classes, std::size_t count)
      : Object(abi::IPLUGINFACTORY2_IID, {}), classes_(classes), count_(count) {}
  // IPluginFactory is a base of IPluginFactory2, not a separate entry in Object's list, so its id
  // is answered here. As in Object, the reference is added before the pointer is handed out.
  abi::tresult queryInterface(const char* iid, void** object) override {
    if (abi::same_id(iid, abi::IPLUGINFACTORY_IID)) {
      addRef();
      *object = static_cast<abi::IPluginFactory*>(this);
      return abi::OK;
    }
    return Object::queryInterface(iid, object);
  }
  abi::tresult getFactoryInfo(abi::PFactoryInfo* info) override {
    *info = {};
    copy_text(info->vendor, sizeof info->vendor, "Harmalux Tests");
    return abi::OK;
  }
  std::int32_t countClasses() override { return static_cast<std::int32_t>(count_); }
  abi::tresult getClassInfo(std::int32_t index, abi::PClassInfo* info) override {
    // Valid indexes run from 0 to count_ - 1; with 7 classes, 7 is refused and info is left
    // untouched.
    if (index < 0 || static_cast<std::size_t>(index) >= count_) return abi::INVALID_ARGUMENT;
    const ClassEntry& entry = classes_[index];
    info->cid = entry.cid;
    info->cardinality = 0x7FFFFFFF;
    copy_text(info->category, sizeof info->category, entry.category);
    copy_text(info->name, sizeof info->name, entry.name);
    return abi::OK;
  }
  abi::tresult getClassInfo2(std::int32_t index, abi::PClassInfo2* info) override {
    if (index < 0 || static_cast<std::size_t>(index) >= count_) return abi::INVALID_ARGUMENT;
    const ClassEntry& entry = classes_[index];
    *info = {};
    info->cid = entry.cid;
    copy_text(info->category, sizeof info->category, entry.category);
    copy_text(info->name, sizeof info->name, entry.name);
    copy_text(info->sub_categories, sizeof info->sub_categories, entry.sub_categories);
    copy_text(info->vendor, sizeof info->vendor, "Harmalux Tests");
    return abi::OK;
  }
  abi::tresult createInstance(const char* cid, const char* iid, void** object) override {
    for (std::size_t i = 0; i < count_; ++i) {
      if (!abi::same_id(cid, classes_[i].cid)) continue;
      abi::FUnknown* made = classes_[i].create();
      // The new object starts with one reference and a successful query makes it two; the release
      // below brings it back to one, owned by the caller. If the interface is not supported, the
      // count goes from 1 to 0 and the object is destroyed, with *object already set to null.
      const abi::tresult result = made->queryInterface(iid, object);
      made->release();
      return result;
    }
    *object = nullptr;
    return abi::INVALID_ARGUMENT;
  }

 private:
  // Borrowed, not copied: the table must live as long as the factory, which is why plugins keep
  // theirs at namespace scope.
  const ClassEntry* classes_;
  std::size_t count_;
};

// An effect component that passes its first input through, stereo, with no controller; plugins
// override what they test. More interfaces of the same object may follow the two.
template <class... More>
class Effect : public Object<abi::IComponent, abi::IAudioProcessor, More...> {
 public:
  // The ids in more follow the order of the types in More. They are passed through join, which
  // puts the audio processor's id in front to match the base's type list.
  explicit Effect(std::array<abi::Tuid, sizeof...(More)> more = {})
      : Object<abi::IComponent, abi::IAudioProcessor, More...>(abi::ICOMPONENT_IID, join(more)) {}

  abi::tresult initialize(abi::FUnknown*) override { return abi::OK; }
  abi::tresult terminate() override { return abi::OK; }
  abi::tresult getControllerClassId(char*) override { return abi::NOT_IMPLEMENTED; }
  abi::tresult setIoMode(std::int32_t) override { return abi::OK; }
  // One audio bus in each direction and no event buses; the direction argument is ignored.
  std::int32_t getBusCount(std::int32_t type, std::int32_t) override { return type == abi::MEDIA_AUDIO ? 1 : 0; }
  abi::tresult getBusInfo(std::int32_t, std::int32_t, std::int32_t, abi::BusInfo&) override { return abi::OK; }
  abi::tresult getRoutingInfo(abi::RoutingInfo&, abi::RoutingInfo&) override { return abi::NOT_IMPLEMENTED; }
  abi::tresult activateBus(std::int32_t, std::int32_t, std::int32_t, abi::TBool) override { return abi::OK; }
  abi::tresult setActive(abi::TBool) override { return abi::OK; }
  abi::tresult setState(abi::IBStream*) override { return abi::OK; }
  abi::tresult getState(abi::IBStream*) override { return abi::OK; }
  abi::tresult setBusArrangements(abi::SpeakerArrangement*, std::int32_t, abi::SpeakerArrangement*, std::int32_t) override {
    return abi::OK;
  }
  abi::tresult getBusArrangement(std::int32_t, std::int32_t, abi::SpeakerArrangement& a) override {
    a = abi::STEREO;
    return abi::OK;
  }
  abi::tresult canProcessSampleSize(std::int32_t) override { return abi::OK; }
  std::uint32_t getLatencySamples() override { return 0; }
  abi::tresult setupProcessing(abi::ProcessSetup&) override { return abi::OK; }
  abi::tresult setProcessing(abi::TBool) override { return abi::OK; }
  abi::tresult process(abi::ProcessData& data) override {
    // Driven by the output's channel count, so the first input needs at least as many channels.
    // Two output channels and 512 samples mean two copies of 512 floats each.
    for (std::int32_t c = 0; c < data.outputs[0].num_channels; ++c) {
      std::copy_n(data.inputs[0].channel_buffers32[c], data.num_samples, data.outputs[0].channel_buffers32[c]);
    }
    return abi::OK;
  }
  std::uint32_t getTailSamples() override { return 0; }

 private:
  // Static because it runs before the base is constructed. Its result is one longer than the
  // input: two extra ids give an array of three.
  static std::array<abi::Tuid, 1 + sizeof...(More)> join(std::array<abi::Tuid, sizeof...(More)> more) {
    std::array<abi::Tuid, 1 + sizeof...(More)> all{abi::IAUDIOPROCESSOR_IID};
    std::copy(more.begin(), more.end(), all.begin() + 1);
    return all;
  }
};

// A controller of its own object, with no parameters or editor; it keeps the handler it is given.
class Controller : public Object<abi::IEditController> {
 public:
  Controller() : Object(abi::IEDITCONTROLLER_IID, {}) {}
  ~Controller() override {
    // Gives back the reference taken in setComponentHandler; terminate does not do so.
    if (handler_ != nullptr) handler_->release();
  }
  abi::tresult initialize(abi::FUnknown*) override { return abi::OK; }
  abi::tresult terminate() override { return abi::OK; }
  abi::tresult setComponentState(abi::IBStream*) override { return abi::OK; }
  abi::tresult setState(abi::IBStream*) override { return abi::OK; }
  abi::tresult getState(abi::IBStream*) override { return abi::OK; }
  std::int32_t getParameterCount() override { return 0; }
  // Every index is out of range while getParameterCount is 0. A plugin that adds parameters
  // overrides both.
  abi::tresult getParameterInfo(std::int32_t, abi::ParameterInfo&) override { return abi::INVALID_ARGUMENT; }
  abi::tresult getParamStringByValue(abi::ParamId, abi::ParamValue, abi::String128) override { return abi::FALSE_RESULT; }
  abi::tresult getParamValueByString(abi::ParamId, abi::TChar*, abi::ParamValue&) override { return abi::FALSE_RESULT; }
  abi::ParamValue normalizedParamToPlain(abi::ParamId, abi::ParamValue n) override { return n; }
  abi::ParamValue plainParamToNormalized(abi::ParamId, abi::ParamValue plain) override { return plain; }
  abi::ParamValue getParamNormalized(abi::ParamId) override { return 0; }
  abi::tresult setParamNormalized(abi::ParamId, abi::ParamValue) override { return abi::OK; }
  abi::tresult setComponentHandler(abi::IComponentHandler* handler) override {
    // The new handler is held before the old one is let go. If the same handler is set twice and
    // this is its last reference, the other order would destroy it before it is stored. A null
    // handler simply clears the field.
    if (handler != nullptr) handler->addRef();
    if (handler_ != nullptr) handler_->release();
    handler_ = handler;
    return abi::OK;
  }
  abi::IPlugView* createView(const char*) override { return nullptr; }

 protected:
  abi::IComponentHandler* handler_ = nullptr;
};

}  // namespace test_vst3

// The module's exports over a factory made once by FACTORY (an expression).
#define TEST_VST3_MODULE_WITH(FACTORY)                                                                       \
  extern "C" __attribute__((visibility("default"))) bool ModuleEntry(void*) {                              \
    test_vst3::log("module-entry");                                                                          \
    return true;                                                                                             \
  }                                                                                                          \
  extern "C" __attribute__((visibility("default"))) bool ModuleExit() { return true; }                      \
  extern "C" __attribute__((visibility("default"))) native_engine::plugins::vst3::abi::IPluginFactory*      \
  GetPluginFactory() {                                                                                       \
    static auto* factory = FACTORY;                                                                          \
    return factory;                                                                                          \
  }                                                                                                          \
  TEST_PLUGIN_LOG_EXPORT

// The module's exports over a class table.
#define TEST_VST3_MODULE(CLASSES) \
  TEST_VST3_MODULE_WITH(new test_vst3::Factory(CLASSES, sizeof(CLASSES) / sizeof(CLASSES[0])))
