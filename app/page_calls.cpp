#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/commands.h"
#include "app/identity.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "platform/desktop/main_thread.h"

namespace harmalux_app {
namespace {

bool asks_sound_server(std::string_view name) { return name == "audio_devices" || name.starts_with("set_"); }

// One thread, started on first use and never ended, that runs the sound-server calls in order.
class SoundServerCalls {
 public:
  using Call = std::move_only_function<void()>;
  static SoundServerCalls& get() {
    static auto* const calls = new SoundServerCalls;  // never destroyed: its thread outlives main
    return *calls;
  }
  // False when the thread cannot be started.
  bool post(Call call) {
    const std::scoped_lock lock(mutex_);
    if (!started_) {
      try {
        std::thread([this] { serve(); }).detach();
      } catch (const std::system_error&) {
        return false;
      }
      started_ = true;
    }
    calls_.push_back(std::move(call));
    ready_.notify_one();
    return true;
  }

 private:
  [[noreturn]] void serve() {
    while (true) {
      Call call;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !calls_.empty(); });
        call = std::move(calls_.front());
        calls_.pop_front();
      }
      call();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Call> calls_;
  bool started_ = false;
};

}  // namespace

void answer_page_call_later(AppState& state, const AppContext& context, std::string_view name,
                            std::string_view args_json, PageReply reply) {
  if (!asks_sound_server(name)) {
    reply(answer_page_call(state, context, name, args_json));
    return;
  }
  // The reply belongs to the page's view, which only the main thread may touch: when the main loop
  // has ended it is left as it is (the process is ending).
  auto* held = new PageReply(std::move(reply));
  auto call = [&state, &context, name = std::string(name), args = std::string(args_json), held] {
    auto answer = answer_page_call(state, context, name, args);
    (void)native_engine::platform::post_to_main([held, answer = std::move(answer)]() mutable {
      (*held)(std::move(answer));
      delete held;
    });
  };
  if (!SoundServerCalls::get().post(std::move(call))) {
    harmalux::log::failure("app", "the sound server's thread cannot start");
    (*held)(std::unexpected(std::string("The app cannot reach the sound server")));
    delete held;
  }
}

CommandAnswer answer_page_call(AppState& state, const AppContext& context, std::string_view name,
                               std::string_view args_json) {
  // Of the page interface's own calls the window is granted the app information only; opening at
  // login and opening addresses stay with native code.
  if (name == "app:version") {
    std::string out;
    harmalux::json::append_string(out, context.version_text);
    return out;
  }
  for (const auto& command : status_commands()) {
    if (command.name != name) continue;
    const auto args = harmalux::json::parse(args_json);
    if (!args || args->kind() != harmalux::json::Kind::Object) {
      return std::unexpected(fmt::format("The arguments of {} are not a JSON object", name));
    }
    return command.run(state, *args);
  }
  return std::unexpected(fmt::format("The command {} is not allowed", name));
}

}  // namespace harmalux_app
