#include "platform/process.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "platform/posix/child_settings.hpp"

namespace kc {

namespace {
// Written once at start, before any thread; read only afterwards.
bool g_limit_raised = false;
rlimit g_start_limit{};
void set_broken_pipe_disposition(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}
}  // namespace

void ignore_broken_pipe_signal() { set_broken_pipe_disposition(SIG_IGN); }

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlimit start = limit;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  g_start_limit = start;
  g_limit_raised = true;
}

void restore_child_process_settings() {
  set_broken_pipe_disposition(SIG_DFL);
  // Some programs size tables by the soft limit or still use select().
  if (g_limit_raised) ::setrlimit(RLIMIT_NOFILE, &g_start_limit);
}

void close_descriptors(unsigned first, unsigned end) {
  if (::close_range(first, end - 1, 0) == 0) return;
  // Kernels without close_range: the usual descriptor range one by one.
  const unsigned limit = std::min<unsigned>(end, 1U << 16);
  for (unsigned fd = first; fd < limit; ++fd) ::close(static_cast<int>(fd));
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

}  // namespace kc
