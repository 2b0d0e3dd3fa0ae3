/*
 * Derives the site's addresses from one base and checks an address before it goes to the browser.
 * A link that passes goes to the installed hook if there is one, otherwise to the platform's
 * opener. The hook lives in a single static guarded by a mutex.
 */
#include "app/site_links.h"

#include <mutex>

#include "base/site.h"
#include "engine/settings/origin_rules.h"
#include "platform/desktop/url_opener.h"

namespace harmalux_app {
namespace {

struct Opener {
  std::mutex mutex;
  LinkOpener hook;
};

Opener& opener() {
  static Opener instance;
  return instance;
}

// Only the text is folded to lower case, so the prefix must already be lower case.
bool starts_without_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string site_base() { return harmalux::site_base(); }

std::string site_host() {
  const std::string base = site_base();
  std::string_view rest = base;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  // The path is cut before the user part is looked for, so an "@" in a path is not mistaken for
  // one. A port stays: host "b" with port 81 gives "b:81".
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(rest);
}

std::string dashboard_address() { return site_base() + "/dashboard"; }

bool may_open(std::string_view address) {
  // Control characters and spaces never belong in a link the browser is handed.
  for (const char c : address) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // refused as control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  // The prefix is 8 characters long, so a bare scheme with nothing after it is refused.
  if (starts_without_case(address, "https://")) return address.size() > 8;
  return starts_without_case(address, "http://") && native_engine::settings::is_local_dev_url(address);
}

bool open_link(std::string_view address) {
  if (!may_open(address)) return false;
  LinkOpener hook;
  {
    const std::scoped_lock lock(opener().mutex);
    // Copied under the lock and called after it is released, so a hook that calls set_link_opener
    // does not deadlock.
    hook = opener().hook;
  }
  if (hook) {
    hook(address);
    return true;
  }
  (void)native_engine::platform::open_url(address);
  return true;
}

void set_link_opener(LinkOpener opener_hook) {
  const std::scoped_lock lock(opener().mutex);
  opener().hook = std::move(opener_hook);
}

}  // namespace harmalux_app
