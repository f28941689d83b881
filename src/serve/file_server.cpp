#include "serve/file_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <vector>

#include "platform/files.hpp"
#include "platform/net.hpp"

namespace kc {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Where sendfile is not possible the file is read in blocks of 64 KiB.
constexpr size_t FILE_BLOCK = 64 * 1024;
// sendfile copies nothing into this process, so a large call only saves
// system calls; the socket takes what fits.
constexpr size_t SENDFILE_CHUNK = 2 * 1024 * 1024;
// A fast reader must not keep its thread from the other connections: after
// this much in a row the sender lets the others run.
constexpr uint64_t BYTES_BEFORE_YIELD = 8 * 1024 * 1024;
// A request (head and any body) must arrive whole within this time, counted
// from the connection's start or the end of the previous answer; so it also
// ends an idle keep-alive connection. Sending has no limit: a screen that
// pauses playback stops reading for as long as it likes.
constexpr auto REQUEST_TIME_LIMIT = std::chrono::seconds(60);
// Out of descriptors: wait before trying to accept or open again.
constexpr auto DESCRIPTOR_BACKOFF = std::chrono::milliseconds(50);
constexpr uint32_t HEADER_LIMIT = 64 * 1024;

// A request body is never used; it is read and dropped so that the next
// request on the connection can be parsed.
struct DiscardBody {
  struct value_type {};
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& ec) {
      ec = {};
      return asio::buffer_size(buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }
  };
};

using Parser = http::request_parser<DiscardBody>;
using Request = http::request<DiscardBody>;

// An answer, and the open media file its part is sent from.
struct Reply {
  Answer answer;
  ReadOnlyFile file;
};

// Reads one whole request within the request time limit.
Task<beast::error_code> read_request(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser) {
  stream.expires_after(REQUEST_TIME_LIMIT);
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
  stream.expires_never();
  co_return ec;
}

// Whether a failed read is a request that could not be parsed, as opposed to
// a connection that closed, timed out or broke.
bool unparsable(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Opens the media file on the blocking pool: it may sit on a slow disk or
// share. Out of descriptors, waits for one rather than fail the request: idle
// connections give theirs back within the request time limit.
Task<OpenedFile> open_when_possible(std::shared_ptr<const SharedFiles> files) {
  // A named callable: GCC 12 mishandles a capturing lambda temporary inside a
  // co_await expression.
  const auto open_file = [files] { return open_regular_file(files->path); };
  OpenedFile opened = co_await run_blocking(open_file);
  for (auto waited = Clock::duration::zero();
       opened.failure == OpenFailure::OutOfDescriptors && waited < REQUEST_TIME_LIMIT; waited += DESCRIPTOR_BACKOFF) {
    co_await sleep_for(DESCRIPTOR_BACKOFF);
    opened = co_await run_blocking(open_file);
  }
  co_return opened;
}

// The answer to one request; 404 off the share's routes, 405 for methods other
// than GET and HEAD on them.
Task<Reply> answer(const Request& req, const std::shared_ptr<const SharedFiles>& files) {
  const Addressed to = addressed_by(req.target(), *files);
  if (!to.anything()) co_return Reply{not_found(), {}};
  if (req.method() != http::verb::get && req.method() != http::verb::head) co_return Reply{method_not_allowed(), {}};
  const auto field = [&](std::string_view name) -> std::optional<std::string_view> {
    const auto it = req.find(name);
    if (it == req.end()) return std::nullopt;
    return it->value();
  };
  const RequestFacts facts{req.method_string(), field("Range"), field("If-Modified-Since"),
                           field("If-Unmodified-Since"), field("If-Range")};
  files->fetched->store(true);
  if (to.text) co_return Reply{text_answer(facts, *to.text), {}};

  OpenedFile opened = co_await open_when_possible(files);
  const DlnaAsks asks{field("getcontentFeatures.dlna.org"), field("transferMode.dlna.org"),
                      field("getCaptionInfo.sec")};
  const FileFacts file{opened.size, http_datable(opened.modified)};
  co_return Reply{media_answer(facts, asks, opened.failure, file, *files), std::move(opened.file)};
}

// Copies [first, last] of the file to the socket; false when the connection
// or the file failed (the answer is then cut short and the connection dropped).
Task<bool> send_file_part(tcp::socket& socket, const ReadOnlyFile& file, ByteRange part) {
  uint64_t offset = part.first;
  uint64_t left = part.last - part.first + 1;
  socket.native_non_blocking(true);
  uint64_t in_a_row = 0;
  while (left > 0) {
    const size_t want = left < SENDFILE_CHUNK ? static_cast<size_t>(left) : SENDFILE_CHUNK;
    const FileChunkSent sent = send_file_chunk(socket, file, offset, want);
    if (sent.bytes > 0) {
      offset += sent.bytes;
      left -= sent.bytes;
      in_a_row += sent.bytes;
      if (in_a_row >= BYTES_BEFORE_YIELD) {
        in_a_row = 0;
        co_await asio::post(socket.get_executor(), asio::use_awaitable);
      }
      continue;
    }
    if (sent.error == SendFileError::None) co_return false;  // the file got shorter while being sent
    if (sent.error == SendFileError::SocketFull) {
      in_a_row = 0;
      auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, tuple_awaitable);
      if (ec) co_return false;
      continue;
    }
    if (sent.error == SendFileError::Unsupported && offset == part.first) break;
    co_return false;
  }
  if (left == 0) co_return true;

  // No sendfile for this file: read it in blocks and write them.
  std::vector<char> block(FILE_BLOCK);
  while (left > 0) {
    const size_t want = left < block.size() ? static_cast<size_t>(left) : block.size();
    const auto n = read_file_chunk(file, offset, std::span(block.data(), want));
    if (!n || *n == 0) co_return false;
    auto [ec, written] = co_await asio::async_write(socket, asio::buffer(block.data(), *n), tuple_awaitable);
    if (ec) co_return false;
    offset += *n;
    left -= *n;
  }
  co_return true;
}

// Sends the answer's head and body; false when the connection failed.
Task<bool> write_response(tcp::socket& socket, const Reply& reply, unsigned version, bool keep_alive) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::string wire = serialize_answer(reply.answer, version, keep_alive,
                                            std::chrono::duration_cast<std::chrono::seconds>(now).count());
  auto [ec, written] = co_await asio::async_write(socket, asio::buffer(wire), tuple_awaitable);
  if (ec) co_return false;
  if (answer_has_body(reply.answer) && reply.answer.part && reply.file.is_open()) {
    co_return co_await send_file_part(socket, reply.file, *reply.answer.part);
  }
  co_return true;
}

Task<void> serve_requests(beast::tcp_stream& stream, const std::shared_ptr<const SharedFiles>& files) {
  // Reads go through the stream and its time limit, writes straight to the socket.
  tcp::socket& socket = stream.socket();
  beast::error_code ignored;
  beast::flat_buffer buffer;
  for (;;) {
    Parser parser;
    parser.header_limit(HEADER_LIMIT);
    parser.body_limit(boost::none);
    const beast::error_code ec = co_await read_request(stream, buffer, parser);
    if (ec) {
      const auto seen = buffer.cdata();
      if (unparsable(ec) && refuses_unreadable({static_cast<const char*>(seen.data()), seen.size()})) {
        co_await asio::async_write(socket, asio::buffer(BAD_REQUEST_ANSWER), tuple_awaitable);
        socket.shutdown(tcp::socket::shutdown_send, ignored);
      }
      co_return;
    }
    const auto& req = parser.get();
    const unsigned version = req.version();
    if (version != 10 && version != 11) co_return;  // HTTP/2 prefaces and the like are not served
    const bool keep_alive = req.keep_alive();

    Reply reply = co_await answer(req, files);
    if (!co_await write_response(socket, reply, version, keep_alive)) co_return;
    reply.file.close();
    if (!keep_alive) {
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

// Runs on a strand of its own: the stream's timer and its reads must not
// meet on two threads.
Task<void> serve_connection(tcp::socket socket, std::shared_ptr<const SharedFiles> files) {
  beast::tcp_stream stream(std::move(socket));
  co_await serve_requests(stream, files);
}

}  // namespace

Task<void> serve_files(tcp::acceptor acceptor, std::shared_ptr<const SharedFiles> files) {
  for (;;) {
    auto [aec, socket] = co_await acceptor.async_accept(asio::make_strand(io()), tuple_awaitable);
    if (aec) {
      if (aec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: the waiting connection stays queued,
      // the ones being served go on; try again shortly.
      co_await sleep_for(DESCRIPTOR_BACKOFF);
      continue;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn_ex = socket.get_executor();
    asio::co_spawn(conn_ex, serve_connection(std::move(socket), files), asio::detached);
  }
}

}  // namespace kc
