// Classes that each fail their load at one step: the factory refuses to create one or creates
// nothing, one refuses initialize, one has no audio processor, one refuses to switch on, and one
// names a controller whose initialize fails (that plugin loads without a controller). What was
// made and let go is logged.
#include "vst3_kit.h"

namespace {

using namespace test_vst3;

// The ids share their first word and differ in the last, so each failure can be loaded on its own.
// FailingFactory tells the first two apart by id alone, since their table entries use the same
// create function.
constexpr abi::Tuid NOT_CREATED = abi::make_id(0xFA110000, 0, 0, 1);
constexpr abi::Tuid NO_COMPONENT = abi::make_id(0xFA110000, 0, 0, 2);
constexpr abi::Tuid INIT_REFUSED = abi::make_id(0xFA110000, 0, 0, 3);
constexpr abi::Tuid NO_PROCESSOR = abi::make_id(0xFA110000, 0, 0, 4);
constexpr abi::Tuid ACTIVE_REFUSED = abi::make_id(0xFA110000, 0, 0, 5);
constexpr abi::Tuid BAD_CONTROLLER = abi::make_id(0xFA110000, 0, 0, 6);
constexpr abi::Tuid FAILING_CONTROLLER = abi::make_id(0xFA110000, 0, 0, 7);

// Picks the one step at which a Failing object says no. With controller the component itself
// works, and the failure lies in the class it names.
enum class Fails { init, active, controller };

class Failing : public Effect<> {
 public:
  explicit Failing(Fails fails) : fails_(fails) {}
  // Runs when the last reference is dropped, so a reference still held after a failed load shows
  // up as this line missing from the log.
  ~Failing() override { log("component-released"); }
  abi::tresult initialize(abi::FUnknown*) override { return fails_ == Fails::init ? abi::FALSE_RESULT : abi::OK; }
  abi::tresult terminate() override {
    log("component-terminate");
    return abi::OK;
  }
  // Writes the 16 raw bytes of the id, so class_id needs room for 16 and gets no terminator. In
  // the other cases it is left untouched.
  abi::tresult getControllerClassId(char* class_id) override {
    if (fails_ != Fails::controller) return abi::NOT_IMPLEMENTED;
    std::memcpy(class_id, FAILING_CONTROLLER.data(), 16);
    return abi::OK;
  }
  // Switching off succeeds even in the active case, so a host that calls setActive(0) while
  // cleaning up does not meet a second failure.
  abi::tresult setActive(abi::TBool state) override {
    return fails_ == Fails::active && state != 0 ? abi::FALSE_RESULT : abi::OK;
  }

 private:
  Fails fails_;
};

// A component without an audio processor.
class Silent : public Object<abi::IComponent> {
 public:
  // The empty list leaves IComponent and FUnknown as the ids that queryInterface answers. Asking
  // for the audio processor therefore gives NO_INTERFACE, although initialize has succeeded.
  Silent() : Object(abi::ICOMPONENT_IID, {}) {}
  ~Silent() override { log("component-released"); }
  abi::tresult initialize(abi::FUnknown*) override { return abi::OK; }
  abi::tresult terminate() override {
    log("component-terminate");
    return abi::OK;
  }
  abi::tresult getControllerClassId(char*) override { return abi::NOT_IMPLEMENTED; }
  abi::tresult setIoMode(std::int32_t) override { return abi::OK; }
  std::int32_t getBusCount(std::int32_t, std::int32_t) override { return 0; }
  abi::tresult getBusInfo(std::int32_t, std::int32_t, std::int32_t, abi::BusInfo&) override { return abi::OK; }
  abi::tresult getRoutingInfo(abi::RoutingInfo&, abi::RoutingInfo&) override { return abi::NOT_IMPLEMENTED; }
  abi::tresult activateBus(std::int32_t, std::int32_t, std::int32_t, abi::TBool) override { return abi::OK; }
  abi::tresult setActive(abi::TBool) override { return abi::OK; }
  abi::tresult setState(abi::IBStream*) override { return abi::OK; }
  abi::tresult getState(abi::IBStream*) override { return abi::OK; }
};

class RefusingController : public Controller {
 public:
  ~RefusingController() override { log("controller-released"); }
  abi::tresult initialize(abi::FUnknown*) override { return abi::FALSE_RESULT; }
};

// The case is a template argument because ClassEntry::create takes none: failing<Fails::init> is a
// plain function that fits the table.
template <Fails F>
abi::FUnknown* failing() {
  return (new Failing(F))->unknown();
}
abi::FUnknown* silent() { return (new Silent())->unknown(); }
abi::FUnknown* refusing() { return (new RefusingController())->unknown(); }
// Fills the create slot of two entries. FailingFactory must answer for their ids first, because
// Factory::createInstance would call through the null pointer.
abi::FUnknown* nothing() { return nullptr; }

const ClassEntry CLASSES[] = {
    {NOT_CREATED, "Audio Module Class", "Not Created", "Fx", &nothing},
    {NO_COMPONENT, "Audio Module Class", "No Component", "Fx", &nothing},
    {INIT_REFUSED, "Audio Module Class", "Init Refused", "Fx", &failing<Fails::init>},
    {NO_PROCESSOR, "Audio Module Class", "No Processor", "Fx", &silent},
    {ACTIVE_REFUSED, "Audio Module Class", "Active Refused", "Fx", &failing<Fails::active>},
    {BAD_CONTROLLER, "Audio Module Class", "Bad Controller", "Fx", &failing<Fails::controller>},
    {FAILING_CONTROLLER, "Component Controller Class", "Failing Controller", "", &refusing},
};

// One class is refused outright, another "made" as nothing at all.
class FailingFactory : public Factory {
 public:
  FailingFactory() : Factory(CLASSES, sizeof(CLASSES) / sizeof(CLASSES[0])) {}
  abi::tresult createInstance(const char* cid, const char* iid, void** object) override {
    if (abi::same_id(cid, NOT_CREATED) || abi::same_id(cid, NO_COMPONENT)) {
      *object = nullptr;
      // Both answers leave *object null, but NO_COMPONENT reports OK, so a host has to check the
      // pointer as well as the result.
      return abi::same_id(cid, NOT_CREATED) ? abi::FALSE_RESULT : abi::OK;
    }
    return Factory::createInstance(cid, iid, object);
  }
};

}  // namespace

TEST_VST3_MODULE_WITH(new FailingFactory())
