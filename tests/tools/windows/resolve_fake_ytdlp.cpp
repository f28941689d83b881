// A stand-in for yt-dlp.exe under Wine (tests/e2e/fakes/ytdlp.py copies it
// into a folder of its own as yt-dlp.exe). Like the shell script it stands in
// for on Linux, it keeps its arguments in the file "argv" beside it (each
// followed by a NUL byte), prints the bytes of "out" and "err" beside it, and
// exits with the number in "code". With a file "endless" beside it, it prints
// that file's bytes over and over until standard output fails.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace {

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whole bytes: the streams are in binary mode (windows_binary_streams.cpp).
bool put(std::FILE* stream, const std::string& bytes) {
  return std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size() && std::fflush(stream) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = kc::program_arguments(argc, argv);
  wchar_t self[32768];
  const auto length = GetModuleFileNameW(nullptr, self, 32768);
  const std::filesystem::path dir = std::filesystem::path(std::wstring(self, length)).parent_path();
  {
    std::ofstream out(dir / "argv", std::ios::binary);
    for (const auto& arg : args) out << arg << '\0';
  }
  if (std::filesystem::exists(dir / "endless")) {
    const std::string chunk = slurp(dir / "endless");
    while (put(stdout, chunk)) {
    }
    return 1;
  }
  put(stdout, slurp(dir / "out"));
  put(stderr, slurp(dir / "err"));
  return std::atoi(slurp(dir / "code").c_str());
}
