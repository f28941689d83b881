// The child that platform_child_process_test runs:
//   tool_platform_child_echo args A B ...  prints each argument on a line of its own
//   tool_platform_child_echo flood N       N bytes on standard error, then N on
//                                          standard output and a line "end"
//   tool_platform_child_echo exit N        exits with status N
//   tool_platform_child_echo pid-sleep     prints its process id, then sleeps
//                                          a minute without writing
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

#include "platform/console.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args = kc::program_arguments(argc, argv);
  if (args.empty()) return 2;
  const std::string& mode = args[0];
  if (mode == "args") {
    std::string out;
    for (size_t i = 1; i < args.size(); ++i) out += args[i] + "\n";
    return kc::write_stdout(out) ? 0 : 3;
  }
  if (mode == "flood" && args.size() == 2) {
    const std::string bytes(std::stoul(args[1]), 'x');
    kc::write_stderr(bytes);
    return kc::write_stdout(bytes + "\nend\n") ? 0 : 3;
  }
  if (mode == "exit" && args.size() == 2) return std::atoi(args[1].c_str());
  if (mode == "pid-sleep") {
    if (!kc::write_stdout(std::to_string(getpid()) + "\n")) return 3;
    std::this_thread::sleep_for(std::chrono::minutes(1));
    return 0;
  }
  return 2;
}
