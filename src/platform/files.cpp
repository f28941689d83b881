#include "platform/files.hpp"

#include <system_error>

namespace kc {

bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path_from_utf8(path), ec);
}

std::string file_name_of(const std::string& path) { return path_to_utf8(path_from_utf8(path).filename()); }

}  // namespace kc
