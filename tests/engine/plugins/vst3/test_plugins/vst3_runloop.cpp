// An editor as ordinary Linux VST3 plugins make one: it refuses to attach without a run loop from
// its frame, then lives on that loop. It registers a descriptor (a pipe of its own) and a timer; on
// its first tick it writes to the pipe, performs an edit of the gain through the component handler
// and asks its frame to resize it to 320 × 240. The effect scales its input by the gain (1 at
// first); the last gain change a block got is kept for tests (harmalux_test_gain).
#include <X11/Xlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include "vst3_kit.h"

namespace {

using namespace test_vst3;

// The processor and its controller are separate classes whose ids differ only in the last word;
// Gain::getControllerClassId is what leads a host from the first to the second.
constexpr abi::Tuid RUNLOOP_CID = abi::make_id(0x00000002, 0x52554E4C, 0, 1);
constexpr abi::Tuid RUNLOOP_CONTROLLER_CID = abi::make_id(0x00000002, 0x52554E4C, 0, 2);
constexpr std::uint32_t GAIN = 1;

// Atomic because a block writes it while a test may read it from another thread. It starts at −1,
// outside the 0 to 1 of normalized values, so "no change yet" can't be mistaken for a gain.
std::atomic<double> last_gain{-1};

class Gain : public Effect<> {
 public:
  abi::tresult getControllerClassId(char* class_id) override {
    // A class id is 16 raw bytes that may contain zeros, so it is copied by length and gets no
    // terminator.
    std::memcpy(class_id, RUNLOOP_CONTROLLER_CID.data(), 16);
    return abi::OK;
  }
  abi::tresult process(abi::ProcessData& data) override {
    // A block may come without a change list; the gain then stays as the last change left it.
    if (abi::IParameterChanges* changes = data.input_parameter_changes) {
      for (std::int32_t i = 0; i < changes->getParameterCount(); ++i) {
        abi::IParamValueQueue* queue = changes->getParameterData(i);
        std::int32_t offset = 0;
        double value = 0;
        // Only the first point of a queue is read and its offset is ignored, so the change holds
        // for the whole block. The normalized value is the gain itself: 0.25 scales by 0.25.
        if (queue->getParameterId() == GAIN && queue->getPoint(0, offset, value) == abi::OK) gain_ = last_gain = value;
      }
    }
    // The output's channel count drives the loop and the input is read at the same index, so the
    // input bus needs at least as many channels.
    for (std::int32_t c = 0; c < data.outputs[0].num_channels; ++c) {
      for (std::int32_t s = 0; s < data.num_samples; ++s) {
        data.outputs[0].channel_buffers32[c][s] = static_cast<float>(gain_) * data.inputs[0].channel_buffers32[c][s];
      }
    }
    return abi::OK;
  }

 private:
  double gain_ = 1.0;
};

class View : public Object<abi::IPlugView, abi::IEventHandler, abi::ITimerHandler> {
 public:
  explicit View(abi::IComponentHandler* handler)
      : Object(abi::IPLUGVIEW_IID, {abi::IEVENTHANDLER_IID, abi::ITIMERHANDLER_IID}), handler_(handler) {
    // The view holds its own reference to the handler, given back in the destructor; a null
    // handler is allowed and only skips the edit in onTimer.
    if (handler_ != nullptr) handler_->addRef();
  }
  ~View() override {
    if (handler_ != nullptr) handler_->release();
    if (frame_ != nullptr) frame_->release();
  }

  abi::tresult isPlatformTypeSupported(const char* type) override {
    return std::string_view(type) == "X11EmbedWindowID" ? abi::OK : abi::FALSE_RESULT;
  }
  // setFrame has to come first, since the run loop is asked of the frame. A missing display is no
  // failure: the view then lives on the loop without a window.
  abi::tresult attached(void* parent, const char* type) override {
    void* found = nullptr;
    if (frame_ == nullptr || frame_->queryInterface(abi::IRUNLOOP_IID.data(), &found) != abi::OK) {
      log("attached without a run loop");
      return abi::FALSE_RESULT;
    }
    loop_ = static_cast<abi::IRunLoop*>(found);
    // Non-blocking matters to onFDIsSet, which reads until the pipe is empty; on a blocking pipe
    // that last read would stall the loop's thread.
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return abi::FALSE_RESULT;
    loop_->registerEventHandler(this, pipe_[0]);
    loop_->registerTimer(this, 10);
    display_ = XOpenDisplay(nullptr);
    if (display_ != nullptr) {
      window_ = XCreateSimpleWindow(display_, static_cast<Window>(reinterpret_cast<std::uintptr_t>(parent)), 0, 0,
                                    width_, height_, 0, 0, 0x669933);
      XMapWindow(display_, window_);
      // Xlib buffers requests and this view never reads events, so without the flush the window
      // might not appear.
      XFlush(display_);
    }
    log(std::string("attached ") + type + where());
    return abi::OK;
  }
  // Needs an attached that succeeded, as loop_ is used unchecked. Both registrations end before
  // the pipe closes, so the loop never watches a closed descriptor number.
  abi::tresult removed() override {
    loop_->unregisterTimer(this);
    loop_->unregisterEventHandler(this);
    loop_->release();
    loop_ = nullptr;
    ::close(pipe_[0]);
    ::close(pipe_[1]);
    if (display_ != nullptr) {
      XDestroyWindow(display_, window_);
      XCloseDisplay(display_);
      display_ = nullptr;
    }
    log("removed" + where());
    return abi::OK;
  }
  abi::tresult onWheel(float) override { return abi::OK; }
  abi::tresult onKeyDown(char16_t, std::int16_t, std::int16_t) override { return abi::OK; }
  abi::tresult onKeyUp(char16_t, std::int16_t, std::int16_t) override { return abi::OK; }
  abi::tresult getSize(abi::ViewRect* size) override {
    *size = {0, 0, width_, height_};
    return abi::OK;
  }
  abi::tresult onSize(abi::ViewRect* size) override {
    // The size is taken from the edges, so a rectangle from 10,10 to 330,250 gives 320 × 240. It
    // is kept even without a window, for getSize.
    width_ = size->right - size->left;
    height_ = size->bottom - size->top;
    if (display_ != nullptr) {
      XResizeWindow(display_, window_, static_cast<unsigned>(width_), static_cast<unsigned>(height_));
      XFlush(display_);
    }
    log("size " + std::to_string(width_) + " " + std::to_string(height_) + where());
    return abi::OK;
  }
  abi::tresult onFocus(abi::TBool) override { return abi::OK; }
  abi::tresult setFrame(abi::FUnknown* frame) override {
    // The new frame is referenced before the old one is released; in the other order, setting the
    // same frame again could drop its last reference.
    if (frame != nullptr) frame->addRef();
    if (frame_ != nullptr) frame_->release();
    frame_ = frame;
    return abi::OK;
  }
  abi::tresult canResize() override { return abi::OK; }
  abi::tresult checkSizeConstraint(abi::ViewRect*) override { return abi::OK; }

  void onFDIsSet(int fd) override {
    char byte = 0;
    // Empties the pipe, so one wake-up takes every byte written so far.
    while (::read(fd, &byte, 1) == 1) {
    }
    log("descriptor" + where());
  }
  void onTimer() override {
    // Later ticks do nothing, though the timer stays registered until removed.
    if (++ticks_ != 1) return;
    log("timer" + where());
    // The byte reaches onFDIsSet only through the run loop, which is what shows that the loop
    // watches the descriptor.
    static_cast<void>(::write(pipe_[1], "x", 1));
    if (handler_ != nullptr) {
      handler_->beginEdit(GAIN);
      // The value is normalized. If the host passes the edit on to the processor, Gain::process
      // stores it and harmalux_test_gain returns 0.25.
      handler_->performEdit(GAIN, 0.25);
      handler_->endEdit(GAIN);
    }
    void* found = nullptr;
    if (frame_->queryInterface(abi::IPLUGFRAME_IID.data(), &found) == abi::OK) {
      auto* frame = static_cast<abi::IPlugFrame*>(found);
      abi::ViewRect wanted{0, 0, 320, 240};
      // A host that agrees calls onSize on this view, possibly before resizeView returns, so the
      // "size" line can precede the "resize" line in the log.
      const abi::tresult resized = frame->resizeView(this, &wanted);
      log("resize " + std::to_string(resized));
      frame->release();
    }
  }

 private:
  abi::IComponentHandler* handler_;
  abi::FUnknown* frame_ = nullptr;
  // Holds the reference queryInterface gave in attached; removed lets it go.
  abi::IRunLoop* loop_ = nullptr;
  int pipe_[2] = {-1, -1};
  int ticks_ = 0;
  std::int32_t width_ = 400;
  std::int32_t height_ = 300;
  Display* display_ = nullptr;
  Window window_ = 0;
};

class EditorController : public Controller {
 public:
  abi::IPlugView* createView(const char* name) override {
    if (std::string_view(name) != "editor") return nullptr;
    // The cast picks one of the view's several interface bases. The controller keeps no pointer to
    // the view, so its lifetime is up to the caller.
    return static_cast<abi::IPlugView*>(new View(handler_));
  }
};

abi::FUnknown* gain() { return (new Gain())->unknown(); }
abi::FUnknown* controller() { return (new EditorController())->unknown(); }

const ClassEntry CLASSES[] = {
    {RUNLOOP_CID, "Audio Module Class", "Test VST3 Run Loop", "Fx", &gain},
    {RUNLOOP_CONTROLLER_CID, "Component Controller Class", "Test VST3 Run Loop Controller", "", &controller},
};

}  // namespace

TEST_VST3_MODULE(CLASSES)

// The last gain a block received from the editor, or −1.
extern "C" __attribute__((visibility("default"))) double harmalux_test_gain() { return last_gain; }
