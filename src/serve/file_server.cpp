#include "serve/file_server.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <chrono>
#include <vector>

#include "http/server.hpp"
#include "serve/converted_stream.hpp"
#include "platform/files.hpp"
#include "platform/net.hpp"

namespace kc {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Where sendfile is not possible the file is read in blocks of 64 KiB.
constexpr size_t FILE_BLOCK = 64 * 1024;
// A request (head and any body) must arrive whole within this time, counted
// from the connection's start or the end of the previous answer; so it also
// ends an idle keep-alive connection. Sending has no limit: a screen that
// pauses playback stops reading for as long as it likes.
constexpr auto REQUEST_TIME_LIMIT = std::chrono::seconds(60);
// Out of descriptors: wait before trying to open again.
constexpr auto DESCRIPTOR_BACKOFF = std::chrono::milliseconds(50);

// Opens the media file on the blocking pool: it may sit on a slow disk or
// share. Out of descriptors, waits for one rather than fail the request: idle
// connections give theirs back within the request time limit.
Task<OpenedFile> open_when_possible(std::shared_ptr<const SharedFiles> files) {
  // Named first: it copies `files` (THREADS.md, a copying lambda in a co_await).
  const auto open_file = [files] { return open_regular_file(files->path); };
  OpenedFile opened = co_await run_blocking(open_file);
  for (auto waited = Clock::duration::zero();
       opened.failure == OpenFailure::OutOfDescriptors && waited < REQUEST_TIME_LIMIT; waited += DESCRIPTOR_BACKOFF) {
    co_await sleep_for(DESCRIPTOR_BACKOFF);
    opened = co_await run_blocking(open_file);
  }
  co_return opened;
}

// Copies [first, last] of the file to the socket; false when the connection
// or the file failed.
Task<bool> send_file_part(tcp::socket& socket, const ReadOnlyFile& file, ByteRange part) {
  uint64_t offset = part.first;
  uint64_t left = part.last - part.first + 1;
  const FileChunkSent sent = co_await send_file_range(socket, file, offset, left);
  if (sent.error == SendFileError::None) co_return sent.bytes == left;  // short: the file shrank while being sent
  if (sent.error != SendFileError::Unsupported) co_return false;

  // No sendfile for this file: read it in blocks and write them.
  std::vector<char> block(FILE_BLOCK);
  while (left > 0) {
    const size_t want = left < block.size() ? static_cast<size_t>(left) : block.size();
    const auto n = read_file_chunk(file, offset, std::span(block.data(), want));
    if (!n || *n == 0) co_return false;
    auto [ec, written] = co_await asio::async_write(socket, asio::buffer(block.data(), *n), as_result);
    if (ec) co_return false;
    offset += *n;
    left -= *n;
  }
  co_return true;
}

RequestFacts facts_of(const Exchange& ex) {
  return RequestFacts{ex.request().method_string(), ex.field("Range"), ex.field("If-Modified-Since"),
                      ex.field("If-Unmodified-Since"), ex.field("If-Range")};
}

Task<Reply> answer_text(Exchange& ex, const SharedFiles& files, const ServedText& text) {
  files.fetched->store(true);
  co_return Reply{response_now(text_answer(facts_of(ex), text)), {}, false};
}

Task<Reply> answer_media(Exchange& ex, std::shared_ptr<const SharedFiles> files) {
  files->fetched->store(true);
  OpenedFile opened = co_await open_when_possible(files);
  const DlnaAsks asks{ex.field("getcontentFeatures.dlna.org"), ex.field("transferMode.dlna.org"),
                      ex.field("getCaptionInfo.sec")};
  const FileFacts file{opened.size, http_datable(opened.modified)};
  const Answer a = media_answer(facts_of(ex), asks, opened.failure, file, *files);
  Reply reply{response_now(a), {}, false};
  if (answer_has_body(a) && a.part && opened.file.is_open()) {
    auto source = std::make_shared<ReadOnlyFile>(std::move(opened.file));
    reply.rest = [source, part = *a.part](tcp::socket& socket) { return send_file_part(socket, *source, part); };
  }
  co_return reply;
}

std::shared_ptr<const HttpSite> share_site(std::shared_ptr<const SharedFiles> files) {
  auto site = std::make_shared<HttpSite>();
  site->limits.head = REQUEST_TIME_LIMIT;
  site->limits.drop_body_first = true;  // every answer follows the whole request
  const std::vector<HttpVerb> get_like = {HttpVerb::get, HttpVerb::head};
  for (ShareRoute& route : share_routes(*files)) {
    const ServedText* text = route.text;
    HttpHandler handler = [files, text](Exchange& ex) {
      if (text) return answer_text(ex, *files, *text);
      return files->converted ? answer_stream(ex, files) : answer_media(ex, files);
    };
    site->routes.push_back({[route = std::move(route)](std::string_view target) { return route.takes(target); },
                            get_like, std::move(handler)});
  }
  site->not_found = [](Exchange&) -> Task<Reply> { co_return Reply{response_now(not_found()), {}, false}; };
  site->not_allowed = [](std::string_view) { return response_now(method_not_allowed()); };
  site->unreadable = [](beast::error_code ec, std::string_view received) -> std::optional<Response> {
    const bool parser_error = ec.category() == http::make_error_code(http::error::bad_target).category() &&
                              ec != http::error::end_of_stream && ec != http::error::partial_message;
    if (!parser_error || !refuses_unreadable(received)) return std::nullopt;
    return bad_request_response();
  };
  site->close_on_http10 = true;
  return site;
}

}  // namespace

Response response_now(const Answer& a) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return share_response(a, std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

Task<Status> serve_files(tcp::acceptor acceptor, std::shared_ptr<const SharedFiles> files) {
  co_return co_await serve_http(std::move(acceptor), share_site(std::move(files)));
}

}  // namespace kc
