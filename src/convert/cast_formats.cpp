#include "convert/cast_formats.hpp"

#include <array>

#include "text/text.hpp"

namespace kc {

namespace {

// Sources: Google's "Supported Media for Google Cast" page of the Cast
// developer documentation (developers.google.com/cast/docs/media), its table
// of video codecs per model and its lists of containers and audio codecs, as
// read in 2026. AC-3, E-AC-3 and DTS are only passed through over HDMI to a
// receiver that decodes them, which the Default Media Receiver cannot count
// on: they are taken as not playable. H.264 is High profile at most (8-bit
// 4:2:0); HEVC is Main and Main 10; VP8 plays on every model.
constexpr CastModelFormats kEveryModel{"", 41, 0, false, 1920, 1080};
constexpr std::array kModels{
    CastModelFormats{"Chromecast", 41, 0, false, 1920, 1080},
    CastModelFormats{"Chromecast Ultra", 42, 51, true, 3840, 2160},
    CastModelFormats{"Chromecast with Google TV", 51, 51, true, 3840, 2160},
    CastModelFormats{"Chromecast HD", 42, 41, true, 1920, 1080},
    CastModelFormats{"Google TV Streamer", 51, 51, true, 3840, 2160},
};

constexpr std::array<std::string_view, 6> kContainers{"mp4", "webm", "mp3", "wav", "ogg", "mpegts"};

}  // namespace

const CastModelFormats& cast_formats_every_model() { return kEveryModel; }

const CastModelFormats& cast_formats_for_model(std::string_view model) {
  const std::string_view trimmed = trim_ascii(model);
  for (const auto& m : kModels)
    if (iequals_ascii(m.model, trimmed)) return m;
  return kEveryModel;
}

std::span<const std::string_view> cast_containers() { return kContainers; }

bool cast_plays_sound(std::string_view codec) {
  return codec == "aac" || codec == "mp3" || codec == "opus" || codec == "vorbis" || codec == "flac" ||
         codec.starts_with("pcm_");
}

}  // namespace kc
