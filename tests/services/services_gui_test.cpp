// The X display and the session bus that ./test.sh starts answer.
#include <gtest/gtest.h>

#include "command.h"

namespace harmalux::testing {
namespace {

TEST(TestServices, TheDisplayAndSessionBusAnswer) {
  const auto display = run_command("xdpyinfo -display \"$DISPLAY\" | head -n 3");
  EXPECT_EQ(display.status, 0) << display.output;
  const auto bus = run_command("dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.ListNames");
  EXPECT_EQ(bus.status, 0) << bus.output;
}

}  // namespace
}  // namespace harmalux::testing
