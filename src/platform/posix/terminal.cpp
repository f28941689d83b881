/*
 * Reaches the terminal behind standard error through a descriptor of its own. It is reopened by
 * the name from ttyname_r, write-only, non-blocking and without becoming the controlling terminal,
 * and it is closed on destruction. The object reports the terminal's foreground group and width
 * and writes to it without blocking.
 */
#include "platform/terminal.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kc {

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

std::optional<StderrTerminal> StderrTerminal::open() {
  if (!::isatty(STDERR_FILENO)) return std::nullopt;
  char name[PATH_MAX];
  if (::ttyname_r(STDERR_FILENO, name, sizeof name) != 0) return std::nullopt;
  // A new open file description carries O_NONBLOCK without changing the flags on standard error's
  // own description.
  const int fd = ::open(name, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return StderrTerminal(fd);
}

StderrTerminal::StderrTerminal(StderrTerminal&& o) noexcept : handle_(std::exchange(o.handle_, -1)) {}

StderrTerminal::~StderrTerminal() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

bool StderrTerminal::in_foreground() const {
  const pid_t fg = ::tcgetpgrp(static_cast<int>(handle_));
  // When no foreground group can be read (negative), the process counts as in the foreground.
  return fg < 0 || fg == ::getpgrp();
}

size_t StderrTerminal::columns() const {
  winsize ws{};
  return ::ioctl(static_cast<int>(handle_), TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 0;
}

void StderrTerminal::write(std::string_view bytes) const {
  while (!bytes.empty()) {
    const ssize_t n = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // full or gone
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace kc
