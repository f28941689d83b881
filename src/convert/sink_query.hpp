#pragma once
// Asks a DLNA renderer what it plays.
#include "convert/sink_list.hpp"
#include "discover/device.hpp"
#include "platform/runtime.hpp"

namespace kc {

// The renderer's Sink list. A renderer without a ConnectionManager service,
// or one that refuses or does not answer, gets a list that trusts
// everything: it is sent the file as it is, as before.
Task<SinkList> ask_sink_list(const Device& renderer);

}  // namespace kc
