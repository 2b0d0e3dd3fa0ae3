// The status window in the real WebKitGTK view with the real bridge: the page served from the
// program under its policy, the version and the commands through the bridge, and a view that stays
// on its own page and answers no other.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "app/app_state.h"
#include "app/identity.h"
#include "app/status_window.h"
#include "base/json_reader.h"
#include "platform/desktop/page_bridge.h"
#include "../engine/state/state_rig.h"
#include "scoped_env.h"
#include "test_paths.h"

namespace harmalux_app {
namespace {

using Clock = std::chrono::steady_clock;

// Turns the main loop until the condition holds or the time is up.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

void pump_for(std::chrono::milliseconds time) {
  const auto end = Clock::now() + time;
  pump_until([&] { return Clock::now() > end; }, time + std::chrono::seconds(1));
}

bool load(WebKitWebView* view, const std::function<void()>& start) {
  bool finished = false;
  const gulong id = g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer done) {
                                       if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
                                     }), &finished);
  start();
  const bool loaded = pump_until([&] { return finished; });
  g_signal_handler_disconnect(view, id);
  return loaded;
}

// Runs the body of an async function in the page and gives its result as JSON text.
std::string run_js(WebKitWebView* view, const std::string& body) {
  struct Outcome {
    bool done = false;
    std::string json;
  } outcome;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto& out = *static_cast<Outcome*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value != nullptr) {
          char* json = jsc_value_to_json(value, 0);
          out.json = json != nullptr ? json : "undefined";
          g_free(json);
          g_object_unref(value);
        } else {
          out.json = std::string("error: ") + (error ? error->message : "?");
          g_clear_error(&error);
        }
        out.done = true;
      },
      &outcome);
  if (!pump_until([&] { return outcome.done; })) return "timed out";
  return outcome.json;
}

class StatusWindowInWebKit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    context_ = std::make_unique<AppContext>(*build_context());
    state_ = std::make_unique<AppState>();
    window_ = make_status_window(nullptr, *state_, *context_).release();
    window_->show();
    ASSERT_TRUE(pump_until([] { return !webkit_web_view_is_loading(view()) && run_js(view(), "return document.readyState") == "\"complete\""; }));
  }
  static WebKitWebView* view() { return WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window_->widget()))); }

  static inline std::unique_ptr<AppContext> context_;
  static inline std::unique_ptr<AppState> state_;
  static inline native_engine::platform::WebWindow* window_ = nullptr;  // kept: GTK owns the window
};

TEST_F(StatusWindowInWebKit, TheServedPageRunsWithItsVersionAndTheBridgeAnswers) {
  EXPECT_STREQ(webkit_web_view_get_uri(view()), "harmalux://localhost/index.html");
  EXPECT_EQ(run_js(view(), "await new Promise((r) => setTimeout(r, 50));"
                           "return [document.title, document.getElementById('version').textContent,"
                           " getComputedStyle(document.body).fontSize];"),
            R"(["Harmalux Engine 0.7.8","0.7.8","14px"])");
  EXPECT_EQ(run_js(view(), "return await __HARMALUX__.app.getVersion()"), R"("0.7.8")");
  EXPECT_EQ(run_js(view(), "try { return (await __HARMALUX__.invoke('status')).running; } catch (e) { return e; }"),
            "false");
  EXPECT_EQ(run_js(view(), "try { return await __HARMALUX__.autostart.enable(); } catch (e) { return e; }"),
            R"("The command autostart:enable is not allowed")");
  EXPECT_EQ(run_js(view(), "try { return await __HARMALUX__.invoke('status', 5); } catch (e) { return e; }"),
            R"("The arguments of status are not a JSON object")");
  // status.js runs: its tab handler shows the MIDI panel.
  EXPECT_EQ(run_js(view(), "document.querySelector('[data-tab=midi]').click();"
                           "return document.querySelector('[data-panel=midi]').hidden;"),
            "false");
}

TEST_F(StatusWindowInWebKit, ThePolicyBlocksOtherScriptsAndAllowsDataImages) {
  EXPECT_EQ(run_js(view(), R"js(
    const seen = [];
    document.addEventListener("securitypolicyviolation", (e) => seen.push(e.effectiveDirective));
    const inline = document.createElement("script");
    inline.textContent = "window.ranInline = true";
    document.body.append(inline);
    const other = document.createElement("script");
    other.src = "data:text/javascript,window.ranData=true";
    document.body.append(other);
    const image = new Image();
    const loaded = new Promise((r) => { image.onload = () => r(true); image.onerror = () => r(false); });
    image.src = "data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7";
    const imageLoaded = await loaded;
    await new Promise((r) => setTimeout(r, 100));
    return [window.ranInline === true, window.ranData === true, imageLoaded, seen.filter((d) => d.startsWith("script-src")).length];
  )js"),
            "[false,false,true,2]");
}

TEST_F(StatusWindowInWebKit, EachLoadHasItsOwnStyleNonce) {
  const auto nonce = [] { return run_js(view(), "return document.querySelector('style').nonce"); };
  const std::string first = nonce();
  ASSERT_TRUE(load(view(), [] { webkit_web_view_reload(view()); }));
  const std::string second = nonce();
  EXPECT_NE(first, second);
  EXPECT_EQ(first.find("__HARMALUX"), std::string::npos) << first;
  EXPECT_GT(first.size(), 10u);
  EXPECT_EQ(run_js(view(), "return getComputedStyle(document.body).fontSize"), R"("14px")") << "the style still applies";
}

// A hidden window's page asks the app nothing; shown again, it asks for everything at once, then
// goes on asking. The page counts the bridge's calls as they leave it.
TEST_F(StatusWindowInWebKit, AHiddenWindowAsksNothingAndAllAtOnceWhenShown) {
  ASSERT_EQ(run_js(view(), R"js(
    const handler = window.webkit.messageHandlers.harmalux;
    const post = Object.getPrototypeOf(handler).postMessage;
    window.__asked = [];
    handler.postMessage = (message) => { window.__asked.push(message.cmd); return post.call(handler, message); };
    return document.hidden;)js"),
            "false");
  window_->hide();
  // Once the page has heard of it, a poll still running would ask before a timer of the page's
  // own, set for longer than the slowest poll's period, comes due.
  EXPECT_EQ(run_js(view(), R"js(
    if (!document.hidden) await new Promise((r) => document.addEventListener("visibilitychange", r, { once: true }));
    window.__asked = [];
    await new Promise((r) => setTimeout(r, 1500));
    return window.__asked;)js"),
            "[]");
  // The page's own handler runs first: what it asked for shows in this one.
  run_js(view(), R"js(
    window.__askedOnShow = new Promise((r) =>
      document.addEventListener("visibilitychange", () => r([...window.__asked].sort()), { once: true }));
    return 1;)js");
  window_->show();
  EXPECT_EQ(run_js(view(), "return await window.__askedOnShow;"), R"(["jobs","levels","status"])");
  EXPECT_EQ(run_js(view(), R"js(
    while (window.__asked.filter((c) => c === "status").length < 3) await new Promise((r) => setTimeout(r, 10));
    delete window.webkit.messageHandlers.harmalux.postMessage;
    return document.hidden;)js"),
            "false");
}

TEST_F(StatusWindowInWebKit, TheViewStaysOnItsOwnPage) {
  run_js(view(), "location.href = 'https://example.com/'; return 1;");
  pump_for(std::chrono::milliseconds(500));
  EXPECT_STREQ(webkit_web_view_get_uri(view()), "harmalux://localhost/index.html");
  run_js(view(), "location.href = 'harmalux://elsewhere/index.html'; return 1;");
  pump_for(std::chrono::milliseconds(300));
  EXPECT_STREQ(webkit_web_view_get_uri(view()), "harmalux://localhost/index.html");
}

// Every command through the real bridge, with and without an engine: replies arrive as JSON values,
// failures as the rejection's text.
TEST_F(StatusWindowInWebKit, EveryCommandAnswersThroughTheBridge) {
  // The reply as the page's script sees it, written back as JSON text; or the rejection's text.
  const auto invoke = [](WebKitWebView* in, const std::string& call) {
    const std::string quoted = run_js(in, "try { return JSON.stringify(await __HARMALUX__.invoke(" + call +
                                              ")); } catch (e) { return 'rejected: ' + e; }");
    const auto text = harmalux::json::parse(quoted);
    return text && text->kind() == harmalux::json::Kind::String ? std::string(text->as_string()) : quoted;
  };
  state_->problem = "Another Harmalux engine already runs on this computer (port 47800).";
  struct Case {
    std::string call;
    std::string answer;
  };
  const std::string not_running = "rejected: The engine is not running";
  for (const Case& c : std::vector<Case>{
           {"'jobs'", "[]"},
           {"'plugins'", "[]"},
           {"'connections'", "[]"},
           {"'levels'", R"({"peakLeft":0,"peakRight":0,"bands":[],"inputPeak":0})"},
           {"'rescan_midi'", "null"},
           {"'open_job', {id: 'x', download: false}", "null"},
           {"'test_input', {on: true}", not_running},
           {"'set_input_device', {device: ''}", not_running},
           {"'set_output_device', {device: ''}", not_running},
           {"'set_output_volume', {level: 0.5}", not_running},
           {"'set_output_muted', {muted: false}", not_running},
           {"'set_output_volume', {level: 'loud'}", "rejected: The argument level must be a number"},
       }) {
    EXPECT_EQ(invoke(view(), c.call), c.answer) << c.call;
  }
  EXPECT_EQ(invoke(view(), "'status'").find(R"({"running":false,"problem":"Another Harmalux engine)"), 0u);
  EXPECT_EQ(invoke(view(), "'audio_devices'").find(R"({"outputs":[)"), 0u);

  // With an engine: its state arrives, and the input test reaches the engine.
  native_engine::state::testing::Rig rig;
  AppState running;
  running.engine = rig.shared;
  rig.set_engine_info("Speakers", 256);
  rig.shared->saw_note(60, 100, "Keys");
  auto* window = make_status_window(nullptr, running, *context_).release();
  window->show();
  auto* other = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window->widget())));
  ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(other) && run_js(other, "return document.readyState") == "\"complete\""; }));
  const std::string status = invoke(other, "'status'");
  EXPECT_EQ(status.find(R"({"running":true,"problem":null,"outputDevice":"Speakers",)"), 0u) << status;
  EXPECT_NE(status.find(R"("lastNote":"C4 · 100 · Keys","noteCount":1})"), std::string::npos) << status;
  EXPECT_EQ(invoke(other, "'test_input', {on: true}"), "null");
  EXPECT_TRUE(rig.input->testing.load());
  EXPECT_EQ(native_engine::state::testing::describe_all(rig.drain_host()), std::vector<std::string>{"OpenInput default"});
  EXPECT_EQ(invoke(other, "'set_output_volume', {level: 0.5}"), "rejected: That output is gone");
  // The page polls the bridge: the window goes before the state it answers from.
  gtk_widget_destroy(window->widget());
  delete window;
  pump_for(std::chrono::milliseconds(200));
}

// A sound server that takes the connection and never answers: the device commands wait for it on a
// thread of their own while the window goes on answering, and answer once it has gone.
TEST_F(StatusWindowInWebKit, AHungSoundServerNeverHoldsUpTheWindow) {
  const auto dir = harmalux::testing::scratch_dir("hung-sound-server");
  const auto socket_path = dir / "native";
  const int hung = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(hung, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(hung, 8), 0);
  harmalux::testing::ScopedEnv env;
  env.set("PULSE_SERVER", "unix:" + socket_path.string());

  EXPECT_EQ(run_js(view(), "window.__devices = __HARMALUX__.invoke('audio_devices').then(() => 'devices', (e) => e);"
                           "return await Promise.race([window.__devices,"
                           " __HARMALUX__.invoke('status').then(() => 'status')]);"),
            R"("status")");
  ::close(hung);
  EXPECT_EQ(run_js(view(), "return await window.__devices;"), R"("devices")");
}

TEST(PageBridge, AnswersNoPageOfAnotherOrigin) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  int calls = 0;
  GtkWidget* widget = webkit_web_view_new();
  g_object_ref_sink(widget);
  auto* view = WEBKIT_WEB_VIEW(widget);
  native_engine::platform::attach_bridge(view, "harmalux://localhost",
                                         [&](std::string_view, std::string_view, native_engine::platform::BridgeReply reply) {
                                           ++calls;
                                           reply(std::string("1"));
                                         });
  ASSERT_TRUE(load(view, [&] { webkit_web_view_load_html(view, "<p>elsewhere</p>", "https://evil.test/"); }));
  EXPECT_EQ(run_js(view, "return [typeof window.__HARMALUX__, await window.webkit.messageHandlers.harmalux"
                         ".postMessage({cmd: 'status', args: '{}'}).then(() => 'answered', (e) => String(e.message ?? e))]"),
            R"(["undefined","This page may not call the app"])");
  EXPECT_EQ(calls, 0);
  g_object_unref(widget);
}

}  // namespace
}  // namespace harmalux_app
