#pragma once
// Header fields as name/value pairs, in wire order, names as sent. Order and
// repeats matter, so no map.
#include <string>
#include <utility>
#include <vector>

namespace kc {

using Headers = std::vector<std::pair<std::string, std::string>>;

}  // namespace kc
