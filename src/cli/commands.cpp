#include <exception>

#include "bridge/bridge.hpp"
#include "cli/cli.hpp"
#include "cli/output.hpp"
#include "cli/playback.hpp"
#include "cli/progress.hpp"
#include "discover/description.hpp"
#include "discover/discover.hpp"
#include "platform/args.hpp"
#include "platform/console.hpp"
#include "platform/text.hpp"
#include "resolve/resolve.hpp"

namespace kc {

namespace {

int usage() {
  write_err(USAGE_LINE);
  return 2;
}

int fail(const Error& e) {
  write_err("Error: " + e.render() + "\n");
  return 1;
}

bool is_control(const std::string& c) {
  return c == "pause" || c == "resume" || c == "stop" || c == "seek" || c == "status";
}

Task<int> dispatch(const std::vector<std::string>& args) {
  const std::string command = args.empty() ? "bridge" : args[0];
  bool json = false;
  for (const auto& a : args) json = json || a == "--json";
  uint64_t secs = DEFAULT_DISCOVERY_SECS;
  if (auto text = option_value(args, "--secs"))
    if (auto v = parse_whole_u64(*text)) secs = *v;
  const bool has_to = option_value(args, "--to").has_value();

  if (command == "devices") {
    print_device_list(co_await discover_with_progress(secs), json);
    co_return 0;
  }
  if (command == "resolve") {
    if (args.size() < 2) co_return usage();
    auto r = co_await resolve_link(args[1]);
    if (!r) co_return fail(r.error());
    print_resolved(*r, json);
    co_return 0;
  }
  if (command == "device-at") {
    if (args.size() < 2) co_return usage();
    HttpClient client;
    auto d = co_await device_from_description(client, args[1]);
    if (!d) co_return fail(d.error());
    print_device_json(*d);
    co_return 0;
  }
  if (command == "bridge") {
    auto s = co_await run_bridge(args);
    co_return s ? 0 : fail(s.error());
  }
  if (command == "play") {
    if (args.size() < 2 || !has_to) co_return usage();
    auto s = co_await run_play(args, secs);
    co_return s ? 0 : fail(s.error());
  }
  if (is_control(command)) {
    if (!has_to) co_return usage();
    auto s = co_await run_control(args, command, secs);
    co_return s ? 0 : fail(s.error());
  }
  co_return usage();
}

}  // namespace

Task<int> run_command(std::vector<std::string> args) {
  try {
    co_return co_await dispatch(args);
  } catch (const UsageError&) {
    co_return usage();
  } catch (const OutputError& e) {
    co_return fail(e.error);
  }
}

int cli_main(std::vector<std::string> args) {
  const int status = run_main([args = std::move(args)]() mutable { return run_command(std::move(args)); });
  if (status != 0) return status;
  // What a command printed is only delivered once the stream has taken it.
  if (auto flushed = finish_stdout(); !flushed) return fail(flushed.error());
  return 0;
}

}  // namespace kc
