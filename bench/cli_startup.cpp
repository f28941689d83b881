// How long the program takes to start and end, against the floor of an
// empty program linked with the same shared libraries (bench_startup_floor,
// built beside it with every library kept): `korvo-cast help`, and a resolve
// of a direct media link, which decides from the link alone and fetches
// nothing.
//
//   bench_cli_startup [--runs N] [--korvo PATH] [--floor PATH]
//
// Each command runs N times (200 by default) interleaved with the floor, so
// both see the same background load; the figures are medians of wall time
// from spawn to exit, and the ratio is the command's over the floor's. Runs
// in a network namespace of its own with nothing but a loopback.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace {

double now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Wall time of one run, output thrown away; negative when it did not end
// with `status`.
double time_run(const std::vector<std::string>& argv, int expected = 0) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const double start = now_ms();
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double took = now_ms() - start;
  return WIFEXITED(status) && WEXITSTATUS(status) == expected ? took : -1;
}

// The shared libraries the dynamic loader brings in for `path`, as ldd lists
// them.
std::vector<std::string> loaded_libraries(const std::string& path) {
  std::vector<std::string> names;
  FILE* p = ::popen(("LD_TRACE_LOADED_OBJECTS=1 '" + path + "'").c_str(), "r");
  if (!p) return names;
  char line[4096];
  while (std::fgets(line, sizeof line, p)) {
    char name[4096];
    if (std::sscanf(line, " %4095s", name) == 1) names.emplace_back(name);
  }
  ::pclose(p);
  std::sort(names.begin(), names.end());
  return names;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path here = std::filesystem::canonical("/proc/self/exe").parent_path();
  std::string korvo = (here / "korvo-cast").string();
  std::string floor = (here / "bench_startup_floor").string();
  int runs = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    else if (opt == "--korvo") korvo = argv[i + 1];
    else if (opt == "--floor") floor = argv[i + 1];
    else {
      std::fprintf(stderr, "usage: bench_cli_startup [--runs N] [--korvo PATH] [--floor PATH]\n");
      return 2;
    }
  }
  // Nothing here should touch the network; a namespace makes sure of it.
  if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "bench_cli_startup: cannot make a network namespace: %s\n", std::strerror(errno));
    return 1;
  }

  // The floor links the libraries of every module; the program may leave out
  // the ones it does not use.
  const auto ours = loaded_libraries(korvo), floors = loaded_libraries(floor);
  std::vector<std::string> only_floor;
  std::set_difference(floors.begin(), floors.end(), ours.begin(), ours.end(), std::back_inserter(only_floor));
  std::printf("shared libraries: korvo-cast %zu, floor %zu", ours.size(), floors.size());
  for (const auto& name : only_floor)
    std::printf("%s %s", &name == &only_floor.front() ? "; floor only:" : ",", name.c_str());
  std::printf("\n");

  struct Command {
    const char* name;
    std::vector<std::string> argv;
    int status;
  };
  const Command commands[] = {
      {"help", {korvo, "help"}, 2},  // the usage line, as for any command it does not know
      {"resolve", {korvo, "resolve", "http://127.0.0.1:1/clip.mp4"}, 0},
  };
  std::printf("%-8s %12s %12s %8s   (medians of %d runs)\n", "command", "korvo ms", "floor ms", "ratio", runs);
  for (const auto& c : commands) {
    std::vector<double> mine, base;
    for (int i = 0; i < runs; ++i) {
      const double a = time_run(c.argv, c.status);
      const double b = time_run({floor});
      if (a < 0 || b < 0) {
        std::fprintf(stderr, "bench_cli_startup: %s failed\n", a < 0 ? c.name : "the floor program");
        return 1;
      }
      mine.push_back(a);
      base.push_back(b);
    }
    const double m = median(mine), f = median(base);
    std::printf("%-8s %12.3f %12.3f %8.2f\n", c.name, m, f, m / f);
  }
  return 0;
}
