#include "bridge/endpoints.hpp"
#include "chromecast/cast.hpp"
#include "discover/discover.hpp"
#include "dlna/dlna.hpp"
#include "resolve/resolve.hpp"

namespace kc {

namespace {

class CastChannel final : public CastLink {
 public:
  explicit CastChannel(CastConnection conn) : conn_(std::move(conn)) {}
  Task<Result<std::string>> ensure_receiver_app() override { return conn_.ensure_receiver_app(); }
  Task<Status> load(const std::string& url, const std::string& mime, const std::string& title) override {
    return conn_.load(url, mime, title);
  }
  Task<Status> media_command(const std::string& type, Json extra) override {
    return conn_.media_command(type, std::move(extra));
  }

 private:
  CastConnection conn_;
};

}  // namespace

Backend network_backend() {
  Backend b;
  b.discover = [](uint64_t secs) { return discover(secs); };
  b.resolve = [](std::string link) { return resolve_link(std::move(link)); };
  b.cast_connect = [](Device device) -> Task<Result<std::unique_ptr<CastLink>>> {
    auto conn = co_await CastConnection::connect(device);
    if (!conn) co_return std::move(conn).error();
    co_return std::unique_ptr<CastLink>(std::make_unique<CastChannel>(std::move(*conn)));
  };
  b.dlna_play = [](Device device, std::string url, std::string mime, std::string title) -> Task<Status> {
    co_return co_await kc::dlna_play(device, std::move(url), std::move(mime), std::move(title));
  };
  b.dlna_command = [](Device device, std::string action, uint64_t secs) -> Task<Status> {
    if (action == "pause") co_return co_await dlna_pause(device);
    if (action == "resume") co_return co_await dlna_resume(device);
    if (action == "stop") co_return co_await dlna_stop(device);
    co_return co_await dlna_seek(device, secs);
  };
  b.dlna_status = [](Device device) -> Task<Result<DlnaStatus>> { co_return co_await kc::dlna_status(device); };
  return b;
}

}  // namespace kc
