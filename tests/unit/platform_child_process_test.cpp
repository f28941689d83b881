#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "child_echo_on_path.hpp"
#include "platform/child_process.hpp"

namespace kc {
namespace {

// Runs tests/tools/platform_child_echo.cpp, found on PATH like any program.
class ChildProcess : public ChildEchoOnPath {
 protected:
  static Result<ProgramRun> run(std::string name, std::vector<std::string> args,
                                size_t output_limit = size_t{64} << 20) {
    Result<ProgramRun> result;
    run_main([&]() -> Task<int> {
      result = co_await run_program(name, args, output_limit);
      co_return 0;
    });
    return result;
  }
};

// Each argument arrives as one, unchanged: no shell and no command line
// parser in between splits or rewrites it.
TEST_F(ChildProcess, ArgumentsArriveUnchanged) {
  const std::vector<std::string> args = {
      "args",
      "plain",
      "two words",
      "",
      "quote\"inside",
      "ends in a backslash\\",
      "back\\\\slashes\\\\\"then a quote",
      "\\\\server\\share path",
      "https://example.com/watch?v=1&list=2|x<y>z^%PATH%",
      "été ✓",
      "--",
      "-x",
  };
  const auto r = run("tool_platform_child_echo", args);
  ASSERT_TRUE(r.ok()) << r.error().render();
  EXPECT_EQ(r->exit_status, 0);
  std::string want;
  for (size_t i = 1; i < args.size(); ++i) want += args[i] + "\n";
  EXPECT_EQ(r->out, want);
  EXPECT_EQ(r->err, "");
}

// Both streams are drained together: a child filling one pipe while the
// parent waits on the other would never finish.
TEST_F(ChildProcess, LargeOutputOnBothStreams) {
  const auto r = run("tool_platform_child_echo", {"flood", "3000000"});
  ASSERT_TRUE(r.ok()) << r.error().render();
  EXPECT_EQ(r->err.size(), 3000000u);
  EXPECT_EQ(r->out.size(), 3000000u + 5);
  EXPECT_TRUE(r->out.ends_with("\nend\n"));
  EXPECT_FALSE(r->over_limit);
}

// A child that prints more than the limit is ended there, however much more
// it would print.
TEST_F(ChildProcess, OutputPastTheLimitEndsTheChild) {
  const auto r = run("tool_platform_child_echo", {"flood", "3000000"}, 1 << 20);
  ASSERT_TRUE(r.ok()) << r.error().render();
  EXPECT_TRUE(r->over_limit);
  EXPECT_EQ(r->err.size(), (1u << 20) + 1);
  EXPECT_LE(r->out.size(), (1u << 20) + 1);
}

TEST_F(ChildProcess, ExitStatusAndMissingProgram) {
  const struct {
    std::string status;
    int want;
  } cases[] = {{"0", 0}, {"1", 1}, {"42", 42}};
  for (const auto& c : cases) {
    const auto r = run("tool_platform_child_echo", {"exit", c.status});
    ASSERT_TRUE(r.ok()) << r.error().render();
    EXPECT_EQ(r->exit_status, c.want) << c.status;
  }
  const auto missing = run("no-such-program-here", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "no-such-program-here is not on the executable search path");
}

}  // namespace
}  // namespace kc
