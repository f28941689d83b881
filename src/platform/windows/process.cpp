#include "platform/process.hpp"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "platform/windows/wide.hpp"

namespace kc {

// A write to a peer that has gone fails with an error; no signal is raised.
void ignore_broken_pipe_signal() {}

// Handles and sockets have no per-process limit short of the system's.
void raise_open_file_limit() {}

std::vector<std::string> program_arguments(int argc, char** argv) {
  // The C runtime's argv passes through the code page, which may not hold
  // every character of a file name.
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!wide) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> args;
  for (int i = 1; i < n; ++i) args.push_back(utf8_from_wide(wide[i]));
  LocalFree(wide);
  return args;
}

}  // namespace kc
