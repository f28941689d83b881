#pragma once
// The console streams.
#include <string_view>

#include "base/error.hpp"

namespace kc {

// Writes the whole text to standard output and flushes it. A stream that
// cannot take it (a full disk, a closed pipe) is an error naming the stream,
// caused by the system's error.
Status write_stdout(std::string_view text);

// Flushes standard output and reports any earlier write to it that failed.
Status finish_stdout();

// Best effort: standard error is where failures are told, so nothing is left
// to tell that it failed.
void write_stderr(std::string_view text);

}  // namespace kc
