#include "bridge/page.hpp"

#include <string>

namespace kc {

const PageFile* page_file(std::string_view path) {
  if (path == "/") path = "/index.html";
  for (const auto& f : embedded_page_files())
    if (f.path == path) return &f;
  return nullptr;
}

Response page_reply(const PageFile& file, bool get_like) {
  if (!get_like) {
    Response r = empty_reply(405);
    r.headers.emplace_back("allow", "GET,HEAD");
    return r;
  }
  Response r;
  r.status = 200;
  r.headers.emplace_back("content-type", std::string(file.content_type));
  // A new bridge must not run an old copy of the page from the cache.
  r.headers.emplace_back("cache-control", "no-cache");
  r.headers.emplace_back("x-content-type-options", "nosniff");
  // The page starts playback on a click: no other site may frame it.
  r.headers.emplace_back("content-security-policy", "frame-ancestors 'none'");
  r.body = std::string(file.body);
  return r;
}

std::string page_address(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

}  // namespace kc
