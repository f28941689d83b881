#pragma once
// Command-line option lookup shared by the command line and the bridge.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kc {

// The value of option NAME: the argument right after the first argument equal
// to NAME (exact). Absent when no argument equals NAME or that one is last.
inline std::optional<std::string> option_value(const std::vector<std::string>& args, std::string_view name) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == name) {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace kc
