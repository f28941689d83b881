#pragma once
// The bridge on the program's HTTP server: its routes, the checks every
// request passes in the order the protocol asks, its time limits.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/endpoints.hpp"
#include "bridge/replies.hpp"
#include "bridge/request.hpp"
#include "http/server.hpp"

namespace kc {

// The bridge as the HTTP server runs it: the routes of ROUTE_PATHS, each
// with its methods, the Host check before routing, the page or 404 for
// other paths, 405 for other methods, and its time limits.
std::shared_ptr<const HttpSite> bridge_site(std::shared_ptr<BridgeState> state);

// 405 naming the methods the path does take.
Response method_not_allowed(std::string_view allow);

// An answer as it goes on the wire, head and body in one piece (the body left
// out for HEAD), with "content-length" after the answer's own fields and the
// Connection field the HTTP version needs for `keep_alive`. Field values lose
// spaces and tabs at both ends.
std::string serialize_response(const Response& res, unsigned version, bool head, bool keep_alive);

std::string bridge_banner();
// The line after the banner with "--page": where the bridge serves the page.
std::string page_line(uint16_t port);

// Binds 127.0.0.1:port and serves `state` until the process ends;
// `on_listening` hears the bound port once the listener is up; an error it
// returns (the line could not be written) ends the bridge with that error.
Task<Status> serve_bridge(uint16_t port, std::shared_ptr<BridgeState> state,
                          std::function<Status(uint16_t)> on_listening = {});

}  // namespace kc
