/*
 * Answers a plugin view's requests for a new size and for run loop callbacks. A registration puts
 * a source on the shared event loop and keeps one handler reference in registered_, which
 * unregistering or close() gives back after cancelling the source. The frame counts its own
 * references and deletes itself at zero, and its destructor closes whatever is still registered.
 */
#include "engine/plugins/vst3/vst3_frame.h"

#include <algorithm>
#include <utility>

namespace native_engine::plugins::vst3 {
namespace {

// The handler stays alive through its own call, even when it unregisters itself there.
template <class Handler, class Call>
std::function<void()> calling(Handler* handler, Call call) {
  return [handler, call] {
    handler->addRef();
    call(handler);
    handler->release();
  };
}

}  // namespace

ViewFrame::~ViewFrame() { close(); }

abi::tresult ViewFrame::queryInterface(const char* iid, void** object) {
  void* found = nullptr;
  if (abi::same_id(iid, abi::IPLUGFRAME_IID) || abi::same_id(iid, abi::FUNKNOWN_IID)) {
    // The cast picks the base subobject the caller will use: the two interfaces sit at different
    // addresses in one object.
    found = static_cast<abi::IPlugFrame*>(this);
  } else if (abi::same_id(iid, abi::IRUNLOOP_IID)) {
    found = static_cast<abi::IRunLoop*>(this);
  }
  if (found == nullptr) return abi::NO_INTERFACE;
  addRef();
  *object = found;
  return abi::OK;
}

std::uint32_t ViewFrame::release() {
  // Acquire-release, so every use before the last release happens before the delete.
  const std::uint32_t left = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

abi::tresult ViewFrame::resizeView(abi::IPlugView* view, abi::ViewRect* size) {
  if (view == nullptr || size == nullptr) return abi::INVALID_ARGUMENT;
  const std::int32_t width = size->right - size->left;
  const std::int32_t height = size->bottom - size->top;
  // A rect of 10, 20, 410, 320 asks for 400 by 300; an empty or inverted one never reaches the
  // window.
  if (width <= 0 || height <= 0 || !window_.resize) return abi::FALSE_RESULT;
  if (!window_.resize(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height))) return abi::FALSE_RESULT;
  view->onSize(size);
  return abi::OK;
}

abi::tresult ViewFrame::registerEventHandler(abi::IEventHandler* handler, int fd) {
  if (handler == nullptr || fd < 0 || !loop_) return abi::INVALID_ARGUMENT;
  handler->addRef();
  const auto source = loop_->watch(fd, calling(handler, [fd](abi::IEventHandler* h) { h->onFDIsSet(fd); }));
  registered_.push_back({handler, source, false});
  return abi::OK;
}

abi::tresult ViewFrame::unregisterEventHandler(abi::IEventHandler* handler) {
  cancel(handler, false);
  return abi::OK;
}

abi::tresult ViewFrame::registerTimer(abi::ITimerHandler* handler, std::uint64_t milliseconds) {
  if (handler == nullptr || !loop_) return abi::INVALID_ARGUMENT;
  handler->addRef();
  // A period of 0 becomes 1 ms and one of 90000 becomes 60000.
  const auto period = std::chrono::milliseconds(std::clamp<std::uint64_t>(milliseconds, 1, 60'000));
  const auto source = loop_->every(period, calling(handler, [](abi::ITimerHandler* h) { h->onTimer(); }));
  registered_.push_back({handler, source, true});
  return abi::OK;
}

abi::tresult ViewFrame::unregisterTimer(abi::ITimerHandler* handler) {
  cancel(handler, true);
  return abi::OK;
}

void ViewFrame::cancel(const abi::FUnknown* handler, bool timer) {
  // Entries leave registered_ before a handler is released, since a release may run plugin code
  // that calls back into this frame. A handler watching two descriptors loses both here. loop_
  // needs no check, as nothing is registered without it.
  std::vector<Registration> ending;
  std::erase_if(registered_, [&](const Registration& r) {
    if (r.handler != handler || r.timer != timer) return false;
    ending.push_back(r);
    return true;
  });
  for (const Registration& r : ending) {
    loop_->cancel(r.source);
    r.handler->release();
  }
}

void ViewFrame::close() {
  // The exchange leaves the list empty, so closing again does nothing.
  const std::vector<Registration> ending = std::exchange(registered_, {});
  for (const Registration& r : ending) {
    loop_->cancel(r.source);
    r.handler->release();
  }
}

}  // namespace native_engine::plugins::vst3
