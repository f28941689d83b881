/*
 * Holds the screen actions that the command line and the bridge share, each written against a
 * ScreenNetwork so that tests can swap in fakes for the network calls. control_screen opens the
 * screen and hands a control word to perform, which maps it onto one Screen method. A play runs
 * read_local_inputs first, on the blocking pool, to learn whether the target is a file and to load
 * a given subtitle file. play_on_screen then resolves a link, or checks the screen and plans and
 * shares a file, and only after that opens the screen and plays.
 */
#include "screen/actions.hpp"

#include <utility>

#include "discover/discover.hpp"
#include "platform/files.hpp"
#include "text/text.hpp"
#include "screen/file_plan.hpp"

namespace kc {

// Each word maps to one ScreenAction, and action_word maps it back, so a word survives the round
// trip.
std::optional<ScreenAction> parse_action(std::string_view word) {
  if (word == "pause") return ScreenAction::Pause;
  if (word == "resume") return ScreenAction::Resume;
  if (word == "stop") return ScreenAction::Stop;
  if (word == "seek") return ScreenAction::Seek;
  if (word == "status") return ScreenAction::Status;
  return std::nullopt;
}

std::string_view action_word(ScreenAction action) {
  switch (action) {
    case ScreenAction::Pause: return "pause";
    case ScreenAction::Resume: return "resume";
    case ScreenAction::Stop: return "stop";
    case ScreenAction::Seek: return "seek";
    case ScreenAction::Status: return "status";
  }
  // Reached only for a value outside the five named ones, since every enumerator returns inside
  // the switch.
  return "";
}

// Each member wraps the free function of the same job, so callers can hold real and fake networks
// alike.
ScreenNetwork real_screen_network() {
  ScreenNetwork n;
  n.discover = [](uint64_t secs) { return discover(secs); };
  n.resolve = [](std::string link) { return resolve_link(std::move(link)); };
  // A captureless coroutine lambda, so the task it returns needs nothing from the lambda object
  // once called.
  n.open_screen = [](Device device) -> Task<Result<std::unique_ptr<Screen>, ScreenError>> {
    co_return co_await kc::open_screen(device);
  };
  return n;
}

namespace {

// Every action except Status brings back an empty ActionDone. Only Seek uses `secs`.
Task<Result<ActionDone, ScreenError>> perform(Screen& screen, ScreenAction action, uint64_t secs) {
  Status done;
  switch (action) {
    case ScreenAction::Pause: done = co_await screen.pause(); break;
    case ScreenAction::Resume: done = co_await screen.resume(); break;
    case ScreenAction::Stop: done = co_await screen.stop(); break;
    case ScreenAction::Seek: done = co_await screen.seek(secs); break;
    case ScreenAction::Status: {
      auto status = co_await screen.status();
      // status() already fails with a ScreenError, so its kind is kept; the other actions fail
      // with a plain Error, which is wrapped below as kind Failed.
      if (!status) co_return std::move(status).error();
      co_return ActionDone(std::move(*status));
    }
  }
  if (!done) co_return ScreenError(std::move(done).error());
  co_return ActionDone();
}

std::string file_title(const std::string& path) {
  std::string name = file_name_of(path);
  return is_valid_utf8(name) ? name : "Video";
}

}  // namespace

Task<Result<ActionDone, ScreenError>> control_screen(const ScreenNetwork& network, Device device,
                                                     std::optional<ScreenAction> action, uint64_t secs) {
  // Read before the device is moved into open_screen.
  const bool cast = device.kind == DeviceKind::Chromecast;
  auto opened = co_await network.open_screen(std::move(device));
  // A word that names no action is refused as such, whatever else the screen
  // lacks; only a Cast screen's failure to connect comes before it.
  if (!action && (opened || !cast)) co_return ScreenError(ScreenErrorKind::Unsupported);
  if (!opened) co_return std::move(opened).error();
  // An action is always present here: without one, the check above has returned, or, for a Cast
  // screen that failed to open, the return just before.
  co_return co_await perform(**opened, *action, secs);
}

Task<Result<LocalInputs>> read_local_inputs(std::string target, std::optional<std::string> subtitle_path) {
  // The strings are moved into the lambda so that it owns them while it runs off this coroutine's
  // thread.
  const auto look = [target = std::move(target), subtitle_path = std::move(subtitle_path)]() -> Result<LocalInputs> {
    LocalInputs inputs;
    if (subtitle_path) {
      auto loaded = load_subtitle_file(*subtitle_path);
      // A subtitle file that cannot be used fails the whole look before the target is examined.
      if (!loaded) return std::move(loaded).error();
      inputs.subtitles = std::move(*loaded);
    }
    inputs.target_is_file = is_regular_file(target);
    return inputs;
  };
  co_return co_await run_blocking(look);
}

Task<Result<Playing, ScreenError>> play_on_screen(const ScreenNetwork& network, Device device, PlayRequest request) {
  std::string url, mime, title;
  if (request.target_is_file) {
    mime = mime_for_url(request.target);
    title = file_title(request.target);
  } else {
    // Only a link is resolved, so its error comes before any look at the screen.
    auto resolved = co_await network.resolve(request.target);
    if (!resolved) co_return ScreenError(std::move(resolved).error());
    url = std::move(resolved->url);
    mime = std::move(resolved->mime);
    title = std::move(resolved->title);
  }
  // An empty title replaces the found one too, since only presence is checked.
  if (request.title) title = *request.title;

  Playing playing;
  bool converted = false;
  std::optional<double> duration;
  // A link with subtitles still needs a share, for the subtitles alone; its url stays the resolved
  // one.
  if (request.target_is_file || request.subtitles) {
    // A share is opened on the network only for a screen that will fetch it.
    if (auto drivable = check_drivable(device); !drivable) co_return std::move(drivable).error();
    ShareRequest wanted;
    if (request.target_is_file) {
      // Embedded subtitles are looked for only when none were given.
      auto plan = co_await plan_file(device, request.target, request.transcode, !request.subtitles);
      if (!plan) co_return std::move(plan).error();
      playing.ffmpeg_missing = plan->ffmpeg_missing;
      if (plan->converted) {
        converted = true;
        mime = plan->converted->decision.mime;
        playing.conversion = plan->converted;
        // A duration of zero or less is left unset rather than told to the screen.
        if (plan->converted->media.duration > 0) duration = plan->converted->media.duration;
      }
      if (!request.subtitles) request.subtitles = std::move(plan->subtitles);
      wanted.path = request.target;
      wanted.converted = std::move(plan->converted);
      wanted.conversion_failed = std::move(request.conversion_failed);
    }
    wanted.subtitles = std::move(request.subtitles);
    // Copied from the device before the move into open_screen below.
    wanted.screen = ScreenEndpoint{device.host, device.port};
    wanted.port = request.share_port;
    auto shared = co_await share(std::move(wanted));
    if (!shared) co_return ScreenError(std::move(shared).error());
    playing.share.emplace(std::move(*shared));
    // Only a file's media address comes from the share; a link keeps its resolved address.
    if (request.target_is_file) url = playing.share->url;
  }

  // The title is copied, not moved, because it is returned in Playing after the play.
  Media media{std::move(url), std::move(mime), title, std::nullopt, converted, duration};
  const FileShare* share = playing.share ? &*playing.share : nullptr;
  if (share && !share->webvtt_url.empty()) {
    media.subtitles = MediaSubtitles{share->subtitle_name, share->webvtt_url, share->subrip_url};
  }
  auto opened = co_await network.open_screen(std::move(device));
  if (!opened) co_return std::move(opened).error();
  Screen& tv = **opened;
  // A share with an empty url leaves this empty, so the screen's own subtitle address is taken
  // next: WebVTT for Cast, SubRip for DLNA.
  if (share) playing.fetched_first = share->url;
  if (playing.fetched_first.empty() && media.subtitles) playing.fetched_first = tv.subtitles_fetched(*media.subtitles);
  if (auto played = co_await tv.play(std::move(media)); !played) co_return ScreenError(std::move(played).error());
  playing.title = std::move(title);
  co_return playing;
}

}  // namespace kc
