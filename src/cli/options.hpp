#pragma once
// The command line read once, before any work: the command and its typed options.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge.hpp"
#include "cli/cli.hpp"
#include "convert/decide.hpp"

namespace kc {

enum class Command { Bridge, Devices, Resolve, DeviceAt, Play, Pause, Resume, Stop, Seek, Status };

// The word that names the command on the command line ("device-at", "seek", ...).
std::string_view command_word(Command command);

// An option's value is the argument right after the FIRST argument equal to its
// name, whatever it looks like; a name given last has no value.
struct Options {
  Command command = Command::Bridge;
  // The positional argument: always the second argument, even one that begins
  // with "--". The link or file of play, the link of resolve, the description
  // address of device-at, the position of seek; empty when there is none.
  std::string target{};
  std::string to{};                                  // --to: play and the control commands always have one
  bool json = false;                                 // --json, anywhere, even as another option's value
  std::optional<std::string> title{};                // --title
  std::optional<std::string> subs{};                 // --subs: a subtitle file to share
  std::optional<uint16_t> port{};                    // --port, when a whole number within 16 bits
  Transcode transcode = Transcode::Auto;             // --transcode auto|always|never
  bool page = false;                                 // --page, anywhere
  uint64_t discovery_secs = DEFAULT_DISCOVERY_SECS;  // --secs, when a whole number
  // seek's position in whole seconds. None when missing or not a whole number:
  // a usage error, but one raised only once the screen has been found.
  std::optional<uint64_t> seek_to{};

  friend bool operator==(const Options&, const Options&) = default;
};

// The options ARGS (the process's arguments without the program name) give;
// nothing when they are a usage error that shows before any work: "--help" or
// "-h" anywhere, an unknown command word, an argument the command requires
// missing, or a --transcode value other than auto, always and never.
std::optional<Options> parse_options(const std::vector<std::string>& args);

// How the bridge starts: at --port (DEFAULT_BRIDGE_PORT without a usable one),
// serving the web page too with --page.
BridgeOptions bridge_options(const Options& options);

}  // namespace kc
