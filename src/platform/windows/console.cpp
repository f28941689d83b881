// The console streams on Windows: each text goes out whole and unchanged
// (UTF-8, lines ending in a single line feed), never through the C runtime,
// whose text mode would add a carriage return before each line feed.
#include "platform/console.hpp"

#include <windows.h>

#include <algorithm>
#include <mutex>

#include "platform/windows/wide.hpp"

namespace kc {

namespace {

// One writer at a time per stream: the console takes a text in pieces.
struct Stream {
  DWORD which;
  std::mutex lock;
  DWORD failure = 0;  // the first failed write's error; guarded by lock
};

Stream g_out{STD_OUTPUT_HANDLE, {}, 0};
Stream g_err{STD_ERROR_HANDLE, {}, 0};

// 0 when all of it was written, else the system's error.
DWORD write_all(HANDLE h, std::string_view text) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    // A console takes UTF-16, whatever its code page.
    const std::wstring wide = wide_from_utf8(text);
    std::wstring_view left = wide;
    while (!left.empty()) {
      DWORD n = 0;
      const auto want = static_cast<DWORD>(std::min<size_t>(left.size(), 1U << 20));
      if (!WriteConsoleW(h, left.data(), want, &n, nullptr)) return GetLastError();
      left.remove_prefix(n);
    }
    return 0;
  }
  while (!text.empty()) {
    DWORD n = 0;
    const auto want = static_cast<DWORD>(std::min<size_t>(text.size(), 1U << 30));
    if (!WriteFile(h, text.data(), want, &n, nullptr)) return GetLastError();
    text.remove_prefix(n);
  }
  return 0;
}

DWORD write_to(Stream& s, std::string_view text) {
  std::lock_guard guard(s.lock);
  const DWORD err = write_all(GetStdHandle(s.which), text);
  if (err && !s.failure) s.failure = err;
  return err;
}

Error stdout_error(DWORD err) { return Error("cannot write to standard output", {windows_error_text(err)}); }

}  // namespace

Status write_stdout(std::string_view text) {
  if (const DWORD err = write_to(g_out, text)) return stdout_error(err);
  return Ok{};
}

// Nothing is held back, so only an earlier failure is left to tell.
Status finish_stdout() {
  std::lock_guard guard(g_out.lock);
  if (g_out.failure) return stdout_error(g_out.failure);
  return Ok{};
}

void write_stderr(std::string_view text) { write_to(g_err, text); }

}  // namespace kc
