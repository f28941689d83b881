#pragma once
// Whether a file plays on a screen as it is, and if not, what to convert.
// No I/O: the file's record and what the screen accepts come in.
#include <optional>
#include <string>
#include <string_view>

#include "convert/media_info.hpp"
#include "convert/sink_list.hpp"
#include "discover/device.hpp"

namespace kc {

enum class ConvertMode {
  None,       // served unchanged, as without conversion
  Repackage,  // both streams copied into a container the screen reads
  Sound,      // the video copied, the sound converted to AAC
  All,        // H.264 and AAC stereo
};

// What the user asks (--transcode): convert what the screen cannot play,
// convert whatever it is, or send every file as it is.
enum class Transcode { Auto, Always, Never };

enum class OutputContainer { FragmentedMp4, MpegTs };

struct Decision {
  ConvertMode mode = ConvertMode::None;
  OutputContainer container = OutputContainer::FragmentedMp4;
  std::string mime;  // of what is served when converted
  // The H.264 picture of a full conversion: at most this size (the aspect
  // kept) and this level times ten.
  int max_width = 1920;
  int max_height = 1080;
  int h264_level = 41;

  bool operator==(const Decision&) const = default;
};

// A Google Cast screen: the Default Media Receiver of its model. With
// `convert_all`, whatever the file holds is converted: H.264 and AAC, or
// AAC for sound alone.
Decision decide_for_cast(const MediaInfo& media, std::string_view model, bool convert_all = false);
// A DLNA renderer with its Sink list; `convert_all` as for Cast, into what
// the list accepts, else into MPEG-TS.
Decision decide_for_dlna(const MediaInfo& media, const SinkList& sink, bool convert_all = false);
// Either kind of screen; `sink` is a DLNA renderer's list (parse_sink_list).
// Other kinds, and Transcode::Never, get None.
Decision decide(const MediaInfo& media, const Device& screen, const SinkList& sink,
                Transcode transcode = Transcode::Auto);

}  // namespace kc
