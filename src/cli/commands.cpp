/*
 * Turns the parsed command line into one command's run and its exit status. A usage error prints
 * the usage line and gives 2, a failure prints "Error: " with the rendered error and gives 1, and
 * success gives 0. cli_main runs the command on the runtime and then flushes standard output.
 */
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

int finish(const Status& s) { return s ? 0 : fail(s.error()); }

Task<int> dispatch(std::vector<std::string> args) {
  const auto options = parse_options(args);
  if (!options) co_return usage();
  const Options& o = *options;

  switch (o.command) {
    case Command::Devices:
      co_return finish(print_device_list(co_await discover_with_progress(o.discovery_secs), o.json));
    case Command::Resolve: {
      auto r = co_await resolve_link(o.target);
      if (!r) co_return fail(r.error());
      co_return finish(print_resolved(*r, o.json));
    }
    case Command::DeviceAt: {
      HttpClient client;
      auto d = co_await device_from_description(client, o.target);
      if (!d) co_return fail(d.error());
      co_return finish(print_device_json(*d));
    }
    case Command::Bridge: co_return finish(co_await run_bridge(bridge_options(o)));
    case Command::Play: co_return finish(co_await run_play(o));
    case Command::Pause:
    case Command::Resume:
    case Command::Stop:
    case Command::Seek:
    case Command::Status: {
      // The control commands can still fail with a usage error after discovery, so their failure
      // says which kind it is.
      auto s = co_await run_control(o);
      if (s) co_return 0;
      if (s.error().usage) co_return usage();
      co_return fail(s.error().error);
    }
  }
  // Reached only by a Command value outside the enumerators.
  co_return usage();
}

}  // namespace

Task<int> run_command(std::vector<std::string> args) { co_return co_await dispatch(std::move(args)); }

int cli_main(std::vector<std::string> args) {
  const int status = run_main([args = std::move(args)]() mutable { return run_command(std::move(args)); });
  // A failed command's status is returned as it is; only success waits for the flush, and a failed
  // flush turns it into 1.
  if (status != 0) return status;
  // What a command printed is only delivered once the stream has taken it.
  if (auto flushed = finish_stdout(); !flushed) return fail(flushed.error());
  return 0;
}

}  // namespace kc
