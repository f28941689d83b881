// What ffprobe prints and what a renderer lists come from outside: both
// readers take any text, and what they read goes through the decisions and
// ffmpeg's command line without fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "convert/decide.hpp"
#include "convert/embedded_subtitles.hpp"
#include "convert/ffmpeg_args.hpp"
#include "convert/media_info.hpp"
#include "convert/sink_list.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // One input feeds both readers: before the first form feed the probe
  // answer, after it the Sink list.
  const size_t split = text.find('\f');
  const std::string_view probe = text.substr(0, split);
  const std::string_view sink_text = split == std::string_view::npos ? text : text.substr(split + 1);

  const kc::SinkList sink = kc::parse_sink_list(sink_text);
  if (!sink.trusts_everything && sink.entries.empty()) std::abort();
  for (const auto& e : sink.entries)
    if (e.mime.empty()) std::abort();

  const auto media = kc::parse_probe_json(probe);
  if (!media) return 0;
  if (media->width < 0 || media->height < 0 || media->channels < 0 || !(media->duration >= 0)) std::abort();
  for (const std::string_view model : {"", "Chromecast Ultra", "Google TV Streamer"}) {
    const kc::Decision d = kc::decide_for_cast(*media, model);
    if (d.mode != kc::ConvertMode::None) (void)kc::ffmpeg_arguments("/a", *media, d, 1.5);
  }
  const kc::Decision d = kc::decide_for_dlna(*media, sink);
  if (d.mode != kc::ConvertMode::None) (void)kc::ffmpeg_arguments("/a", *media, d, 0);
  (void)kc::pick_subtitles(*media, "fr_FR.UTF-8");
  return 0;
}
