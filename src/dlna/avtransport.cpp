/*
 * Sends a renderer's AVTransport actions through soap_call: loading and playing a URL, pause,
 * resume, stop, seek, and reading position, state and current media. Most actions keep only
 * whether the call succeeded; the status and media reads pull tag text out of the reply.
 */
#include <utility>

#include "dlna/dlna.hpp"
#include "text/xml.hpp"

namespace kc {

namespace {

constexpr const char* PLAY_ARGUMENTS = "<Speed>1</Speed>";

// The reply body is dropped; only success or the call's error is passed on.
Task<Status> simple_action(Device device, std::string action, std::string arguments) {
  auto answer = co_await soap_call(std::move(device), std::move(action), std::move(arguments));
  if (!answer) co_return std::move(answer).error();
  co_return Ok{};
}

}  // namespace

// The metadata is built before media.url is moved out of media.
Task<Status> dlna_play(Device device, DlnaMedia media) {
  std::string metadata = didl_lite_metadata(media);
  co_return co_await dlna_play_uri(std::move(device), std::move(media.url), std::move(metadata));
}

Task<Status> dlna_play_uri(Device device, std::string url, std::string metadata) {
  // Renderers that have nothing loaded refuse Stop; that must not block Play.
  (void)co_await soap_call(device, "Stop", "");

  // Escaping both values puts the DIDL-Lite metadata in as text inside CurrentURIMetaData, not as
  // nested elements.
  std::string arguments = "<CurrentURI>" + xml_escape(url) + "</CurrentURI><CurrentURIMetaData>" +
                          xml_escape(metadata) + "</CurrentURIMetaData>";
  if (auto set = co_await soap_call(device, "SetAVTransportURI", std::move(arguments)); !set) {
    co_return std::move(set).error();
  }
  // Play goes out only after SetAVTransportURI succeeded and DLNA_PLAY_DELAY has passed.
  co_await sleep_for(DLNA_PLAY_DELAY);
  co_return co_await simple_action(device, "Play", PLAY_ARGUMENTS);
}

Task<Status> dlna_pause(Device device) { return simple_action(std::move(device), "Pause", ""); }

Task<Status> dlna_resume(Device device) { return simple_action(std::move(device), "Play", PLAY_ARGUMENTS); }

Task<Status> dlna_stop(Device device) { return simple_action(std::move(device), "Stop", ""); }

Task<Status> dlna_seek(Device device, uint64_t seconds) {
  return simple_action(std::move(device), "Seek",
                       "<Unit>REL_TIME</Unit><Target>" + format_clock_time(seconds) + "</Target>");
}

// The two calls run in turn, and either failing fails the whole status; a tag missing from a reply
// leaves that field at its default.
Task<Result<DlnaStatus>> dlna_status(Device device) {
  auto position = co_await soap_call(device, "GetPositionInfo", "");
  if (!position) co_return std::move(position).error();
  auto transport = co_await soap_call(device, "GetTransportInfo", "");
  if (!transport) co_return std::move(transport).error();

  DlnaStatus status;
  if (auto rel = xml_tag_text(*position, "RelTime")) status.position = parse_clock_time(*rel);
  if (auto dur = xml_tag_text(*position, "TrackDuration")) status.duration = parse_clock_time(*dur);
  if (auto state = xml_tag_text(*transport, "CurrentTransportState")) status.state = std::move(*state);
  co_return status;
}

Task<Result<DlnaCurrentMedia>> dlna_current_media(Device device) {
  auto info = co_await soap_call(device, "GetMediaInfo", "");
  if (!info) co_return std::move(info).error();
  DlnaCurrentMedia current;
  // xml_unescape undoes escaping like the one dlna_play_uri applied when it set the URI and
  // metadata.
  if (auto url = xml_tag_text(*info, "CurrentURI")) current.url = xml_unescape(*url);
  if (auto metadata = xml_tag_text(*info, "CurrentURIMetaData")) current.metadata = xml_unescape(*metadata);
  co_return current;
}

}  // namespace kc
