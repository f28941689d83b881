#pragma once
// Our web player page, built into the binary, which the bridge serves on its
// own origin when started with "--page".
#include <optional>
#include <span>
#include <string_view>

#include "bridge/replies.hpp"

namespace kc {

struct PageFile {
  std::string_view path;          // "/index.html"
  std::string_view content_type;  // "text/html; charset=utf-8"
  std::string_view body;
};

// Every file of web/ but its notes, as it was at build time (generated).
std::span<const PageFile> embedded_page_files();

// The file at this request path ("/" is the page itself); nothing for others.
const PageFile* page_file(std::string_view path);

// GET or HEAD: the file with its type; another method: 405.
Response page_reply(const PageFile& file, bool get_like);

// "http://127.0.0.1:PORT/", where the bridge serves the page.
std::string page_address(uint16_t port);

}  // namespace kc
