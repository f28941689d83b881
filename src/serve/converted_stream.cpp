#include "serve/converted_stream.hpp"

#include <array>
#include <boost/asio/write.hpp>
#include <charconv>

#include "convert/conversion.hpp"
#include "platform/files.hpp"
#include "serve/file_server.hpp"
#include "serve/stream_answers.hpp"

namespace kc {

using tcp = asio::ip::tcp;

namespace {

// Read from ffmpeg and sent at most this much at a time.
constexpr size_t PIECE_BYTES = 64 * 1024;

constexpr std::string_view LAST_CHUNK = "0\r\n\r\n";

// One piece of the body: a chunk, or the bytes alone when the connection's
// end ends the body.
Task<bool> send_piece(tcp::socket& socket, std::string_view piece, bool chunked) {
  if (piece.empty()) co_return true;  // an empty chunk would end the body
  if (!chunked) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(piece), as_result);
    (void)n;
    co_return !ec;
  }
  char size[24];
  char* end = std::to_chars(size, size + sizeof size - 2, piece.size(), 16).ptr;
  *end++ = '\r';
  *end++ = '\n';
  const std::array<asio::const_buffer, 3> parts = {asio::buffer(size, static_cast<size_t>(end - size)),
                                                   asio::buffer(piece), asio::buffer("\r\n", 2)};
  auto [ec, n] = co_await asio::async_write(socket, parts, as_result);
  (void)n;
  co_return !ec;
}

Task<bool> end_body(tcp::socket& socket, bool chunked) {
  if (!chunked) co_return true;  // closing the connection ends it
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(LAST_CHUNK), as_result);
  (void)n;
  co_return !ec;
}

// Fills the kept start from one conversion, and gives the claim back however
// the conversion ends.
class StartKeeper {
 public:
  explicit StartKeeper(KeptStart* kept) : kept_(kept && kept->claim() ? kept : nullptr) {}
  ~StartKeeper() {
    if (kept_) kept_->release(whole_);
  }
  StartKeeper(const StartKeeper&) = delete;
  StartKeeper& operator=(const StartKeeper&) = delete;

  void add(std::string_view piece) {
    if (kept_) kept_->add(piece);
  }
  void ended_well() { whole_ = true; }

 private:
  KeptStart* kept_;
  bool whole_ = false;
};

// What a connection's body is made of: its own conversion, or the kept start.
struct StreamBody {
  std::shared_ptr<ConvertedShare> share;
  std::optional<ConversionSlot> slot;
  std::optional<Conversion> conversion;
  std::shared_ptr<const std::string> kept;
  bool chunked = false;
  bool from_start = false;  // a conversion from time 0, which may fill the kept start
};

Task<bool> send_conversion(tcp::socket& socket, ConvertedShare& share, Conversion& conversion, bool chunked,
                           bool from_start) {
  StartKeeper keeper(from_start ? &share.kept : nullptr);
  for (;;) {
    auto piece = co_await conversion.next_piece(PIECE_BYTES);
    if (!piece) {
      share.report(piece.error().message);
      co_return false;  // without the last chunk: the client sees the stream cut
    }
    if (piece->empty()) break;
    keeper.add(*piece);
    // A client gone fails the write; returning drops ffmpeg at once.
    const bool sent = co_await send_piece(socket, *piece, chunked);
    if (!sent) co_return false;
  }
  keeper.ended_well();
  co_return co_await end_body(socket, chunked);
}

// One coroutine for both bodies, given its parts as a single pointer.
Task<bool> send_body(tcp::socket& socket, std::shared_ptr<StreamBody> handed) {
  // Owned by this body from here: ffmpeg ends, and its place is free, as soon
  // as the body ends, however it ends.
  StreamBody body = std::move(*handed);
  handed->slot.reset();
  handed->conversion.reset();
  handed->kept.reset();
  if (body.kept) {
    const bool sent = co_await send_piece(socket, *body.kept, body.chunked);
    if (!sent) co_return false;
    co_return co_await end_body(socket, body.chunked);
  }
  if (!body.conversion) co_return false;  // sent once only
  co_return co_await send_conversion(socket, *body.share, *body.conversion, body.chunked, body.from_start);
}

Reply reply_of(const Answer& a) { return Reply{response_now(a), {}, false}; }

// Set outside the coroutine that answers, as the rest of the share does.
void send_after(Reply& reply, StreamBody body) {
  auto handed = std::make_shared<StreamBody>(std::move(body));
  reply.rest = [handed](tcp::socket& socket) { return send_body(socket, handed); };
}

Answer server_error() {
  Answer a;
  a.status = 500;
  return a;
}

}  // namespace

bool KeptStart::claim() {
  const std::lock_guard lock(mu_);
  if (claimed_ || complete_) return false;
  claimed_ = true;
  filling_.clear();
  return true;
}

void KeptStart::add(std::string_view piece) {
  const std::lock_guard lock(mu_);
  if (complete_) return;
  filling_.append(piece.substr(0, limit_ - filling_.size()));
  if (filling_.size() == limit_) complete_ = std::make_shared<const std::string>(std::move(filling_));
}

void KeptStart::release(bool whole) {
  const std::lock_guard lock(mu_);
  claimed_ = false;
  if (complete_) return;
  if (whole && !filling_.empty()) complete_ = std::make_shared<const std::string>(std::move(filling_));
  filling_.clear();
}

std::shared_ptr<const std::string> KeptStart::bytes() const {
  const std::lock_guard lock(mu_);
  if (complete_) return complete_;
  if (filling_.empty()) return nullptr;
  return std::make_shared<const std::string>(filling_);
}

void ConvertedShare::report(const std::string& message) {
  if (!reported.exchange(true) && failed) failed(message);
}

std::optional<ConversionSlot> ConversionSlot::take(std::shared_ptr<ConvertedShare> share) {
  int now = share->running.load();
  do {
    if (now >= MAX_CONVERSIONS) return std::nullopt;
  } while (!share->running.compare_exchange_weak(now, now + 1));
  return ConversionSlot(std::move(share));
}

ConversionSlot::~ConversionSlot() {
  if (share_) share_->running.fetch_sub(1);
}

Task<Reply> answer_stream(Exchange& ex, std::shared_ptr<const SharedFiles> files) {
  files->fetched->store(true);
  const std::shared_ptr<ConvertedShare> share = files->converted;
  const auto start = stream_start_of(ex.request().target());
  if (!start) co_return reply_of(not_found());
  const auto exists = [path = files->path] { return is_regular_file(path); };
  const bool found = co_await run_blocking(exists);
  if (!found) co_return reply_of(not_found());

  const StreamRequest request{ex.request().method_string(), ex.request().version(), ex.field("TimeSeekRange.dlna.org")};
  const DlnaAsks asks{ex.field("getcontentFeatures.dlna.org"), ex.field("transferMode.dlna.org"),
                      ex.field("getCaptionInfo.sec")};
  const StreamFacts facts{share->decision.mime, share->media.duration, *start, files->caption_url};
  const StreamAnswer plan = stream_answer(request, asks, facts);
  Reply reply = reply_of(plan.answer);
  if (!plan.streams) co_return reply;
  reply.close = !plan.chunked;

  StreamBody body;
  body.share = share;
  body.chunked = plan.chunked;
  body.from_start = plan.from == 0;
  body.slot = ConversionSlot::take(share);
  if (!body.slot) {
    // The start of the stream, as far as it is kept, to a screen probing it.
    if (body.from_start) body.kept = share->kept.bytes();
    if (!body.kept) co_return reply_of(stream_busy());
    send_after(reply, std::move(body));
    co_return reply;
  }
  auto conversion = co_await Conversion::start(files->path, share->media, share->decision, plan.from);
  if (!conversion) {
    share->report(conversion.error().message);
    co_return reply_of(server_error());
  }
  body.conversion.emplace(std::move(*conversion));
  send_after(reply, std::move(body));
  co_return reply;
}

}  // namespace kc
