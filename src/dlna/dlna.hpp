#pragma once
// Driving a DLNA/UPnP media renderer through its AVTransport service: one SOAP
// exchange per action, DIDL-Lite metadata and the clock-time texts it uses.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "discover/device.hpp"
#include "base/error.hpp"
#include "platform/runtime.hpp"

namespace kc {

inline constexpr const char* AVTRANSPORT_URN = "urn:schemas-upnp-org:service:AVTransport:1";
inline constexpr const char* CONNECTION_MANAGER_URN = "urn:schemas-upnp-org:service:ConnectionManager:1";

// Total time limit of one SOAP exchange.
inline constexpr std::chrono::seconds DLNA_HTTP_TIMEOUT{8};

// Pause between SetAVTransportURI and Play; renderers need a moment to load.
inline constexpr std::chrono::milliseconds DLNA_PLAY_DELAY{400};

struct DlnaStatus {
  uint64_t position = 0;  // seconds played
  uint64_t duration = 0;  // seconds
  std::string state = "UNKNOWN";
};

// Whether the renderer can be sent actions at all: the error every action
// gives for a record without an AVTransport control address.
Status dlna_controllable(const Device& device);

// Posts one AVTransport action to the device's control address and returns
// the answer body. `arguments` is an already escaped XML fragment that
// follows the InstanceID element.
Task<Result<std::string>> soap_call(Device device, std::string action, std::string arguments);

// The SOAP envelope soap_call sends.
std::string soap_envelope(std::string_view action, std::string_view arguments);
// The envelope of an action of the service `urn` with its whole argument
// fragment.
std::string soap_service_envelope(std::string_view urn, std::string_view action, std::string_view arguments);

// What the renderer plays: the Sink list of its ConnectionManager service
// (GetProtocolInfo), unescaped; "" when the answer holds none. Fails as
// soap_call does, with "ConnectionManager" for "AVTransport".
Task<Result<std::string>> dlna_sink_protocol_info(Device device);

// What a renderer is given to play.
struct DlnaMedia {
  std::string url{}, mime{}, title{};
  std::optional<std::string> subtitle_url{};  // of SubRip subtitles for the media
  // Seconds, for a stream whose length the renderer cannot learn from it.
  std::optional<double> duration{};
  // Converted as it is served: seeking by time, no byte ranges.
  bool time_seek_only = false;
};

// Stop (refused by renderers with nothing loaded, so not waited on), then
// SetAVTransportURI with the media's DIDL-Lite, then Play.
Task<Status> dlna_play(Device device, DlnaMedia media);
// The same steps with an address and its DIDL-Lite as they are.
Task<Status> dlna_play_uri(Device device, std::string url, std::string metadata);
Task<Status> dlna_pause(Device device);
Task<Status> dlna_resume(Device device);
Task<Status> dlna_stop(Device device);
Task<Status> dlna_seek(Device device, uint64_t seconds);
Task<Result<DlnaStatus>> dlna_status(Device device);

// What the renderer was last given (GetMediaInfo): the address and its
// DIDL-Lite, unescaped; empty where it does not say.
struct DlnaCurrentMedia {
  std::string url;
  std::string metadata;
};
Task<Result<DlnaCurrentMedia>> dlna_current_media(Device device);

// DIDL-Lite item describing the media, unescaped as a whole. Subtitles go in
// as a second resource and in the caption element Samsung TVs read.
std::string didl_lite_metadata(const DlnaMedia& media);
std::string upnp_class_for(std::string_view mime);
std::string protocol_info_for(std::string_view mime, bool time_seek_only = false);
// Seconds as a resource's duration, "H:MM:SS.mmm".
std::string format_resource_duration(double seconds);

// Seconds as H:MM:SS with at least two digits per field ("00:01:15").
std::string format_clock_time(uint64_t seconds);
// "H:MM:SS[.fff]" (any number of fields) to whole seconds. Unreadable fields
// count as 0; the sum saturates at UINT64_MAX instead of wrapping.
uint64_t parse_clock_time(std::string_view text);

}  // namespace kc
