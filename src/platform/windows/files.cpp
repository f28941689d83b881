#include "platform/files.hpp"

#include <windows.h>

#include <utility>

#include "platform/windows/wide.hpp"

namespace kc {

namespace {

HANDLE handle_of(NativeFile file) { return reinterpret_cast<HANDLE>(file); }

// FILETIME counts 100 ns from 1601; the program counts seconds from 1970.
int64_t unix_seconds(const FILETIME& t) {
  const uint64_t ticks = (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  constexpr uint64_t FROM_1601_TO_1970 = 116444736000000000ULL;
  return (static_cast<int64_t>(ticks) - static_cast<int64_t>(FROM_1601_TO_1970)) / 10000000;
}

bool is_directory(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

void ReadOnlyFile::close() {
  if (handle_ != -1) CloseHandle(handle_of(handle_));
  handle_ = -1;
}

OpenedFile open_regular_file(const std::string& path) {
  OpenedFile o;
  const std::wstring wide = wide_from_utf8(path);
  // Others may go on writing, renaming or deleting the file while it is
  // served, as they may on Linux.
  ReadOnlyFile file(reinterpret_cast<NativeFile>(
      CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr)));
  if (!file.is_open()) {
    switch (GetLastError()) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
      case ERROR_INVALID_NAME:
      case ERROR_DIRECTORY: o.failure = OpenFailure::Missing; break;
      case ERROR_TOO_MANY_OPEN_FILES:
      case ERROR_NOT_ENOUGH_MEMORY:
      case ERROR_NO_SYSTEM_RESOURCES: o.failure = OpenFailure::OutOfDescriptors; break;
      case ERROR_ACCESS_DENIED:  // also what a folder answers
        o.failure = is_directory(wide) ? OpenFailure::Missing : OpenFailure::Other;
        break;
      default: o.failure = OpenFailure::Other;
    }
    return o;
  }
  // A device (NUL, CON, a pipe) is no file to serve, as a FIFO is not on Linux.
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(handle_of(file.native_handle())) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(handle_of(file.native_handle()), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    o.failure = OpenFailure::Missing;
    return o;
  }
  o.file = std::move(file);
  o.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  o.modified = unix_seconds(info.ftLastWriteTime);
  return o;
}

std::optional<size_t> read_file_chunk(const ReadOnlyFile& file, uint64_t offset, std::span<char> into) {
  // A read at an offset of its own, like pread: the handle's position is not
  // shared state anyone relies on.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  const DWORD want = static_cast<DWORD>(std::min<size_t>(into.size(), 1U << 30));
  DWORD got = 0;
  if (ReadFile(handle_of(file.native_handle()), into.data(), want, &got, &at)) return got;
  if (GetLastError() == ERROR_HANDLE_EOF) return 0;
  return std::nullopt;
}

std::optional<int64_t> file_modified_time(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(wide_from_utf8(path).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  return unix_seconds(data.ftLastWriteTime);
}

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(wide_from_utf8(text)); }

std::string path_to_utf8(const std::filesystem::path& path) { return utf8_from_wide(path.native()); }

}  // namespace kc
