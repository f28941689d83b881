/*
 * Renders an Error for the console: the bare message, or a Caused by block with one line per
 * cause, numbered when there are several.
 */
#include "base/error.hpp"

#include <cstdio>

namespace kc {

std::string Error::render() const {
  std::string out = message;
  if (causes.empty()) return out;
  out += "\n\nCaused by:";
  const bool numbered = causes.size() > 1;
  // Continuation lines are indented by the prefix width: 7 for "%5zu: ", 4 otherwise.
  const std::string cont(numbered ? 7 : 4, ' ');
  for (size_t i = 0; i < causes.size(); ++i) {
    out += '\n';
    if (numbered) {
      char num[32];
      std::snprintf(num, sizeof num, "%5zu: ", i);
      out += num;
    } else {
      out += "    ";
    }
    const std::string& c = causes[i];
    for (char ch : c) {
      out += ch;
      if (ch == '\n') out += cont;
    }
  }
  return out;
}

}  // namespace kc
