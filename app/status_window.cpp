/*
 * Puts together the status window's web view: a fixed size and start page, a function that serves
 * the page files, and a bridge that passes each page call to the command layer.
 */
#include "app/status_window.h"

#include "app/commands.h"
#include "app/identity.h"
#include "app/page_files.h"

namespace harmalux_app {

std::unique_ptr<native_engine::platform::WebWindow> make_status_window(GtkApplication* app, AppState& state,
                                                                        const AppContext& context) {
  // Comes before the window is made, since the icon below is named by a resource path.
  register_resources();
  native_engine::platform::WebWindowConfig config{
      .title = context.name,
      .width = MainWindow::width,
      .height = MainWindow::height,
      .min_width = MainWindow::min_width,
      .min_height = MainWindow::min_height,
      .icon_resource = "/com/harmalux/desktop/icons/32x32.png",
      .scheme = "harmalux",
      .host = "localhost",
      .start_path = "/index.html",
      .serve = serve_page_file,
      .bridge = [&state, &context](std::string_view name, std::string_view args,
                                   native_engine::platform::BridgeReply reply) {
        // The reply is moved along with the call, so the receiver owns it and can answer after
        // this callback has returned.
        answer_page_call_later(state, context, name, args, std::move(reply));
      },
  };
  return std::make_unique<native_engine::platform::WebWindow>(app, std::move(config));
}

}  // namespace harmalux_app
