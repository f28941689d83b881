/*
 * Table-driven tests for the command-line parser. parse_options turns an argument list into an
 * Options value, or into nothing when the usage is wrong, and bridge_options derives the bridge
 * server's settings from a parsed Options. Each case compares whole Options values, so PrintTo
 * gives readable failure output and joined labels every failure with its arguments. The tables
 * show the parser's rules: the first word picks the command, the second word is the target
 * whatever it looks like, the first occurrence of a repeated option wins, and a help word anywhere
 * fails the parse.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "cli/options.hpp"

namespace kc {

// GoogleTest finds this overload by argument-dependent lookup in namespace kc, so a failed
// EXPECT_EQ on Options prints every field instead of raw bytes. Unset optionals print as none, and
// transcode prints as its integer value.
void PrintTo(const Options& o, std::ostream* os) {
  auto text = [](const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : std::string("none"); };
  // Generic, so one lambda serves both optional numbers, port and seek_to.
  auto number = [](const auto& v) { return v ? std::to_string(*v) : std::string("none"); };
  *os << "{" << command_word(o.command) << " target=\"" << o.target << "\" to=\"" << o.to << "\" json=" << o.json
      << " title=" << text(o.title) << " subs=" << text(o.subs) << " port=" << number(o.port) << " page=" << o.page
      << " transcode=" << static_cast<int>(o.transcode) << " discovery_secs=" << o.discovery_secs
      << " seek_to=" << number(o.seek_to) << "}";
}

namespace {

using Args = std::vector<std::string>;

// Brackets each argument so empty and space-padded ones stay visible in failure messages; for
// example, {"play", ""} gives [play][].
std::string joined(const Args& args) {
  std::string s;
  for (const auto& a : args) s += "[" + a + "]";
  return s;
}

// Each expected Options is built with designated initializers, so any field a case leaves out must
// equal its Options default. A value that fails its check, such as --port 70000 or --secs -1, does
// not fail the parse; the field keeps its default, and because only the first occurrence counts, a
// later valid copy is ignored too. --secs takes the full 64-bit unsigned range:
// 18446744073709551615 is accepted, and one more falls back to the default.
TEST(ParseOptions, ArgumentListsAndTheOptionsTheyGive) {
  const struct {
    Args args;
    Options want;
  } cases[] = {
      {{}, {.command = Command::Bridge}},
      {{"bridge", "--page", "--port", "0"}, {.command = Command::Bridge, .target = "--page", .port = 0, .page = true}},
      {{"devices", "extra", "words"}, {.command = Command::Devices, .target = "extra"}},
      {{"devices", "--json"}, {.command = Command::Devices, .target = "--json", .json = true}},
      // --secs: a whole number, else 3 without a word; only the first occurrence counts.
      {{"devices", "--secs", "0"}, {.command = Command::Devices, .target = "--secs", .discovery_secs = 0}},
      {{"devices", "--secs", "+5"}, {.command = Command::Devices, .target = "--secs", .discovery_secs = 5}},
      {{"devices", "--secs", "5", "--secs", "9"},
       {.command = Command::Devices, .target = "--secs", .discovery_secs = 5}},
      {{"devices", "--secs", "abc", "--secs", "9"}, {.command = Command::Devices, .target = "--secs"}},
      {{"devices", "--secs", "-1"}, {.command = Command::Devices, .target = "--secs"}},
      {{"devices", "--secs", "+"}, {.command = Command::Devices, .target = "--secs"}},
      {{"devices", "--secs", "2.5"}, {.command = Command::Devices, .target = "--secs"}},
      {{"devices", "--secs", " 5"}, {.command = Command::Devices, .target = "--secs"}},
      {{"devices", "--secs", "18446744073709551616"}, {.command = Command::Devices, .target = "--secs"}},
      {{"devices", "--secs", "18446744073709551615"},
       {.command = Command::Devices, .target = "--secs", .discovery_secs = 18446744073709551615u}},
      {{"devices", "--secs"}, {.command = Command::Devices, .target = "--secs"}},
      // --json counts anywhere, even as another option's value.
      {{"resolve", "https://v.example/a", "--title", "--json"},
       {.command = Command::Resolve, .target = "https://v.example/a", .json = true, .title = "--json"}},
      {{"resolve", "--json"}, {.command = Command::Resolve, .target = "--json", .json = true}},
      {{"device-at", "http://192.0.2.7/d.xml"}, {.command = Command::DeviceAt, .target = "http://192.0.2.7/d.xml"}},
      {{"play", "movie.mkv", "--to", "TV", "--title", "Hi", "--subs", "s.srt", "--port", "+8080", "--secs", "1"},
       {.command = Command::Play,
        .target = "movie.mkv",
        .to = "TV",
        .title = "Hi",
        .subs = "s.srt",
        .port = 8080,
        .discovery_secs = 1}},
      // The second argument is the target whatever it looks like; --to still has its value.
      {{"play", "--to", "Kitchen"}, {.command = Command::Play, .target = "--to", .to = "Kitchen"}},
      {{"play", "a", "--to", "Den", "--to", "Hall"}, {.command = Command::Play, .target = "a", .to = "Den"}},
      {{"play", "a", "--to", ""}, {.command = Command::Play, .target = "a", .to = ""}},
      {{"play", "a", "--to", "TV", "--port", "70000"}, {.command = Command::Play, .target = "a", .to = "TV"}},
      {{"play", "a", "--to", "TV", "--port", "--port", "9001"}, {.command = Command::Play, .target = "a", .to = "TV"}},
      {{"play", "a", "--to", "TV", "--title"}, {.command = Command::Play, .target = "a", .to = "TV"}},
      {{"play", "a", "--to", "TV", "--subs"}, {.command = Command::Play, .target = "a", .to = "TV"}},
      // --transcode: auto without it or without its value; the first one counts.
      {{"play", "a", "--to", "TV", "--transcode", "never"},
       {.command = Command::Play, .target = "a", .to = "TV", .transcode = Transcode::Never}},
      {{"play", "a", "--to", "TV", "--transcode", "always", "--transcode", "never"},
       {.command = Command::Play, .target = "a", .to = "TV", .transcode = Transcode::Always}},
      {{"play", "a", "--to", "TV", "--transcode", "auto"}, {.command = Command::Play, .target = "a", .to = "TV"}},
      {{"play", "a", "--to", "TV", "--transcode"}, {.command = Command::Play, .target = "a", .to = "TV"}},
      {{"pause", "--to", "--secs", "5"},
       {.command = Command::Pause, .target = "--to", .to = "--secs", .discovery_secs = 5}},
      {{"resume", "--to", "TV"}, {.command = Command::Resume, .target = "--to", .to = "TV"}},
      {{"stop", "--to", "TV"}, {.command = Command::Stop, .target = "--to", .to = "TV"}},
      {{"status", "--to", "TV"}, {.command = Command::Status, .target = "--to", .to = "TV"}},
      // seek's position and the discovery window are two things.
      {{"seek", "90", "--to", "TV", "--secs", "1"},
       {.command = Command::Seek, .target = "90", .to = "TV", .discovery_secs = 1, .seek_to = 90}},
      {{"seek", "+7", "--to", "TV"}, {.command = Command::Seek, .target = "+7", .to = "TV", .seek_to = 7}},
      {{"seek", "0", "--to", "TV"}, {.command = Command::Seek, .target = "0", .to = "TV", .seek_to = 0}},
      // An unusable position is reported only once the screen is found, so it parses.
      {{"seek", "1.5", "--to", "TV"}, {.command = Command::Seek, .target = "1.5", .to = "TV"}},
      {{"seek", "-1", "--to", "TV"}, {.command = Command::Seek, .target = "-1", .to = "TV"}},
      {{"seek", "--to", "TV"}, {.command = Command::Seek, .target = "--to", .to = "TV"}},
  };
  // ASSERT_TRUE ends the test at the first list that fails to parse, because dereferencing an
  // empty result on the next line would be invalid.
  for (const auto& c : cases) {
    const auto got = parse_options(c.args);
    ASSERT_TRUE(got) << joined(c.args);
    // The message names the arguments because the case table has no description strings.
    EXPECT_EQ(*got, c.want) << joined(c.args);
  }
}

// Every list here makes parse_options return nothing. Command words must match exactly in case and
// length, and a leading option is not a command. resolve, device-at and play need a target, and
// play, pause, resume, stop, status and seek need a --to with a value. Unlike --port or --secs, a
// --transcode value that names no choice fails the whole parse, even when that value is the next
// option's name.
TEST(ParseOptions, UsageErrorsKnownBeforeAnyWork) {
  const Args cases[] = {
      {"Devices"},
      {"dev"},
      {"devicesx"},
      {""},
      {"help"},
      {"--help"},
      {"--json"},
      {"--port", "9000"},
      {"resolve"},
      {"device-at"},
      {"play"},
      {"play", "a"},
      {"play", "a", "--to"},
      {"play", "--to"},
      {"play", "a", "--To", "TV"},
      {"pause"},
      {"resume", "--secs", "5"},
      {"stop", "TV"},
      {"status", "--to"},
      {"seek", "5"},
      {"seek"},
      // A --transcode value that names no choice.
      {"play", "a", "--to", "TV", "--transcode", "Always"},
      {"play", "a", "--to", "TV", "--transcode", "yes"},
      {"play", "a", "--to", "TV", "--transcode", ""},
      {"play", "a", "--transcode", "--to", "TV"},
      // Asking for help, anywhere, even as another option's value.
      {"-h"},
      {"--help", "devices"},
      {"devices", "--help"},
      {"devices", "-h"},
      {"devices", "--secs", "1", "--help"},
      {"bridge", "-h"},
      {"play", "clip.mp4", "--to", "TV", "--help"},
      {"play", "-h", "--to", "TV"},
      {"pause", "--to", "-h"},
      {"resolve", "https://v.example/a", "--title", "--help"},
  };
  for (const auto& args : cases) EXPECT_FALSE(parse_options(args)) << joined(args);
}

TEST(ParseOptions, EveryCommandWordNamesItsCommand) {
  const struct {
    const char* word;
    Command command;
  } cases[] = {
      {"bridge", Command::Bridge},      {"devices", Command::Devices}, {"resolve", Command::Resolve},
      {"device-at", Command::DeviceAt}, {"play", Command::Play},       {"pause", Command::Pause},
      {"resume", Command::Resume},      {"stop", Command::Stop},       {"seek", Command::Seek},
      {"status", Command::Status},
  };
  for (const auto& c : cases) {
    // The arguments satisfy every command at once: a target for resolve and device-at, a
    // whole-number position for seek, and a --to for the screen commands. So each word must parse.
    const auto got = parse_options({c.word, "5", "--to", "TV"});
    ASSERT_TRUE(got) << c.word;
    EXPECT_EQ(got->command, c.command) << c.word;
    // The control commands answer "<word>: ok".
    EXPECT_EQ(command_word(c.command), c.word);
  }
}

// bridge_options fills in 51711 when no usable port was parsed, keeps an explicit 0 and accepts
// 65535, the top of the 16-bit range. A value that is out of range, negative, missing or replaced
// by another option leaves the default. serve_page mirrors the --page flag.
TEST(BridgeOptions, PortAndPage) {
  const struct {
    Args args;
    uint16_t port;
    bool page;
  } cases[] = {
      {{}, 51711, false},
      {{"bridge", "--port", "+8080"}, 8080, false},
      {{"bridge", "--port", "0"}, 0, false},
      {{"bridge", "--port", "65535"}, 65535, false},
      {{"bridge", "--port", "70000"}, 51711, false},
      {{"bridge", "--port", "-1"}, 51711, false},
      {{"bridge", "--port"}, 51711, false},
      {{"bridge", "--port", "9000", "--port", "9001"}, 9000, false},
      {{"bridge", "--port", "--port", "9001"}, 51711, false},
      {{"bridge", "--page"}, 51711, true},
      // --page is looked for anywhere, even where it stands as --port's value.
      {{"bridge", "--port", "--page"}, 51711, true},
      {{"bridge", "--page", "--port", "9000"}, 9000, true},
  };
  for (const auto& c : cases) {
    const auto options = parse_options(c.args);
    ASSERT_TRUE(options) << joined(c.args);
    const BridgeOptions b = bridge_options(*options);
    EXPECT_EQ(b.port, c.port) << joined(c.args);
    EXPECT_EQ(b.serve_page, c.page) << joined(c.args);
  }
}

}  // namespace
}  // namespace kc
