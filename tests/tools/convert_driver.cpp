// The conversion pieces, driven by the black-box tests:
//   tool_convert_driver probe FILE                  the probe record as JSON, or "unknown"
//   tool_convert_driver decide FILE SCREEN          the decision as JSON
//   tool_convert_driver convert FILE SCREEN START   the converted stream on standard output
// SCREEN is "cast:MODEL" (MODEL may be empty) or the description address of a
// DLNA renderer, whose Sink list is asked for.
#include <iostream>
#include <string>
#include <vector>

#include "convert/conversion.hpp"
#include "convert/decide.hpp"
#include "convert/probe.hpp"
#include "convert/sink_list.hpp"
#include "cli/output.hpp"
#include "discover/description.hpp"
#include "dlna/dlna.hpp"
#include "platform/console.hpp"
#include "text/json.hpp"

namespace {

// Status 2 marks bad usage, apart from 1 for failures and 3 for a file that needs no conversion.
int usage() {
  std::cerr << "usage: tool_convert_driver probe FILE | decide FILE SCREEN | convert FILE SCREEN START\n";
  return 2;
}

kc::OrderedJson media_json(const kc::MediaInfo& m) {
  kc::OrderedJson j;
  j["container"] = m.container;
  j["video_codec"] = m.video_codec;
  j["video_profile"] = m.video_profile;
  j["video_level"] = m.video_level;
  j["bit_depth"] = m.bit_depth;
  j["width"] = m.width;
  j["height"] = m.height;
  j["audio_codec"] = m.audio_codec;
  j["channels"] = m.channels;
  j["duration"] = m.duration;
  // The subtitles key is always present, as an empty array when the file has none.
  j["subtitles"] = kc::OrderedJson::array();
  for (const auto& s : m.subtitles)
    j["subtitles"].push_back({{"index", s.index}, {"codec", s.codec}, {"language", s.language}});
  return j;
}

// "?" is returned only for a value outside the four listed.
const char* mode_text(kc::ConvertMode mode) {
  switch (mode) {
    case kc::ConvertMode::None: return "none";
    case kc::ConvertMode::Repackage: return "repackage";
    case kc::ConvertMode::Sound: return "sound";
    case kc::ConvertMode::All: return "all";
  }
  return "?";
}

kc::Task<kc::Result<kc::Decision>> decide_for(const kc::MediaInfo& media, const std::string& screen) {
  // The text after "cast:", possibly empty, is the model. No network is used in this case.
  if (screen.starts_with("cast:")) co_return kc::decide_for_cast(media, screen.substr(5));
  const kc::HttpClient client;
  auto device = co_await kc::device_from_description(client, screen);
  // A description that cannot be fetched or read ends the decision with its error.
  if (!device) co_return std::move(device).error();
  // As play asks it: no list (or no answer) trusts everything.
  kc::SinkList sink;
  // The sink list stays empty when the renderer has no connection manager or its protocol info
  // call fails.
  if (device->connection_manager_url) {
    if (auto text = co_await kc::dlna_sink_protocol_info(*device)) sink = kc::parse_sink_list(*text);
  }
  co_return kc::decide(media, *device, sink);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Every action needs an action and a file, and the file is probed before the action is looked
  // at.
  if (args.size() < 2) return usage();
  const std::string& action = args[0];
  const std::string& file = args[1];
  return kc::run_main([&]() -> kc::Task<int> {
    auto probed = co_await kc::probe_media(file);
    if (!probed) {
      std::cerr << "Error: " << probed.error().render() << "\n";
      co_return 1;
    }
    if (action == "probe") {
      // A file the probe does not recognise is not an error here: it prints "unknown" and exits 0.
      std::cout << (*probed ? kc::to_pretty(media_json(**probed)) : "unknown") << "\n";
      co_return 0;
    }
    // Decide and convert need both a screen and a recognised file.
    if (args.size() < 3 || !*probed) co_return usage();
    const kc::MediaInfo& media = **probed;
    auto decision = co_await decide_for(media, args[2]);
    if (!decision) {
      std::cerr << "Error: " << decision.error().render() << "\n";
      co_return 1;
    }
    if (action == "decide") {
      kc::OrderedJson j;
      j["mode"] = mode_text(decision->mode);
      j["container"] = decision->container == kc::OutputContainer::MpegTs ? "mpegts" : "mp4";
      j["mime"] = decision->mime;
      j["line"] = kc::conversion_line(*decision, media.audio_codec);
      j["max_height"] = decision->max_height;
      std::cout << kc::to_pretty(j) << "\n";
      co_return 0;
    }
    if (action != "convert" || args.size() < 4) co_return usage();
    // Status 3 reports that the decision leaves the file unchanged, so nothing is streamed.
    if (decision->mode == kc::ConvertMode::None) {
      std::cerr << "unchanged\n";
      co_return 3;
    }
    // START is read with std::stod, which throws on text that is not a number.
    auto conversion = co_await kc::Conversion::start(file, media, *decision, std::stod(args[3]));
    if (!conversion) {
      std::cerr << "Error: " << conversion.error().render() << "\n";
      co_return 1;
    }
    std::cerr << kc::conversion_line(*decision, media.audio_codec) << "\n";
    for (;;) {
      // Pieces are requested 65536 bytes (64 << 10) at a time.
      auto piece = co_await conversion->next_piece(size_t{64} << 10);
      if (!piece) {
        std::cerr << "Error: " << piece.error().render() << "\n";
        co_return 1;
      }
      // An empty piece marks the end of the stream and a clean exit.
      if (piece->empty()) co_return 0;
      // A failed write to standard output stops the loop with status 1.
      if (!kc::write_stdout(*piece)) co_return 1;
    }
  });
}
