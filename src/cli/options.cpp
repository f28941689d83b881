/*
 * Reads the argument vector once into an Options value, and COMMAND_WORDS maps command words in
 * both directions. Flags are found anywhere by exact match. A valued option takes the argument
 * right after its first occurrence, so "play x --to --json" sets to to "--json" and also sets
 * json. Only requirements that the arguments alone can show are checked here.
 */
#include "cli/options.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "text/text.hpp"

namespace kc {

namespace {

constexpr std::array<std::pair<Command, std::string_view>, 10> COMMAND_WORDS{{
    {Command::Bridge, "bridge"},
    {Command::Devices, "devices"},
    {Command::Resolve, "resolve"},
    {Command::DeviceAt, "device-at"},
    {Command::Play, "play"},
    {Command::Pause, "pause"},
    {Command::Resume, "resume"},
    {Command::Stop, "stop"},
    {Command::Seek, "seek"},
    {Command::Status, "status"},
}};

std::optional<Command> command_named(std::string_view word) {
  for (const auto& [command, name] : COMMAND_WORDS)
    if (name == word) return command;
  return std::nullopt;
}

// The argument after the first one equal to NAME; none when NAME is absent or last.
std::optional<std::string> option_value(const std::vector<std::string>& args, std::string_view name) {
  const auto at = std::find(args.begin(), args.end(), name);
  if (at == args.end() || at + 1 == args.end()) return std::nullopt;
  return *(at + 1);
}

std::optional<Transcode> transcode_named(std::string_view word) {
  if (word == "auto") return Transcode::Auto;
  if (word == "always") return Transcode::Always;
  if (word == "never") return Transcode::Never;
  return std::nullopt;
}

bool needs_screen(Command c) {
  return c == Command::Play || c == Command::Pause || c == Command::Resume || c == Command::Stop ||
         c == Command::Seek || c == Command::Status;
}

}  // namespace

std::string_view command_word(Command command) {
  for (const auto& [c, name] : COMMAND_WORDS)
    if (c == command) return name;
  return {};
}

std::optional<Options> parse_options(const std::vector<std::string>& args) {
  // Whoever asks for help gets the usage line, wherever they ask, before any
  // command can reach the network.
  if (std::ranges::any_of(args, [](const std::string& a) { return a == "--help" || a == "-h"; })) return std::nullopt;
  // With no arguments at all, the command stays Bridge.
  Options o;
  if (!args.empty()) {
    const auto command = command_named(args[0]);
    if (!command) return std::nullopt;
    o.command = *command;
  }
  const bool has_target = args.size() >= 2;
  if (has_target) o.target = args[1];
  o.json = std::find(args.begin(), args.end(), "--json") != args.end();
  o.page = std::find(args.begin(), args.end(), "--page") != args.end();
  // An unreadable --secs keeps the default. An unreadable --port leaves port unset, and
  // bridge_options then keeps the bridge's own port.
  if (auto text = option_value(args, "--secs"))
    if (auto v = parse_whole_u64(*text)) o.discovery_secs = *v;
  if (auto text = option_value(args, "--port")) o.port = parse_whole_u16(*text);
  o.title = option_value(args, "--title");
  o.subs = option_value(args, "--subs");
  if (auto text = option_value(args, "--transcode")) {
    const auto transcode = transcode_named(*text);
    if (!transcode) return std::nullopt;
    o.transcode = *transcode;
  }
  auto to = option_value(args, "--to");
  // The position is parsed here but not checked. "seek --to tv" takes "--to" as the target, leaves
  // seek_to empty, and the error is raised only once the screen is found.
  if (o.command == Command::Seek && has_target) o.seek_to = parse_whole_u64(o.target);

  const bool target_required = o.command == Command::Play || o.command == Command::Resolve ||
                               o.command == Command::DeviceAt;
  // Other commands may omit --to, and theirs is then empty.
  if (target_required && !has_target) return std::nullopt;
  if (needs_screen(o.command) && !to) return std::nullopt;
  o.to = std::move(to).value_or("");
  return o;
}

BridgeOptions bridge_options(const Options& options) {
  BridgeOptions b;
  if (options.port) b.port = *options.port;
  b.serve_page = options.page;
  return b;
}

}  // namespace kc
