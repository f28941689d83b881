#include "discover/description.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "platform/text.hpp"
#include "platform/url.hpp"

namespace kc {

namespace {

bool is_unicode_space_at(std::string_view s, size_t i, size_t& len) {
  int32_t k = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(s.data(), k, static_cast<int32_t>(s.size()), c);
  len = static_cast<size_t>(k) - i;
  return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

// Local name of a tag body: its first white-space-separated word, after the
// word's last ':'.
std::string_view local_name(std::string_view body) {
  size_t i = 0, len = 0;
  while (i < body.size() && is_unicode_space_at(body, i, len)) i += len;
  size_t j = i;
  while (j < body.size() && !is_unicode_space_at(body, j, len)) j += len;
  std::string_view word = body.substr(i, j - i);
  const size_t colon = word.rfind(':');
  return colon == std::string_view::npos ? word : word.substr(colon + 1);
}

}  // namespace

std::optional<std::string> xml_tag_text(std::string_view text, std::string_view name) {
  size_t pos = 0;
  size_t close = 0;  // the last '>' found; reused while it lies ahead
  bool have_close = false;
  while (true) {
    const size_t lt = text.find('<', pos);
    if (lt == std::string_view::npos) return std::nullopt;
    if (!have_close || close <= lt) {
      close = text.find('>', lt + 1);
      if (close == std::string_view::npos) return std::nullopt;  // none for any later '<' either
      have_close = true;
    }
    const std::string_view body = text.substr(lt + 1, close - lt - 1);
    const bool matches = local_name(body) == name && (body.empty() || body.front() != '/') &&
                         text[close - 1] != '/';
    if (!matches) {
      pos = lt + 1;
      continue;
    }
    const size_t end = text.find("</", close + 1);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(trim_unicode(text.substr(close + 1, end - close - 1)));
  }
}

std::string xml_unescape(std::string_view text) {
  std::string s = replace_all(text, "&amp;", "&");
  s = replace_all(s, "&lt;", "<");
  s = replace_all(s, "&gt;", ">");
  s = replace_all(s, "&quot;", "\"");
  return replace_all(s, "&apos;", "'");
}

std::string base_of_address(std::string_view address) {
  auto url = parse_url(address);
  if (!url) return "";
  const std::string href = url->href();
  const size_t after_scheme = url->scheme.size();
  std::string authority;
  if (href.compare(after_scheme, 3, "://") == 0) {
    const size_t start = after_scheme + 3;
    const size_t end = href.find_first_of("/?#", start);
    authority = href.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }
  return url->scheme + "://" + authority;
}

std::string resolve_control_url(std::string_view base, std::string_view control) {
  if (control.starts_with("http://") || control.starts_with("https://")) return std::string(control);
  if (auto b = parse_url(base)) {
    if (auto joined = parse_url(control, &*b)) return joined->href();
  }
  std::string_view trimmed_base = base;
  while (!trimmed_base.empty() && trimmed_base.back() == '/') trimmed_base.remove_suffix(1);
  std::string_view trimmed_control = control;
  while (!trimmed_control.empty() && trimmed_control.front() == '/') trimmed_control.remove_prefix(1);
  return std::string(trimmed_base) + "/" + std::string(trimmed_control);
}

Result<Device> parse_device_description(std::string_view text, std::string_view address) {
  const std::string base = xml_tag_text(text, "URLBase").value_or(base_of_address(address));
  const std::string name = xml_unescape(xml_tag_text(text, "friendlyName").value_or("TV"));

  const auto manufacturer = xml_tag_text(text, "manufacturer");
  const auto model_name = xml_tag_text(text, "modelName");
  std::string model;
  if (manufacturer) model = *manufacturer;
  if (model_name) model = manufacturer ? model + " " + *model_name : *model_name;
  model = xml_unescape(trim_unicode(model));

  std::optional<std::string> control_url;
  static constexpr std::string_view kService = "<service>";
  size_t at = text.find(kService);
  while (at != std::string_view::npos) {
    const size_t start = at + kService.size();
    const size_t next = text.find(kService, start);
    const std::string_view piece =
        text.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    const std::string type = xml_tag_text(piece, "serviceType").value_or("");
    if (type.find("AVTransport") != std::string::npos) {
      if (auto ctl = xml_tag_text(piece, "controlURL")) control_url = resolve_control_url(base, *ctl);
    }
    at = next;
  }

  auto url = parse_url(address);
  if (!url) return url.error();
  uint16_t port = 80;
  if (url->port) port = *url->port;
  else if (auto d = default_port(url->scheme)) port = *d;
  const std::string host = url->hostname();

  Device d;
  d.id = std::string(kind_text(DeviceKind::Dlna)) + ":" + host + ":" + std::to_string(port);
  d.name = name;
  d.kind = DeviceKind::Dlna;
  d.host = host;
  d.port = port;
  d.model = std::move(model);
  d.can_cast = control_url.has_value();
  d.control_url = std::move(control_url);
  return d;
}

Task<Result<Device>> device_from_description(const HttpClient& client, std::string address) {
  auto response = co_await client.get(address);
  if (!response) co_return response.error();
  if (response->body_error) co_return *response->body_error;
  co_return parse_device_description(response->text(), address);
}

}  // namespace kc
