/*
 * Edits a Response's headers and writes it as an HTTP/1.x answer: status line, fields, Connection
 * field, then body, into a string the server sends.
 */
#include "http/response.hpp"

#include <boost/beast/http/status.hpp>

#include "text/text.hpp"

namespace kc {

namespace {

std::string_view trim_spaces_and_tabs(std::string_view v) {
  const auto first = v.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return v.substr(first, v.find_last_not_of(" \t") - first + 1);
}

}  // namespace

// Keeps the first matching field in its place and spelling, gives it the new value and erases
// later matches. For example, [A:1, a:2, B:3] set to x gives [A:x, B:3].
void Response::set_header(std::string_view name, std::string value) {
  auto first = headers.end();
  for (auto it = headers.begin(); it != headers.end();) {
    if (iequals_ascii(it->first, name)) {
      if (first == headers.end()) {
        it->second = value;
        first = it;
        ++it;
      } else {
        it = headers.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (first == headers.end()) headers.emplace_back(std::string(name), std::move(value));
}

const std::string* Response::header(std::string_view name) const { return find_header(headers, name); }

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (iequals_ascii(n, name)) return &v;
  return nullptr;
}

bool states_length(unsigned status) { return status >= 200 && status != 204 && status != 304; }

std::string_view reason_of(unsigned status) {
  return boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
}

// Keep-alive is the default in HTTP/1.1 and close in HTTP/1.0, so only the non-default is written.
// HTTP/1.0 keeping alive says keep-alive, and HTTP/1.1 closing says close.
ConnectionField connection_field(unsigned version, bool keep_alive, bool close_on_http10) {
  if (keep_alive) return version == 10 ? ConnectionField::KeepAlive : ConnectionField::None;
  return version == 11 || close_on_http10 ? ConnectionField::Close : ConnectionField::None;
}

void append_wire(std::string& out, const Response& res, unsigned version, ConnectionField connection, bool with_body) {
  const std::string_view reason = reason_of(res.status);
  // Reserves room for the body and for each field plus 4 bytes of ": " and CRLF, with 64 more for
  // the status line and the Connection field.
  size_t size = 64 + reason.size() + (with_body ? res.body.size() : 0);
  for (const auto& [name, value] : res.headers) size += name.size() + value.size() + 4;
  out.reserve(out.size() + size);

  out += "HTTP/1.";
  // Digits are written one by one: version 11 gives "1.1" and status 404 gives "404".
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  out += static_cast<char>('0' + res.status / 100 % 10);
  out += static_cast<char>('0' + res.status / 10 % 10);
  out += static_cast<char>('0' + res.status % 10);
  out += ' ';
  out += reason;
  out += "\r\n";
  const auto field = [&out](std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += trim_spaces_and_tabs(value);
    out += "\r\n";
  };
  for (const auto& [name, value] : res.headers) field(name, value);
  if (connection == ConnectionField::Close) field("Connection", "close");
  if (connection == ConnectionField::KeepAlive) field("Connection", "keep-alive");
  out += "\r\n";
  if (with_body) out += res.body;
}

}  // namespace kc
