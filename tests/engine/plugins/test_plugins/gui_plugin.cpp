// Effects with an editor for X11 parents: one asks for less than the host's least size, one for more.
#include "plugin_kit.h"

namespace {

using namespace test_plugin;

// Offers an editor to hosts that embed by X11 window and logs the calls it gets, without creating
// a window of its own. create picks the descriptor by id and stores that variant's size in the
// instance, and size later reports it. extension is the way to the GUI table.
struct Gui : Instance {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Both conditions must hold: a floating editor is refused even for X11.
bool supported(const abi::Plugin*, const char* api, bool floating) {
  return !floating && std::string_view(api) == abi::WINDOW_API_X11;
}
bool create_view(const abi::Plugin* plugin, const char* api, bool) {
  log(std::string("create-view ") + api + " " + self(plugin).threads());
  return true;
}
void destroy_view(const abi::Plugin*) { log("destroy-view"); }
bool size(const abi::Plugin* plugin, std::uint32_t* width, std::uint32_t* height) {
  *width = static_cast<Gui&>(self(plugin)).width;
  *height = static_cast<Gui&>(self(plugin)).height;
  return true;
}
bool parent(const abi::Plugin*, const abi::Window* window) {
  // Logs the parent's window id as a decimal number. Nothing is embedded, so the id is not kept.
  log(std::string("parent ") + window->api + " " + std::to_string(window->x11));
  return true;
}
bool show(const abi::Plugin*) {
  log("show");
  return true;
}

// The entries are matched by position, so a new function must replace the null in its own slot. A
// null slot has nothing to call.
const abi::PluginGui GUI{&supported, nullptr, &create_view, &destroy_view, nullptr, &size, nullptr, nullptr,
                         nullptr,    nullptr, &parent,      nullptr,       nullptr, &show, nullptr};

const void* extension(const abi::Plugin*, const char* id) {
  return std::string_view(id) == abi::EXT_GUI ? &GUI : nullptr;
}

const char* const FEATURES[] = {"audio-effect", nullptr};
const abi::PluginDescriptor SMALL = descriptor("harmalux.test.gui.small", "Test Editor Small", FEATURES);
const abi::PluginDescriptor LARGE = descriptor("harmalux.test.gui.large", "Test Editor Large", FEATURES);
const abi::PluginDescriptor* const DESCRIPTORS[] = {&SMALL, &LARGE};

const abi::Plugin* create(const abi::Host* host, const char* id) {
  // A single flag then chooses descriptor and size together, so the id must be known to be one of
  // the two before it is used.
  const bool small = std::string_view(id) == SMALL.id;
  if (!small && std::string_view(id) != LARGE.id) return nullptr;
  Gui* gui = make<Gui>(small ? &SMALL : &LARGE, host);
  // The small variant reports 150 by 80, the large one 800 by 600.
  gui->width = small ? 150 : 800;
  gui->height = small ? 80 : 600;
  gui->clap.get_extension = &extension;
  return &gui->clap;
}

bool init(const char*) { return true; }

}  // namespace

TEST_PLUGIN_FACTORY(DESCRIPTORS, create)
TEST_PLUGIN_ENTRY(&init)
