/*
 * Checks the Content-Type of incoming request bodies and decodes Play and Control bodies through
 * read_json_struct. Data faults become 422 refusals and other faults become 400, while the
 * rejection helpers build the 413, 415 and 400 buffering answers, and rejection_reply turns any
 * refusal into a plain-text response.
 */
#include "bridge/body.hpp"

#include "bridge/json_reader.hpp"
#include "text/text.hpp"

namespace kc {

namespace {

// HTTP token characters: ASCII letters, digits and the listed symbols.
bool token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// type "/" subtype, then any number of ";" name "=" (token | quoted-string),
// with optional spaces around the separators.
bool json_media_type(std::string_view v) {
  size_t i = 0;
  // Returns the run of token characters at `i`, which may be empty, and leaves `i` just after it.
  auto token = [&] {
    const size_t start = i;
    while (i < v.size() && token_char(v[i])) ++i;
    return v.substr(start, i - start);
  };
  auto spaces = [&] {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  };
  const auto type = token();
  if (type.empty() || i >= v.size() || v[i] != '/') return false;
  ++i;
  const auto subtype = token();
  if (subtype.empty()) return false;
  for (;;) {
    spaces();
    if (i == v.size()) break;
    if (v[i] != ';') return false;
    ++i;
    spaces();
    if (i == v.size()) break;
    if (token().empty() || i >= v.size() || v[i] != '=') return false;
    ++i;
    if (i < v.size() && v[i] == '"') {
      ++i;
      while (i < v.size() && v[i] != '"') i += v[i] == '\\' ? 2 : 1;
      if (i >= v.size()) return false;
      ++i;
    } else if (token().empty()) {
      return false;
    }
  }
  // Only the subtype is lowercased here; the type is compared ignoring case, so
  // "Application/Problem+JSON; charset=utf-8" is accepted.
  const std::string sub = ascii_lower(subtype);
  return iequals_ascii(type, "application") &&
         (sub == "json" || (sub.size() >= 5 && sub.compare(sub.size() - 5, 5, "+json") == 0));
}

// The body read as the struct `name` of `fields`, then built by `build` from
// the values in the order of the fields.
template <class T, class Build>
std::variant<T, Rejection> decode(std::string_view body, std::string_view name, std::span<const JsonField> fields,
                                  Build build) {
  auto read = read_json_struct(body, name, fields);
  // Data faults (well-formed JSON of the wrong shape) give 422; every other fault gives 400.
  if (const auto* fault = std::get_if<JsonFault>(&read)) {
    if (fault->kind == JsonFault::Data) return Rejection{422, std::string(DATA_PREFIX) + fault->text};
    return Rejection{400, std::string(SYNTAX_PREFIX) + fault->text};
  }
  // Reached only when no fault was reported, so the values are present, in field order.
  return build(std::get<std::vector<JsonFieldValue>>(read));
}

}  // namespace

bool json_content_type(const Headers& headers) {
  const std::string* v = find_header(headers, "content-type");
  if (!v) return false;
  for (char c : *v) {
    const auto b = static_cast<unsigned char>(c);
    // Control bytes other than tab and non-ASCII bytes refuse the header before it is parsed.
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return json_media_type(*v);
}

Rejection content_type_rejection() { return Rejection{415, std::string(WRONG_CONTENT_TYPE_TEXT)}; }

Rejection too_large_rejection() {
  return Rejection{413, std::string(BUFFER_FAILED_PREFIX) + std::string(LENGTH_LIMIT_REASON)};
}

Rejection unreadable_body_rejection(std::string_view reason) {
  return Rejection{400, std::string(BUFFER_FAILED_PREFIX) + std::string(reason)};
}

std::variant<Play, Rejection> decode_play(std::string_view body) {
  static constexpr JsonField fields[] = {
      {"device_id", JsonFieldKind::String}, {"link", JsonFieldKind::String}, {"title", JsonFieldKind::OptionalString}};
  return decode<Play>(body, "Play", fields, [](std::vector<JsonFieldValue>& v) {
    // The first two fields are required strings, so their text is dereferenced; the optional title
    // is moved over as it is.
    return Play{std::move(*v[0].text), std::move(*v[1].text), std::move(v[2].text)};
  });
}

std::variant<Control, Rejection> decode_control(std::string_view body) {
  static constexpr JsonField fields[] = {
      {"device_id", JsonFieldKind::String}, {"action", JsonFieldKind::String}, {"secs", JsonFieldKind::OptionalU64}};
  return decode<Control>(body, "Control", fields, [](std::vector<JsonFieldValue>& v) {
    // For an absent secs, `number` is moved over as read, so a missing value stays empty.
    return Control{std::move(*v[0].text), std::move(*v[1].text), v[2].number};
  });
}

Response rejection_reply(const Rejection& r) { return text_reply(r.status, r.text); }

}  // namespace kc
