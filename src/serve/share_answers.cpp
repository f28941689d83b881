/*
 * Builds the share's routes and answers as plain values. files_to_share places the media file and
 * subtitles under the token, and share_routes orders those routes for lookup. text_answer and
 * media_answer turn a request into an Answer, and share_response turns the Answer into the
 * Response head that goes on the wire. DLNA headers are added only when the client asks for them.
 */
#include "serve/share_answers.hpp"

#include <array>

#include "text/text.hpp"

namespace kc {

namespace {

constexpr const char* CONTENT_FEATURES = "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000";

// Whitespace around the value is allowed, but "01" or "true" does not count as asking.
bool asks_with_one(const std::optional<std::string_view>& value) { return value && trim_ascii(*value) == "1"; }

ServedText served(std::string route, std::string content_type, std::string body, std::optional<int64_t> modified) {
  ServedText text;
  text.route = std::move(route);
  text.content_type = std::move(content_type);
  // The size is taken before body is moved into the text.
  text.facts.size = body.size();
  text.facts.modified = modified;
  text.body = std::move(body);
  return text;
}

}  // namespace

Headers dlna_media_headers(const DlnaAsks& asks, std::string_view caption_url) {
  return dlna_media_headers(asks, caption_url, CONTENT_FEATURES);
}

// The transfer mode is compared without regard to case and echoed in the spelling from MODES; "
// streaming " yields "Streaming". The modes differ from one another, so at most one of them
// matches.
Headers dlna_media_headers(const DlnaAsks& asks, std::string_view caption_url, std::string_view content_features) {
  static constexpr std::array<std::string_view, 3> MODES = {"Streaming", "Interactive", "Background"};
  Headers headers;
  if (asks_with_one(asks.content_features))
    headers.emplace_back("contentFeatures.dlna.org", std::string(content_features));
  if (asks.transfer_mode) {
    for (const auto mode : MODES) {
      if (iequals_ascii(trim_ascii(*asks.transfer_mode), mode)) {
        headers.emplace_back("transferMode.dlna.org", std::string(mode));
      }
    }
  }
  // CaptionInfo.sec is only sent when the share has a subtitle address.
  if (!caption_url.empty() && asks_with_one(asks.caption_info)) {
    headers.emplace_back("CaptionInfo.sec", std::string(caption_url));
  }
  return headers;
}

std::vector<ServedText> subtitle_texts(const SubtitleFile& file, std::string_view token) {
  // Under a folder of their own, so no media file name can meet them.
  std::string base = shared_name(file.name);
  // Drops the last extension unless the dot comes first: "film.en.srt" becomes "film.en", giving
  // "/TOKEN/subtitles/film.en.vtt" and ".srt"; ".srt" stays whole.
  if (const size_t dot = base.rfind('.'); dot != std::string::npos && dot > 0) base.resize(dot);
  std::string prefix = "/";
  prefix.append(token).append("/subtitles/").append(base);
  std::vector<ServedText> texts;
  texts.push_back(served(prefix + ".vtt", "text/vtt", file.webvtt, file.modified));
  // Only the WebVTT text gets the cross-origin header.
  texts.back().headers.emplace_back("Access-Control-Allow-Origin", "*");
  texts.push_back(served(prefix + ".srt", "text/srt", file.subrip, file.modified));
  return texts;
}

SharedFiles files_to_share(const std::optional<std::string>& path, const std::optional<SubtitleFile>& subtitles,
                           std::string_view token) {
  SharedFiles files;
  if (path) {
    files.path = *path;
    // Appended piece by piece: GCC 12 warns falsely (stringop-overflow) about
    // the same route built with operator+.
    const std::string name = shared_name(*path);
    // Room for the two slashes, the token and the name.
    files.route.reserve(token.size() + name.size() + 2);
    files.route += '/';
    files.route += token;
    files.route += '/';
    files.route += name;
    files.content_type = std::string(content_type_for(*path));
  }
  if (subtitles) files.texts = subtitle_texts(*subtitles, token);
  return files;
}

std::vector<ShareRoute> share_routes(const SharedFiles& files) {
  std::vector<ShareRoute> routes;
  // Walks the texts backwards, so with both subtitles the table is the .srt route, then the .vtt
  // route, then the media route (present only when a path was shared).
  for (auto t = files.texts.rbegin(); t != files.texts.rend(); ++t) routes.push_back({t->route, &*t});
  if (!files.route.empty()) routes.push_back({files.route, nullptr});
  return routes;
}

Answer text_answer(const RequestFacts& request, const ServedText& text) {
  // answer_for chooses the status and any range from the text's facts. A chosen part is copied
  // from memory, first to last inclusive, so part 0..99 copies 100 bytes. The part is then cleared
  // because its bytes are already in the body.
  Answer a = answer_for(request, text.facts, text.content_type);
  a.headers.insert(a.headers.end(), text.headers.begin(), text.headers.end());
  if (a.part) {
    a.body.append(text.body, a.part->first, a.part->last - a.part->first + 1);
    a.part.reset();
  }
  return a;
}

Answer media_answer(const RequestFacts& request, const DlnaAsks& asks, OpenFailure failure, const FileFacts& file,
                    const SharedFiles& files) {
  if (failure == OpenFailure::Missing) return not_found();
  if (failure != OpenFailure::None) {
    Answer a;
    a.status = 500;
    return a;
  }
  Answer a = answer_for(request, file, files.content_type);
  // DLNA headers go only on answers that carry the media, not on 304, 416 and the like.
  if (a.status == 200 || a.status == 206) {
    for (auto& h : dlna_media_headers(asks, files.caption_url)) a.headers.push_back(std::move(h));
  }
  return a;
}

bool answer_has_body(const Answer& a) { return !a.head_only && a.status != 304; }

Response share_response(const Answer& a, int64_t now) {
  Response r;
  r.status = a.status;
  r.headers = a.headers;
  // Content-Length comes from a.content_length, not from the short body, because the body may be
  // followed by a part of the file.
  if (a.send_content_length) r.headers.emplace_back("Content-Length", std::to_string(a.content_length));
  r.headers.emplace_back("Date", format_http_date(now));
  if (answer_has_body(a)) r.body = a.body;
  return r;
}

// Declares an empty body explicitly, because the connection closes after it.
Response bad_request_response() { return Response{400, {{"Content-Length", "0"}}, {}}; }

// Only a client opening with the HTTP/2 preface is left unanswered; every other unreadable request
// gets the 400.
bool refuses_unreadable(std::string_view received) { return !received.starts_with("PRI * HTTP/2.0"); }

}  // namespace kc
