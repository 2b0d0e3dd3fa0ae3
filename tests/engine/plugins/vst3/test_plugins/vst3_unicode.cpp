// A factory that registered its class with UTF-16 information, as plugins with names beyond ASCII
// often do: getClassInfo and getClassInfo2 refuse the class, getClassInfoUnicode answers it. The
// class is an effect that halves its input.
#include "vst3_kit.h"

namespace {

using namespace test_vst3;

constexpr abi::Tuid UNICODE_CID = abi::make_id(0x0C0DE000, 0x16161616, 0, 1);
// The last character lies beyond the 16-bit range and takes two units, a surrogate pair, so
// converting unit by unit would garble it.
constexpr char16_t NAME[] = u"T\u00EBst \u00DCn\u00EFcode Gain \u266A \U0001D11E";
constexpr char16_t VENDOR[] = u"Harmalux T\u00E9sts";

class Half : public Effect<> {
 public:
  abi::tresult process(abi::ProcessData& data) override {
    for (std::int32_t c = 0; c < data.outputs[0].num_channels; ++c) {
      for (std::int32_t s = 0; s < data.num_samples; ++s) {
        data.outputs[0].channel_buffers32[c][s] = 0.5f * data.inputs[0].channel_buffers32[c][s];
      }
    }
    return abi::OK;
  }
};

class WideFactory : public Object<abi::IPluginFactory3> {
 public:
  WideFactory() : Object(abi::IPLUGINFACTORY3_IID, {}) {}
  // The third factory interface extends the first two, so one pointer serves all three ids. The
  // base was given only the third, so the older ids are answered here, each with a reference for
  // the caller.
  abi::tresult queryInterface(const char* iid, void** object) override {
    if (abi::same_id(iid, abi::IPLUGINFACTORY_IID) || abi::same_id(iid, abi::IPLUGINFACTORY2_IID)) {
      addRef();
      *object = static_cast<abi::IPluginFactory3*>(this);
      return abi::OK;
    }
    return Object::queryInterface(iid, object);
  }
  abi::tresult getFactoryInfo(abi::PFactoryInfo* info) override {
    *info = {};
    return abi::OK;
  }
  std::int32_t countClasses() override { return 1; }
  // countClasses still says 1, so a host that stops at this refusal misses the class and has to go
  // on to getClassInfoUnicode.
  abi::tresult getClassInfo(std::int32_t, abi::PClassInfo*) override { return abi::FALSE_RESULT; }
  abi::tresult getClassInfo2(std::int32_t, abi::PClassInfo2*) override { return abi::FALSE_RESULT; }
  abi::tresult getClassInfoUnicode(std::int32_t index, abi::PClassInfoW* info) override {
    if (index != 0) return abi::INVALID_ARGUMENT;
    *info = {};
    info->cid = UNICODE_CID;
    info->cardinality = 0x7FFFFFFF;
    copy_text(info->category, sizeof info->category, "Audio Module Class");
    // std::end of the array lies past its terminator, so the zero is copied along with the text.
    std::copy(std::begin(NAME), std::end(NAME), info->name);
    copy_text(info->sub_categories, sizeof info->sub_categories, "Fx|Dynamics");
    std::copy(std::begin(VENDOR), std::end(VENDOR), info->vendor);
    return abi::OK;
  }
  abi::tresult setHostContext(abi::FUnknown*) override { return abi::OK; }
  abi::tresult createInstance(const char* cid, const char* iid, void** object) override {
    if (!abi::same_id(cid, UNICODE_CID)) {
      *object = nullptr;
      return abi::INVALID_ARGUMENT;
    }
    abi::FUnknown* made = (new Half())->unknown();
    const abi::tresult result = made->queryInterface(iid, object);
    // Gives back the reference from creation. On success the caller's own reference keeps the
    // object; if the interface was refused, this lets the object go.
    made->release();
    return result;
  }
};

}  // namespace

TEST_VST3_MODULE_WITH(new WideFactory())
