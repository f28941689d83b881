/*
 * Tests for getting a media link from yt-dlp. output_lines splits text like a console.
 * read_yt_dlp_output turns an exit status and the two captured streams into a Resolved or an error
 * message. run_yt_dlp starts whatever yt-dlp is found on PATH. Outside Windows, a fixture puts a
 * shell script named yt-dlp first on PATH, so the tests can record the arguments it receives,
 * produce large output on both streams, list the descriptors it inherited and make it fail to
 * start.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/runtime.hpp"
#include "resolve/page_scan.hpp"
#include "resolve/resolve.hpp"

namespace kc {
namespace {

using namespace std::string_literals;

// output_lines splits on \n, drops one \r directly before each \n, and drops a single empty line
// at the very end. So "a\n\n" gives "a" and "", while a \r not followed by \n stays as text.
TEST(OutputLines, SplitLikeAConsole) {
  const std::pair<std::string, std::vector<std::string_view>> cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\n\n", {"a", ""}},
      {"\n", {""}},
      {"a\rb\r", {"a\rb\r"}},
      {"a\r\r\n", {"a\r"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(output_lines(text), want) << text;
}

// On status 0, the first line is the title and the first later line starting with "http" is the
// link, with its MIME from the link's ending or video/mp4 otherwise. On any other status, stdout
// is ignored and the message carries the last line of stderr. For "ERROR: x\n\n" that line is the
// empty one, so the parentheses hold nothing.
TEST(YtDlpOutput, ResultsAndMessages) {
  struct Case {
    const char* what;
    int status;
    std::string out, err;
    std::string want_url, want_title, want_mime, want_error;
  };
  const Case cases[] = {
      {"title and link", 0, "My clip\nhttps://cdn.example/v/123\n", "", "https://cdn.example/v/123", "My clip",
       "video/mp4", ""},
      {"link type from its ending", 0, "T\nhttps://cdn.example/a.webm?x=1\n", "", "https://cdn.example/a.webm?x=1", "T",
       "video/webm", ""},
      {"CRLF line ends", 0, "T\r\nhttps://cdn.example/a.m3u8\r\n", "", "https://cdn.example/a.m3u8", "T",
       "application/x-mpegURL", ""},
      {"lines that are no link are skipped", 0, "T\nhtt\n\n  https://x\nhttp\nhttps://b\n", "", "http", "T",
       "video/mp4", ""},
      {"the first line is the title even when it is a link", 0, "https://a.example/t\nhttps://b.example/v.mp4\n", "",
       "https://b.example/v.mp4", "https://a.example/t", "video/mp4", ""},
      {"bad UTF-8 is replaced", 0, "T\xFF\nhttps://c/\xFE\n", "", "https://c/\xEF\xBF\xBD", "T\xEF\xBF\xBD",
       "video/mp4", ""},
      {"only a title", 0, "T\n", "", "", "", "", "yt-dlp gave no link"},
      {"nothing at all", 0, "", "", "", "", "", "yt-dlp gave no link"},
      {"stdout is ignored on failure", 1, "T\nhttps://x/a.mp4\n", "", "", "", "",
       "no playable video found on that page (yt-dlp: )"},
      {"last line of stderr", 1, "", "WARNING: a\nWARNING: b\nERROR: Unsupported URL: https://x\n", "", "", "",
       "no playable video found on that page (yt-dlp: ERROR: Unsupported URL: https://x)"},
      {"a final empty line counts", 2, "", "ERROR: x\n\n", "", "", "",
       "no playable video found on that page (yt-dlp: )"},
      {"CRLF on stderr", 1, "", "W\r\nERROR: y\r\n", "", "", "",
       "no playable video found on that page (yt-dlp: ERROR: y)"},
      {"killed by a signal", 9, "T\nhttps://x/a.mp4\n", "E", "", "", "",
       "no playable video found on that page (yt-dlp: E)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = read_yt_dlp_output(c.status, c.out, c.err);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.want_error);
      // A failure carries only its message, with no list of causes.
      EXPECT_TRUE(r.error().causes.empty());
      continue;
    }
    // The streamed r.error() is evaluated only when the assertion fails, that is, when r is an
    // error.
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->url, c.want_url);
    EXPECT_EQ(r->title, c.want_title);
    EXPECT_EQ(r->mime, c.want_mime);
    EXPECT_EQ(r->via, "yt-dlp");
  }
}

#ifndef _WIN32
// A directory put first on PATH holding a fake yt-dlp script. (On Windows,
// platform_child_process_test covers the start of a child from PATH.)
class FakeYtDlp : public ::testing::Test {
 protected:
  // mkdtemp replaces XXXXXX in tmpl in place and creates that directory. The old PATH is kept for
  // TearDown, and the new directory goes first so the fake yt-dlp is found before any installed
  // one.
  void SetUp() override {
    char tmpl[] = "/tmp/kc-ytdlp-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    // PATH is restored before the folder goes away, so later tests see the environment unchanged.
    setenv("PATH", old_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  // Writes a shell script with the given body and makes it executable, so a lookup on PATH can
  // start it.
  void script(const std::string& body) {
    const auto path = dir_ / "yt-dlp";
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
  }
  // The coroutine stores into result by reference; run returns result once run_main has returned.
  Result<Resolved> run(std::string link) {
    Result<Resolved> result;
    run_main([&]() -> Task<int> {
      result = co_await run_yt_dlp(link);
      co_return 0;
    });
    return result;
  }

  std::filesystem::path dir_;
  std::string old_path_;
};

// The script writes each argument on its own line. The link, with its space and "-x", must arrive
// as one argument after "--", so it cannot be taken for an option.
TEST_F(FakeYtDlp, ReceivesTheEightArgumentsAndAnswers) {
  const auto argv_file = dir_ / "argv";
  script("for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + argv_file.string() +
         "'\nprintf 'A title\\nhttps://cdn.example/v.mp4\\n'\n");
  const auto r = run("https://example.com/watch?v=1 -x");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->url, "https://cdn.example/v.mp4");
  EXPECT_EQ(r->title, "A title");
  std::ifstream in(argv_file);
  std::vector<std::string> argv;
  for (std::string line; std::getline(in, line);) argv.push_back(line);
  EXPECT_EQ(argv, (std::vector<std::string>{"-f", "best[ext=mp4][acodec!=none][vcodec!=none]/best", "--no-playlist",
                                            "-g", "--print", "title", "--", "https://example.com/watch?v=1 -x"}));
}

// Both streams are drained together: a child filling the stderr pipe while
// the parent waits on stdout would never finish. Each stream holds many pipe
// buffers' worth, within the output limit.
TEST_F(FakeYtDlp, LargeOutputOnBothStreams) {
  // 900000 bytes go to stderr before anything is written to stdout. Then stdout holds the title, a
  // 900000-byte line and the link.
  script(
      "head -c 900000 /dev/zero | tr '\\0' w >&2\n"
      "printf 'T\\n'; head -c 900000 /dev/zero | tr '\\0' x; printf '\\nhttps://h/a.mp4\\n'\n");
  const auto r = run("https://example.com/");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->url, "https://h/a.mp4");
}

// The child gets its output pipes and nothing else of ours: no sockets, no
// other child's pipes (which would hold that child's reader open).
TEST_F(FakeYtDlp, ChildInheritsNoOtherDescriptors) {
  // open without O_CLOEXEC gives a descriptor that survives exec unless the spawning code closes
  // it in the child.
  const int inheritable = open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(inheritable, 0);
  const auto fds_file = dir_ / "fds";
  // $$ is the shell running the script, so the listing shows the descriptors the child started
  // with.
  script("ls /proc/$$/fd > '" + fds_file.string() + "'\nprintf 'T\\nhttps://h/a.mp4\\n'\n");
  const auto r = run("https://example.com/");
  close(inheritable);
  ASSERT_TRUE(r.ok()) << r.error().message;
  std::ifstream in(fds_file);
  std::vector<int> fds;
  for (int fd; in >> fd;) fds.push_back(fd);
  ASSERT_FALSE(fds.empty());
  // 0 to 2, plus the one the shell reads its script from (10 or above).
  for (const int fd : fds) EXPECT_TRUE(fd <= 2 || fd >= 10) << "leaked descriptor " << fd;
  // Confirms that the test descriptor fell in the range checked above; a number of 10 or more
  // would slip past that check.
  EXPECT_LT(inheritable, 10);
}

// The same message is expected whether yt-dlp cannot be found on PATH or is found but fails to
// start.
TEST_F(FakeYtDlp, FailingStartIsNotInstalled) {
  const std::string not_installed = "no playable video found on that page, and yt-dlp is not installed to dig deeper";
  // Not executable: not found on the path.
  script("exit 0\n");
  chmod((dir_ / "yt-dlp").c_str(), 0644);
  // PATH now holds only the fixture folder, so no installed yt-dlp can be found in its place.
  setenv("PATH", dir_.c_str(), 1);
  auto r = run("https://example.com/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, not_installed);
  // Executable but cannot be started (its interpreter does not exist).
  std::ofstream(dir_ / "yt-dlp") << "#!/nonexistent/interpreter\n";
  chmod((dir_ / "yt-dlp").c_str(), 0755);
  r = run("https://example.com/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, not_installed);
}

#endif  // _WIN32

}  // namespace
}  // namespace kc
