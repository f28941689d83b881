#pragma once
// A hook that hears of screens as they answer a discovery run, long before the
// run ends and hands back its list (used to show progress).
#include <cstdint>
#include <functional>
#include <string>

namespace kc {

// Called with a key naming the screen that answered: the description address
// of an SSDP answer, the device id of an mDNS service. One screen may be
// reported more than once. Called from runtime and blocking-pool threads,
// possibly at the same time; it must return at once.
using AnswerObserver = std::function<void(const std::string& key)>;

}  // namespace kc
