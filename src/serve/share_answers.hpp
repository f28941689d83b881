#pragma once
// What the share adds to the answers for a file (file_answers.hpp): its routes,
// the headers DLNA TVs ask for, subtitle texts served from memory, and the
// answers as they go on the wire. Decided without any I/O.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/response.hpp"
#include "platform/files.hpp"
#include "serve/file_answers.hpp"
#include "serve/subtitles.hpp"

namespace kc {

// What a DLNA client asks for in its request headers.
struct DlnaAsks {
  std::optional<std::string_view> content_features;  // getcontentFeatures.dlna.org
  std::optional<std::string_view> transfer_mode;     // transferMode.dlna.org
  std::optional<std::string_view> caption_info;      // getCaptionInfo.sec
};

// The headers for a 200 or 206 answer with the media: its content features
// when asked with "1", the transfer mode echoed when it is Streaming,
// Interactive or Background, and the subtitle address (when there is one)
// when asked with "1". Nothing when nothing is asked.
Headers dlna_media_headers(const DlnaAsks& asks, std::string_view caption_url);
// The same with the content features of something else than a stored file.
Headers dlna_media_headers(const DlnaAsks& asks, std::string_view caption_url, std::string_view content_features);

// A text served from memory under a route of its own.
struct ServedText {
  std::string route;
  std::string content_type;
  std::string body;
  FileFacts facts;
  Headers headers;  // on every answer of the route
};

// The subtitles under the share's token: WebVTT for Cast receivers, which
// fetch it cross-origin, and SubRip for DLNA TVs. WebVTT first.
std::vector<ServedText> subtitle_texts(const SubtitleFile& file, std::string_view token);

struct ConvertedShare;

// What a share serves: a media file, subtitles, or both.
struct SharedFiles {
  std::string path;   // of the media file; empty when only subtitles are shared
  std::string route;  // of the media file; empty without one
  std::string content_type;
  std::vector<ServedText> texts;  // the subtitles, served from memory
  std::string caption_url;        // the SubRip address, for TVs that ask for it
  std::shared_ptr<std::atomic<bool>> fetched = std::make_shared<std::atomic<bool>>(false);
  // Set when the media file is served converted (converted_stream.hpp).
  std::shared_ptr<ConvertedShare> converted;
};

// The files under a share's token: the media file at "/TOKEN/NAME" (its name
// as `shared_name` gives it), the subtitles as `subtitle_texts` gives them.
// The caption address is left for the caller, who knows the share's origin.
SharedFiles files_to_share(const std::optional<std::string>& path, const std::optional<SubtitleFile>& subtitles,
                           std::string_view token);

// One route of a share: the path it takes, and what it serves there.
struct ShareRoute {
  std::string path;
  const ServedText* text = nullptr;  // a subtitle text; none: the media file

  // The target (origin-form or absolute-form, percent-encoded or not, any
  // query) names the path.
  bool takes(std::string_view target) const { return route_matches(target, path); }
};

// The share's route table, in the order the server tries it: the subtitle
// texts (of several on one path, the last first), then the media file.
std::vector<ShareRoute> share_routes(const SharedFiles& files);

// The answer with a subtitle text: as for a file, with the text's own
// headers, and the part asked for in the body.
Answer text_answer(const RequestFacts& request, const ServedText& text);

// The answer with the media file once it is open (`failure` None) or could
// not be opened: 404 when it is gone, 500 on any other failure, else as for
// a file, with the DLNA headers asked for on 200 and 206.
Answer media_answer(const RequestFacts& request, const DlnaAsks& asks, OpenFailure failure, const FileFacts& file,
                    const SharedFiles& files);

// Whether the answer's body (its short text, then any part) goes out: not for
// HEAD, nor with a 304.
bool answer_has_body(const Answer& a);

// The answer as the server sends it, up to the part of the file: the
// answer's headers, Content-Length when it has one, the Date `now` (seconds
// since 1970); the short body when it goes out.
Response share_response(const Answer& a, int64_t now);

// The refusal of a request that cannot be read as HTTP/1, sent before the
// connection closes.
Response bad_request_response();

// Whether a request the parser rejected, of which `received` arrived, gets
// the refusal: an HTTP/2 client's preface gets no answer at all.
bool refuses_unreadable(std::string_view received);

}  // namespace kc
