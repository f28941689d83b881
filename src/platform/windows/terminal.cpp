/*
 * Gives stderr's Windows console a terminal face. open succeeds only when stderr is a console,
 * then opens the console's own output buffer, kept as an integer handle where -1 means none; width
 * and writes use that handle.
 */
#include "platform/terminal.hpp"

#include <windows.h>

#include <utility>

#include "platform/windows/wide.hpp"

namespace kc {

namespace {

HANDLE handle_of(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

bool stderr_is_terminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

std::optional<StderrTerminal> StderrTerminal::open() {
  if (!stderr_is_terminal()) return std::nullopt;
  const HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) return std::nullopt;
  return StderrTerminal(reinterpret_cast<std::intptr_t>(console));
}

// The moved-from object keeps -1, so only one destructor closes the handle.
StderrTerminal::StderrTerminal(StderrTerminal&& o) noexcept : handle_(std::exchange(o.handle_, -1)) {}

StderrTerminal::~StderrTerminal() {
  if (handle_ != -1) CloseHandle(handle_of(handle_));
}

// A console has no background jobs to keep out of.
bool StderrTerminal::in_foreground() const { return true; }

size_t StderrTerminal::columns() const {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(handle_of(handle_), &info)) return 0;
  // Measures the visible window, not the whole buffer: Left 0 and Right 119 give 120. A failed
  // query gives 0.
  return static_cast<size_t>(info.srWindow.Right - info.srWindow.Left + 1);
}

void StderrTerminal::write(std::string_view bytes) const {
  // In UTF-16, so that the console's code page does not matter.
  const std::wstring text = wide_from_utf8(bytes);
  std::wstring_view left = text;
  while (!left.empty()) {
    DWORD n = 0;
    // A partial write is resumed from where it stopped; a failure, or a round that took nothing,
    // ends the write instead of looping forever.
    if (!WriteConsoleW(handle_of(handle_), left.data(), static_cast<DWORD>(left.size()), &n, nullptr) || n == 0) return;
    left.remove_prefix(n);
  }
}

}  // namespace kc
