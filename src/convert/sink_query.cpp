/*
 * Fetches a DLNA renderer's Sink text and parses it; a renderer that cannot be asked gets the
 * default, everything-trusting list.
 */
#include "convert/sink_query.hpp"

#include "dlna/dlna.hpp"

namespace kc {

Task<SinkList> ask_sink_list(const Device& renderer) {
  if (renderer.kind != DeviceKind::Dlna || !renderer.connection_manager_url) co_return SinkList{};
  auto text = co_await dlna_sink_protocol_info(renderer);
  if (!text) co_return SinkList{};
  co_return parse_sink_list(*text);
}

}  // namespace kc
