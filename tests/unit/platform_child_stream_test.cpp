#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "child_echo_on_path.hpp"
#include "platform/child_stream.hpp"

namespace kc {
namespace {

// Runs tests/tools/platform_child_echo.cpp, found on PATH like any program.
class ChildStreamTest : public ChildEchoOnPath {
 protected:
  // Reads the whole output in small pieces.
  static Task<Result<std::string>> read_all(ChildStream& child) {
    std::string all;
    char piece[1000];
    for (;;) {
      auto n = co_await child.read_some(piece, sizeof piece);
      if (!n) co_return std::move(n).error();
      if (*n == 0) co_return all;
      all.append(piece, *n);
    }
  }
};

// Standard error is drained alongside (a child filling it would otherwise
// stop), and only its end is kept.
TEST_F(ChildStreamTest, OutputInPiecesAndTheEndOfTheErrors) {
  std::string out, err;
  int status = -1;
  run_main([&]() -> Task<int> {
    // Arguments as a named list: GCC 12 compiles no braced list in a co_await
    // statement (THREADS.md).
    std::vector<std::string> args{"flood", "300000"};
    auto child = co_await ChildStream::start("tool_platform_child_echo", std::move(args), 1000);
    EXPECT_TRUE(child.ok()) << child.error().render();
    if (!child) co_return 1;
    auto all = co_await read_all(**child);
    EXPECT_TRUE(all.ok());
    if (all) out = *all;
    status = co_await (*child)->finish();
    err = (*child)->error_output();
    co_return 0;
  });
  EXPECT_EQ(out, std::string(300000, 'x') + "\nend\n");
  EXPECT_EQ(err, std::string(1000, 'x'));
  EXPECT_EQ(status, 0);
}

TEST_F(ChildStreamTest, ExitStatusAndMissingProgram) {
  int status = -1;
  std::string missing;
  run_main([&]() -> Task<int> {
    std::vector<std::string> args{"exit", "7"};
    auto child = co_await ChildStream::start("tool_platform_child_echo", std::move(args), 100);
    if (!child) co_return 1;
    auto all = co_await read_all(**child);
    EXPECT_EQ(all.ok() ? *all : "?", "");
    status = co_await (*child)->finish();
    status = co_await (*child)->finish();  // asked again: the same answer
    auto none = co_await ChildStream::start("kc-no-such-program", std::vector<std::string>(), 100);
    if (!none) missing = none.error().message;
    co_return 0;
  });
  EXPECT_EQ(status, 7);
  EXPECT_EQ(missing, "kc-no-such-program is not on the executable search path");
}

#ifndef _WIN32
// Dropping the reader ends a child that is not writing (one that writes
// would end by the closed pipe anyway), and the child is reaped.
TEST_F(ChildStreamTest, DroppingTheReaderEndsTheChild) {
  std::string pid;
  bool gone = false;
  run_main([&]() -> Task<int> {
    {
      std::vector<std::string> args{"pid-sleep"};
      auto child = co_await ChildStream::start("tool_platform_child_echo", std::move(args), 100);
      if (!child) co_return 1;
      char piece[64];
      while (pid.empty() || pid.back() != '\n') {
        auto n = co_await (*child)->read_some(piece, sizeof piece);
        if (!n || *n == 0) co_return 1;
        pid.append(piece, *n);
      }
      pid.pop_back();
    }
    for (int i = 0; i < 100 && !gone; ++i) {
      gone = !std::filesystem::exists("/proc/" + pid);  // a zombie still has its entry
      if (!gone) co_await sleep_for(std::chrono::milliseconds(50));
    }
    co_return 0;
  });
  EXPECT_FALSE(pid.empty());
  EXPECT_TRUE(gone) << "process " << pid << " still there";
}
#endif

}  // namespace
}  // namespace kc
