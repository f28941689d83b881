#include <exception>

#include "bridge/bridge.hpp"
#include "cli/cli.hpp"
#include "cli/options.hpp"
#include "cli/output.hpp"
#include "cli/playback.hpp"
#include "cli/progress.hpp"
#include "discover/description.hpp"
#include "discover/discover.hpp"
#include "platform/console.hpp"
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

Task<int> dispatch(const std::vector<std::string>& args) {
  const auto options = parse_options(args);
  if (!options) co_return usage();
  const Options& o = *options;

  switch (o.command) {
    case Command::Devices: print_device_list(co_await discover_with_progress(o.discovery_secs), o.json); co_return 0;
    case Command::Resolve: {
      auto r = co_await resolve_link(o.target);
      if (!r) co_return fail(r.error());
      print_resolved(*r, o.json);
      co_return 0;
    }
    case Command::DeviceAt: {
      HttpClient client;
      auto d = co_await device_from_description(client, o.target);
      if (!d) co_return fail(d.error());
      print_device_json(*d);
      co_return 0;
    }
    case Command::Bridge: {
      auto s = co_await run_bridge(bridge_options(o));
      co_return s ? 0 : fail(s.error());
    }
    case Command::Play: {
      auto s = co_await run_play(o);
      co_return s ? 0 : fail(s.error());
    }
    case Command::Pause:
    case Command::Resume:
    case Command::Stop:
    case Command::Seek:
    case Command::Status: {
      auto s = co_await run_control(o);
      co_return s ? 0 : fail(s.error());
    }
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
