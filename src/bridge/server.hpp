#pragma once
// The bridge's HTTP/1 server: route table, body reading, connections.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/endpoints.hpp"
#include "bridge/policy.hpp"

namespace kc {

enum class Route { None, Hello, Devices, Play, Control };

Route route_of(std::string_view path);
// The path of a request target (origin-form or absolute-form), without query.
std::string_view target_path(std::string_view target);
// The authority of an absolute-form target ("http://host:port/..."), which
// stands in for the Host header.
std::optional<std::string_view> target_authority(std::string_view target);

// An answer as it goes on the wire, head and body in one piece (the body left
// out for HEAD), with "content-length" after the answer's own fields and the
// Connection field the HTTP version needs for `keep_alive`. Field values lose
// spaces and tabs at both ends.
std::string serialize_response(const Response& res, unsigned version, bool head, bool keep_alive);
// The same, appended to `out`.
void append_response(std::string& out, const Response& res, unsigned version, bool head, bool keep_alive);

// 405 naming the methods the path does take.
Response method_not_allowed(Route route);

std::string bridge_banner();
// The line after the banner with "--page": where the bridge serves the page.
std::string page_line(uint16_t port);

// Binds 127.0.0.1:port and serves `state` until the process ends;
// `on_listening` hears the bound port once the listener is up; an error it
// returns (the line could not be written) ends the bridge with that error.
Task<Status> serve_bridge(uint16_t port, std::shared_ptr<BridgeState> state,
                          std::function<Status(uint16_t)> on_listening = {});

}  // namespace kc
