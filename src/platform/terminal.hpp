#pragma once
// The terminal behind standard error, where progress is drawn.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kc {

// Whether standard error goes to a terminal.
bool stderr_is_terminal();

// The terminal behind standard error through a description of its own,
// opened non-blocking: a stalled terminal then loses a write instead of
// holding a thread, and the descriptor the shell shares with us keeps its
// flags. On Windows: the console's own output buffer (CONOUT$).
class StderrTerminal {
 public:
  // Nothing when standard error is no terminal, or it cannot be opened.
  static std::optional<StderrTerminal> open();

  StderrTerminal(StderrTerminal&& o) noexcept;
  StderrTerminal& operator=(StderrTerminal&&) = delete;
  ~StderrTerminal();

  // Whether this process is in the terminal's foreground; a terminal that is
  // not ours to control has no foreground to ask about, and counts as yes.
  bool in_foreground() const;
  // The terminal's width in columns; 0 when unknown.
  size_t columns() const;
  // Writes what the terminal takes at once; the rest is lost.
  void write(std::string_view bytes) const;

 private:
  // A descriptor, or on Windows a HANDLE; -1 for none.
  explicit StderrTerminal(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;
};

}  // namespace kc
