#include "platform/files.hpp"

#include <system_error>
#include <utility>

namespace kc {

// Each system closes its own kind of handle (posix/ and windows/files.cpp).
ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& o) noexcept : handle_(std::exchange(o.handle_, -1)) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& o) noexcept {
  if (this != &o) {
    close();
    handle_ = std::exchange(o.handle_, -1);
  }
  return *this;
}

bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path_from_utf8(path), ec);
}

std::string file_name_of(const std::string& path) { return path_to_utf8(path_from_utf8(path).filename()); }

}  // namespace kc
