/*
 * Converts between UTF-8 and UTF-16 with the Windows calls, each in two passes: the first measures
 * the output, the second fills it.
 */
#include "platform/windows/wide.hpp"

#include <windows.h>

#include <boost/system/system_category.hpp>
#include <climits>

namespace kc {

std::wstring wide_from_utf8(std::string_view text) {
  // The conversion calls treat a zero length as an error, so empty text returns here.
  if (text.empty()) return {};
  // Longer texts than an int can count are never program arguments or paths.
  const int size = static_cast<int>(std::min<size_t>(text.size(), INT_MAX));
  // On failure n is 0, which yields an empty string.
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), n);
  return out;
}

std::string utf8_from_wide(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(std::min<size_t>(text.size(), INT_MAX));
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

std::string windows_error_text(unsigned long code) {
  return boost::system::system_category().message(static_cast<int>(code));
}

}  // namespace kc
