/*
 * Runs the play and control commands. Each finds its screen with a discovery that draws progress
 * on standard error, hands the work to the screen layer, and turns its ScreenErrorKind failures
 * into messages in the command line's words. run_play prints what it shares and converts when the
 * file is served from this machine. It may start a detached firewall hint, then waits on the
 * share. run_control prints a returned status, if any, and then "<word>: ok".
 */
#include "cli/playback.hpp"

#include <boost/asio/detached.hpp>
#include <chrono>
#include <optional>

#include "cli/advice.hpp"
#include "cli/cli.hpp"
#include "cli/output.hpp"
#include "cli/progress.hpp"
#include "platform/terminal.hpp"
#include "screen/actions.hpp"
#include "screen/select.hpp"

namespace kc {

namespace {

// The screens as the command line reaches them: discovery shows its progress.
ScreenNetwork cli_network() {
  ScreenNetwork n = real_screen_network();
  // Only discovery is replaced; every other member stays as real_screen_network made it, so play
  // and control reach screens the same way apart from the progress line.
  n.discover = [](uint64_t secs) { return discover_with_progress(secs); };
  return n;
}

// How long a screen may take to fetch before we suspect a firewall or a VPN.
constexpr std::chrono::seconds FETCH_HINT_AFTER{20};

// Says once, after a while, that the screen has not fetched `address`: the
// usual cause is a firewall or a VPN on this machine.
void hint_if_never_fetched(const FileShare& share, std::string address) {
  // The coroutine is detached and runs after this function has returned, so it keeps its own
  // copies of share and address rather than references.
  auto hint = [share, address = std::move(address)]() -> Task<void> {
    co_await sleep_for(FETCH_HINT_AFTER);
    if (share.fetched()) co_return;
    write_err("The screen has not fetched " + address +
              " yet. If it never does, a firewall or a VPN on this machine may be blocking it: " +
              firewall_advice(share.port) + ", or leave the VPN.\n");
  };
  // Nothing waits for or cancels the hint; it runs on io() alongside share->wait() and prints only
  // if fetched() is still false after FETCH_HINT_AFTER.
  asio::co_spawn(io(), std::move(hint), asio::detached);
}

}  // namespace

Task<Status> run_play(Options options) {
  const ScreenNetwork network = cli_network();
  // A bad subtitle file is reported before any screen hears from us.
  auto local = co_await read_local_inputs(options.target, options.subs);
  if (!local) co_return local.error();

  auto screen = co_await find_device(options.to, options.discovery_secs, network.discover);
  if (!screen) co_return screen.error();
  // Copied before *screen is moved into play_on_screen, so the error messages below can still name
  // the screen.
  const std::string name = screen->name;

  PlayRequest request;
  request.target = options.target;
  request.target_is_file = local->target_is_file;
  request.title = options.title;
  request.subtitles = std::move(local->subtitles);
  if (options.port) request.share_port = *options.port;
  request.transcode = options.transcode;
  // A stopped conversion is printed to standard error here, not returned: the command's outcome
  // still comes from share->wait().
  request.conversion_failed = [](std::string line) {
    write_err("The conversion for the screen stopped: " + line + "\n");
  };
  auto playing = co_await play_on_screen(network, std::move(*screen), std::move(request));
  if (!playing) {
    switch (playing.error().kind) {
      case ScreenErrorKind::Airplay:
        co_return Error(name +
                        " is an AirPlay device; cast to it from the system picker "
                        "(Safari or the macOS menu bar) for now");
      case ScreenErrorKind::NeedsFfmpeg:
        co_return Error("converting needs ffmpeg and ffprobe, which are not installed; " + ffmpeg_install_advice());
      default: break;
    }
    // Every other kind passes the screen layer's own error on unchanged.
    co_return std::move(playing).error().error;
  }

  if (auto out = write_out("Playing \"" + playing->title + "\" on " + name + ".\n"); !out) co_return out;
  // Without a share nothing is served from here, so play returns right after the first line.
  if (auto& share = playing->share) {
    auto out =
        write_out("Sharing the file from this machine. Leave this running until it finishes (Ctrl-C to stop).\n");
    if (!out) co_return out;
    if (const auto& converted = playing->conversion) {
      const std::string line = conversion_line(converted->decision, converted->media.audio_codec);
      if (auto said = write_out(line + "\n"); !said) co_return said;
    }
    // Both notes on standard error are written only when it is a terminal, so piped or scripted
    // runs see just the standard output lines.
    if (playing->ffmpeg_missing && stderr_is_terminal()) {
      write_err(
          "ffmpeg is not installed, so the file goes to the screen as it is and may not play. "
          "To convert what a screen cannot play, " +
          ffmpeg_install_advice() + ".\n");
    }
    if (stderr_is_terminal()) hint_if_never_fetched(*share, playing->fetched_first);
    // A server that dies while the screen may still be reading is a failure.
    co_return co_await share->wait();
  }
  co_return Ok{};
}

Task<CommandStatus> run_control(Options options) {
  const ScreenNetwork network = cli_network();
  auto screen = co_await find_device(options.to, options.discovery_secs, network.discover);
  if (!screen) co_return CommandFailure(screen.error());
  const std::string name = screen->name;

  // Stays 0 for every command but Seek, which takes its position from options.
  uint64_t position = 0;
  if (options.command == Command::Seek) {
    if (!options.seek_to) co_return CommandFailure::usage_error();
    position = *options.seek_to;
  }

  const std::string_view word = command_word(options.command);
  // The command's word is turned back into an action, the same word that ends the "ok" line.
  auto done = co_await control_screen(network, std::move(*screen), parse_action(word), position);
  if (!done) {
    switch (done.error().kind) {
      case ScreenErrorKind::Airplay:
        co_return CommandFailure(Error(name + " is an AirPlay device; control it from the system picker"));
      case ScreenErrorKind::Unsupported: co_return CommandFailure(Error("status is DLNA-only for now"));
      case ScreenErrorKind::Failed:
      // Failed and NeedsFfmpeg pass the screen layer's own error through below.
      case ScreenErrorKind::NeedsFfmpeg: break;
    }
    co_return CommandFailure(std::move(done).error().error);
  }
  // done holds an optional status; only an action that reports one prints it, before the ok line.
  if (auto& status = *done) {
    if (auto out = print_status(*status); !out) co_return CommandFailure(std::move(out).error());
  }
  if (auto out = write_out(std::string(word) + ": ok\n"); !out) co_return CommandFailure(std::move(out).error());
  co_return Ok{};
}

}  // namespace kc
