#pragma once
// What the engine itself printed. Libraries it loads print warnings of their own on the same
// streams (libjack's metadata store, shared by every JACK client of the user, complains there once
// its mutex region is full), so a test that checks printed text checks only the engine's
// "[source] text" lines, in order.

#include <string>
#include <string_view>

namespace harmalux::testing {

// The engine's lines in `printed`, each with its newline; a library's partial line written just
// before one does not hide it.
std::string engine_lines(std::string_view printed);

// Ends gtest's capture of standard error (or output) and keeps the engine's lines.
std::string captured_engine_errors();
std::string captured_engine_output();

}  // namespace harmalux::testing
