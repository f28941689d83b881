// The shared screen actions against a recording fake of the network: the
// action words, and the order of the play sequence.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "screen/actions.hpp"

namespace kc {
namespace {

// Each action must survive a round trip through its own word; the second loop checks that near
// misses parse to nothing.
TEST(ScreenActions, WordsAreExact) {
  for (auto a :
       {ScreenAction::Pause, ScreenAction::Resume, ScreenAction::Stop, ScreenAction::Seek, ScreenAction::Status}) {
    // The word is streamed into the failure message, so a broken round trip names the action it
    // broke on.
    EXPECT_EQ(parse_action(action_word(a)), a) << action_word(a);
  }
  // Each of these must be rejected: empty input, other letter cases, trailing whitespace or
  // newline, a cut-off word and an unlisted one. Matching is therefore exact and case-sensitive.
  for (const char* word : {"", "Pause", "PAUSE", "play", "pause ", "seek\n", "statu"}) {
    EXPECT_FALSE(parse_action(word)) << word;
  }
}

// A fake network that appends one entry to `calls` for each resolve and each open, in call order.
// The lambdas capture `this`, so a ScreenNetwork from `network()` must not outlive its Recorder.
struct Recorder {
  std::vector<std::string> calls;
  ScreenNetwork network() {
    ScreenNetwork n;
    n.discover = [](uint64_t) -> Task<std::vector<Device>> { co_return std::vector<Device>{}; };
    // Resolving always succeeds with a fixed answer. Any refusal a test sees therefore comes from
    // a later step of the play sequence.
    n.resolve = [this](std::string link) -> Task<Result<Resolved>> {
      calls.push_back("resolve " + link);
      co_return Resolved{link, "video/mp4", "T", "direct"};
    };
    n.open_screen = [this](Device d) -> Task<Result<std::unique_ptr<Screen>, ScreenError>> {
      calls.push_back("open " + d.name);
      // After logging, opening defers to the real `open_screen`, so the refusal rules being tested
      // are the real ones.
      co_return co_await open_screen(d);
    };
    return n;
  }
};

// Runs `play_on_screen` to completion on a private io_context. The completion handler rethrows any
// exception, which then leaves `ctx.run()` and fails the test rather than returning a default
// result.
Result<Playing, ScreenError> play(const ScreenNetwork& n, Device d, PlayRequest r) {
  asio::io_context ctx;
  Result<Playing, ScreenError> out;
  asio::co_spawn(ctx, play_on_screen(n, std::move(d), std::move(r)),
                 [&](std::exception_ptr e, Result<Playing, ScreenError> v) {
                   if (e) std::rethrow_exception(e);
                   out = std::move(v);
                 });
  // `run` returns only when the spawned coroutine has finished, so `out` has been filled by the
  // time it is returned.
  ctx.run();
  return out;
}

// A screen that will never fetch gets no share: the share's port is taken
// here, so a bind would fail with another message.
TEST(ScreenActions, AScreenThatCannotBeDrivenIsRefusedBeforeTheShare) {
  asio::io_context ctx;
  // Port 0 lets the system pick a free port. The acceptor holds that port for the whole test, so a
  // share that tried to bind it would fail with a message none of the cases expect.
  asio::ip::tcp::acceptor taken(ctx, asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0));
  Device airplay;
  airplay.kind = DeviceKind::Airplay;
  airplay.name = "Bedroom";
  Device no_control;
  no_control.kind = DeviceKind::Dlna;
  no_control.name = "Hall TV";
  // Every request carries subtitles, so even the link cases would need a share if the screen were
  // accepted.
  SubtitleFile subs{"s.srt", "WEBVTT\n", "", std::nullopt};

  // Each row gives the screen, whether the target is a local file, the exact network calls
  // expected, and the kind and message of the refusal.
  const struct {
    const char* what;
    Device device;
    bool file;
    std::vector<std::string> calls;
    ScreenErrorKind kind;
    const char* message;
  } cases[] = {
      {"airplay, file", airplay, true, {}, ScreenErrorKind::Airplay, ""},
      {"renderer, file", no_control, true, {}, ScreenErrorKind::Failed, "Hall TV has no AVTransport control URL"},
      // A link is resolved first, whatever the screen; then its subtitles would be shared.
      {"airplay, link", airplay, false, {"resolve https://x/v"}, ScreenErrorKind::Airplay, ""},
      {"renderer, link",
       no_control,
       false,
       {"resolve https://x/v"},
       ScreenErrorKind::Failed,
       "Hall TV has no AVTransport control URL"},
  };
  for (const auto& c : cases) {
    // A fresh recorder for each case keeps the calls of one case out of the next.
    Recorder rec;
    PlayRequest r;
    // File cases name a file under KC_SOURCE_DIR, so the target exists on disk and the refusal
    // cannot come from a missing file.
    r.target = c.file ? std::string(KC_SOURCE_DIR) + "/CMakeLists.txt" : "https://x/v";
    r.target_is_file = c.file;
    r.subtitles = subs;
    r.share_port = taken.local_endpoint().port();
    auto got = play(rec.network(), c.device, r);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().kind, c.kind) << c.what;
    EXPECT_EQ(got.error().error.message, c.message) << c.what;
    // No row expects an "open" entry, so the screen is refused before `play_on_screen` asks the
    // network to open it.
    EXPECT_EQ(rec.calls, c.calls) << c.what;
  }
}

}  // namespace
}  // namespace kc
