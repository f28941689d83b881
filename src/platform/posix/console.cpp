/*
 * Writes to the standard streams through stdio. Failures on standard output become Errors carrying
 * errno's text, or "write error" when errno stays 0; writes to standard error are best effort.
 */
#include "platform/console.hpp"

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

namespace kc {

namespace {

Error stdout_error(int err) {
  return Error("cannot write to standard output",
               {err ? std::generic_category().message(err) : std::string("write error")});
}

}  // namespace

Status write_stdout(std::string_view text) {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0) return Ok{};
  return stdout_error(errno);
}

Status finish_stdout() {
  errno = 0;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return Ok{};
  return stdout_error(errno);
}

void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace kc
