#include "screen/file_plan.hpp"

#include "convert/conversion.hpp"
#include "convert/embedded_subtitles.hpp"
#include "convert/probe.hpp"
#include "convert/sink_list.hpp"
#include "dlna/dlna.hpp"
#include "platform/files.hpp"

namespace kc {

namespace {

ScreenError needs_ffmpeg() { return ScreenError(ScreenErrorKind::NeedsFfmpeg); }

// What a renderer plays, from its ConnectionManager. A renderer without one,
// or one that refuses or does not answer, is trusted with everything: it is
// sent the file as it is, as before.
Task<SinkList> sink_list_of(Device renderer) {
  if (renderer.kind != DeviceKind::Dlna || !renderer.connection_manager_url) co_return SinkList{};
  auto text = co_await dlna_sink_protocol_info(std::move(renderer));
  if (!text) co_return SinkList{};
  co_return parse_sink_list(*text);
}

// The subtitles inside the file, in the user's language when it has them.
Task<std::optional<SubtitleFile>> embedded_subtitles_of(std::string path, MediaInfo media) {
  const auto stream = pick_subtitles(media, user_language());
  if (!stream) co_return std::nullopt;
  const auto text = co_await extract_subtitles(path, stream->index);
  if (!text) co_return std::nullopt;
  const auto parsed = parse_subtitles(*text);
  if (!parsed) co_return std::nullopt;
  SubtitleFile file;
  file.name = stream->language.empty() ? file_name_of(path) : stream->language;
  file.webvtt = subtitles_as_webvtt(*parsed);
  file.subrip = subtitles_as_subrip(*parsed);
  co_return file;
}

}  // namespace

Task<Result<FilePlan, ScreenError>> plan_file(Device screen, std::string path, Transcode transcode,
                                              bool embedded_subtitles) {
  FilePlan plan;
  if (transcode == Transcode::Never) co_return plan;
  const bool always = transcode == Transcode::Always;

  auto probed = co_await probe_media(path);
  if (!probed) {
    if (always) co_return needs_ffmpeg();
    plan.ffmpeg_missing = true;
    co_return plan;
  }
  if (!*probed) {
    // Not media ffprobe knows: sent as it is, as without conversion.
    if (always) co_return ScreenError(Error(path + " cannot be converted: ffprobe cannot read it"));
    co_return plan;
  }
  const MediaInfo& media = **probed;

  // An if, not ?: (THREADS.md).
  SinkList sink;
  if (screen.kind == DeviceKind::Dlna) sink = co_await sink_list_of(screen);
  const Decision decision = decide(media, screen, sink, transcode);
  if (decision.mode != ConvertMode::None) {
    const bool runs = co_await ffmpeg_runs();
    if (!runs) {
      if (always) co_return needs_ffmpeg();
      plan.ffmpeg_missing = true;
      co_return plan;
    }
    plan.converted = ConvertedSource{media, decision};
  }
  if (embedded_subtitles) plan.subtitles = co_await embedded_subtitles_of(path, media);
  co_return plan;
}

}  // namespace kc
