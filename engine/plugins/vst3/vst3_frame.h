#pragma once
// The frame each VST3 editor view is given: the view asks it for a new size, and, since Linux has no
// global run loop, it is also the view's run loop, served by the app's main loop.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/plugins/event_loop.h"
#include "engine/plugins/native_plugin.h"
#include "engine/plugins/vst3/vst3_abi.h"

namespace native_engine::plugins::vst3 {

class ViewFrame final : public abi::IPlugFrame, public abi::IRunLoop {
 public:
  explicit ViewFrame(ViewWindow window) : window_(std::move(window)), loop_(event_loop()) {}
  ViewFrame(const ViewFrame&) = delete;
  ViewFrame& operator=(const ViewFrame&) = delete;

  abi::tresult queryInterface(const char* iid, void** object) override;
  std::uint32_t addRef() override { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
  std::uint32_t release() override;

  // The window follows the view's new size, then the view is told it with onSize.
  abi::tresult resizeView(abi::IPlugView* view, abi::ViewRect* size) override;
  abi::tresult registerEventHandler(abi::IEventHandler* handler, int fd) override;
  abi::tresult unregisterEventHandler(abi::IEventHandler* handler) override;
  abi::tresult registerTimer(abi::ITimerHandler* handler, std::uint64_t milliseconds) override;
  abi::tresult unregisterTimer(abi::ITimerHandler* handler) override;

  // The view is gone: what it left registered is cancelled and its handlers let go.
  void close();
  const ViewWindow& window() const { return window_; }

 private:
  ~ViewFrame();

  struct Registration {
    abi::FUnknown* handler;  // one reference held while registered
    EventLoop::Source source;
    bool timer;
  };
  void cancel(const abi::FUnknown* handler, bool timer);

  std::atomic<std::uint32_t> count_{1};
  ViewWindow window_;
  std::shared_ptr<EventLoop> loop_;
  std::vector<Registration> registered_;
};

}  // namespace native_engine::plugins::vst3
