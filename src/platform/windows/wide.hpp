#pragma once
// UTF-8 text and Windows' UTF-16, one into the other (platform/windows only).
#include <string>
#include <string_view>

namespace kc {

// Invalid UTF-8 becomes U+FFFD.
std::wstring wide_from_utf8(std::string_view text);

// A lone surrogate becomes U+FFFD.
std::string utf8_from_wide(std::wstring_view text);

// The system's text for a Windows error code (GetLastError, WSAGetLastError).
std::string windows_error_text(unsigned long code);

}  // namespace kc
