// Which addresses the app hands to the browser, and the site's address as the menu names it.
#include <gtest/gtest.h>

#include "app/site_links.h"
#include "scoped_env.h"

namespace harmalux_app {
namespace {

TEST(SiteLinks, OnlyHttpsAndLocalHttpAddressesMayOpen) {
  struct Case {
    const char* address;
    bool opens;
  };
  for (const Case& c : {
           Case{"https://studio.harmalux.app/item/1", true},
           Case{"HTTPS://storage.example/f.wav?sig=1", true},
           Case{"http://localhost", true},
           Case{"http://localhost:5173/item", true},
           Case{"http://127.0.0.1:8080/f", true},
           Case{"http://studio.local/f", true},
           // A prefix of a local address is not one.
           Case{"http://localhost.evil.example/f", false},
           Case{"http://localhost@evil.example/f", false},
           Case{"http://localhostevil.example/f", false},
           Case{"http://evil.example/f", false},
           // Other schemes start other programs; none are handed on.
           Case{"file:///etc/passwd", false},
           Case{"javascript:alert(1)", false},
           Case{"harmalux://localhost/index.html", false},
           Case{"smb://host/share", false},
           Case{"/usr/bin/xterm", false},
           Case{"https://", false},
           Case{"", false},
           // Nothing that a shell or the desktop could split into more than one argument.
           Case{"https://a.example/x y", false},
           Case{"https://a.example/x\n--new-window", false},
           Case{"https://a.example/\t", false},
       }) {
    EXPECT_EQ(may_open(c.address), c.opens) << c.address;
  }
}

TEST(SiteLinks, TheSiteComesFromItsSetting) {
  harmalux::testing::ScopedEnv env;
  env.unset("HARMALUX_SITE_URL");
  EXPECT_EQ(dashboard_address(), "https://harmalux.app/dashboard");
  EXPECT_EQ(site_host(), "harmalux.app");
  env.set("HARMALUX_SITE_URL", "http://localhost:5173//");
  EXPECT_EQ(dashboard_address(), "http://localhost:5173/dashboard");
  EXPECT_EQ(site_host(), "localhost:5173");
  EXPECT_TRUE(may_open(dashboard_address()));
}

}  // namespace
}  // namespace harmalux_app
