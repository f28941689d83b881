#include "discover/discover.hpp"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "discover/mdns.hpp"
#include "discover/ssdp.hpp"

namespace kc {

namespace {

using namespace asio::experimental::awaitable_operators;

Task<std::vector<Device>> ssdp_half(uint64_t secs, AnswerObserver on_answer) {
  try {
    auto found = co_await ssdp_search(secs, std::move(on_answer));
    if (found) co_return std::move(*found);
  } catch (...) {
  }
  co_return std::vector<Device>{};
}

Task<std::vector<Device>> mdns_half(uint64_t secs, AnswerObserver on_answer) {
  try {
    // Named for the same reason as above.
    auto browse = [secs, on_answer = std::move(on_answer)] { return mdns_browse(secs, on_answer); };
    auto found = co_await run_blocking(std::move(browse));
    if (found) co_return std::move(*found);
  } catch (...) {
    // A job that ended abnormally produced nothing.
  }
  co_return std::vector<Device>{};
}

}  // namespace

std::vector<Device> merge_devices(std::vector<Device> ssdp, std::vector<Device> mdns) {
  std::vector<Device> all = std::move(ssdp);
  all.reserve(all.size() + mdns.size());
  std::move(mdns.begin(), mdns.end(), std::back_inserter(all));
  std::stable_sort(all.begin(), all.end(), [](const Device& a, const Device& b) {
    // Kinds in the order of their words; text compares as unsigned bytes,
    // which is the order wanted.
    if (a.kind != b.kind) return kind_text(a.kind) < kind_text(b.kind);
    return a.name < b.name;
  });
  auto last = std::unique(all.begin(), all.end(), [](const Device& a, const Device& b) { return a.id == b.id; });
  all.erase(last, all.end());
  return all;
}

Task<std::vector<Device>> discover(uint64_t secs, AnswerObserver on_answer) {
  // Both halves run to their own end; neither cuts the other short.
  auto ssdp_task = ssdp_half(secs, on_answer);
  auto mdns_task = mdns_half(secs, std::move(on_answer));
  auto [ssdp, mdns] = co_await (std::move(ssdp_task) && std::move(mdns_task));
  co_return merge_devices(std::move(ssdp), std::move(mdns));
}

}  // namespace kc
