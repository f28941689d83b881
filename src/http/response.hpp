#pragma once
// An HTTP answer as a handler gives it to the server, and how it goes on the
// wire.
#include <cstdint>
#include <string>
#include <string_view>

#include "http/headers.hpp"

namespace kc {

struct Response {
  unsigned status = 200;
  Headers headers;   // in sending order, every field but Connection
  std::string body;  // sent after the head, except for HEAD

  // Sets `name` (ASCII case ignored) to `value`, replacing every earlier value
  // in place of the first one; appended when absent.
  void set_header(std::string_view name, std::string value);
  const std::string* header(std::string_view name) const;
};

// First header with this name (ASCII case ignored).
const std::string* find_header(const Headers& headers, std::string_view name);

// Whether an answer with this status states its length: not 1xx, 204, 304.
bool states_length(unsigned status);

// The reason phrase the server sends with a status.
std::string_view reason_of(unsigned status);

// What the server says of the connection after an answer.
enum class ConnectionField { None, Close, KeepAlive };

// The Connection field an answer needs in `version` for `keep_alive`. Closing
// is said in HTTP/1.1 only, unless `close_on_http10`.
ConnectionField connection_field(unsigned version, bool keep_alive, bool close_on_http10);

// An answer as it goes on the wire: the status line in `version`, the fields
// (values without spaces and tabs at both ends), the Connection field, then
// the body when `with_body`. Appended to `out`.
void append_wire(std::string& out, const Response& res, unsigned version, ConnectionField connection, bool with_body);

}  // namespace kc
