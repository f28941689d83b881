#pragma once
// What the command line and the bridge ask of a screen, written once: the
// control words and what each does, and the play sequence (resolve the link
// or share the file, open the screen, play). The callers keep only their
// wording and their output.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "convert/decide.hpp"
#include "discover/device.hpp"
#include "base/error.hpp"
#include "platform/runtime.hpp"
#include "resolve/resolve.hpp"
#include "screen/screen.hpp"
#include "serve/share.hpp"
#include "serve/subtitles.hpp"

namespace kc {

enum class ScreenAction { Pause, Resume, Stop, Seek, Status };

// The action a word names, compared exactly: "pause", "resume", "stop",
// "seek" or "status". Nothing for any other word.
std::optional<ScreenAction> parse_action(std::string_view word);
std::string_view action_word(ScreenAction action);

// The network operations the actions call: the real ones, or fakes in tests.
struct ScreenNetwork {
  std::function<Task<std::vector<Device>>(uint64_t secs)> discover;
  std::function<Task<Result<Resolved>>(std::string link)> resolve;
  std::function<Task<Result<std::unique_ptr<Screen>, ScreenError>>(Device device)> open_screen;
};

// Discovery, the resolver and the screens as the product has them.
ScreenNetwork real_screen_network();

// What an action brings back: the screen's status for ScreenAction::Status.
using ActionDone = std::optional<ScreenStatus>;

// Opens the screen and performs `action` on it; `secs` is the seek position.
// Opening comes first, so a Cast screen is connected even for an action it
// cannot do; that, and no action at all (a word that names none), is
// Unsupported, for each caller to word.
Task<Result<ActionDone, ScreenError>> control_screen(const ScreenNetwork& network, Device device,
                                                     std::optional<ScreenAction> action, uint64_t secs);

// What the disk says about a play: looked at once, on the blocking pool.
struct LocalInputs {
  bool target_is_file = false;            // the target names a regular file (links followed)
  std::optional<SubtitleFile> subtitles;  // read and converted
};

// Whether `target` names a regular file, and the subtitle file read when one
// is given; the subtitle file's error when it cannot be used.
Task<Result<LocalInputs>> read_local_inputs(std::string target, std::optional<std::string> subtitle_path);

struct PlayRequest {
  std::string target;                        // a web link, or the path of a local file
  bool target_is_file = false;               // from read_local_inputs: the file is shared, not resolved
  std::optional<std::string> title;          // replaces the title found, also when empty
  std::optional<SubtitleFile> subtitles;     // shared alongside the media
  uint16_t share_port = DEFAULT_SHARE_PORT;  // 0: a port the system picks
  // For a file: convert what the screen cannot play (Auto), everything, or
  // nothing; see file_plan.hpp.
  Transcode transcode = Transcode::Auto;
  std::function<void(std::string)> conversion_failed;  // as the share's
};

struct Playing {
  std::string title;                          // what the screen was given
  std::optional<FileShare> share;             // serving the file or the subtitles, until the process ends
  std::string fetched_first;                  // the share's address the screen asks for first; empty without a share
  std::optional<ConvertedSource> conversion;  // what is converted for the screen, for the user to be told
  bool ffmpeg_missing = false;                // a file went out as it is, for want of ffmpeg
};

// Plays the request on `device`: a link is resolved (before the screen is
// looked at, so its error wins), a file titled by its name and typed by its
// ending. A screen that cannot be driven is refused before anything is shared
// or bound; then a file is planned for the screen (converted or not, its own
// subtitles when none are given), the share starts, the screen is opened and
// given the media.
Task<Result<Playing, ScreenError>> play_on_screen(const ScreenNetwork& network, Device device, PlayRequest request);

}  // namespace kc
