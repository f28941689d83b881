/*
 * Builds a Device from a DLNA renderer's UPnP device description. device_from_description fetches
 * the description with a size cap and hands the text to parse_device_description. That function
 * reads the name and model and finds the AVTransport and ConnectionManager control URLs among the
 * service blocks. It resolves those URLs against URLBase, or against the scheme and authority of
 * the description's address. The device id comes from the address's host and port.
 */
#include "discover/description.hpp"

#include "text/text.hpp"
#include "text/url.hpp"
#include "text/xml.hpp"

namespace kc {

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
  // An absolute control URL is used as it is.
  if (control.starts_with("http://") || control.starts_with("https://")) return std::string(control);
  if (auto b = parse_url(base)) {
    if (auto joined = parse_url(control, &*b)) return joined->href();
  }
  // When URL joining fails, base and control are joined with exactly one slash: "base/" and "/ctl"
  // give "base/ctl".
  std::string_view trimmed_base = base;
  while (!trimmed_base.empty() && trimmed_base.back() == '/') trimmed_base.remove_suffix(1);
  std::string_view trimmed_control = control;
  while (!trimmed_control.empty() && trimmed_control.front() == '/') trimmed_control.remove_prefix(1);
  return std::string(trimmed_base) + "/" + std::string(trimmed_control);
}

Result<Device> parse_device_description(std::string_view text, std::string_view address) {
  // A URLBase in the description outranks the address the description came from.
  const std::string base = xml_tag_text(text, "URLBase").value_or(base_of_address(address));
  const std::string name = xml_unescape(xml_tag_text(text, "friendlyName").value_or("TV"));

  const auto manufacturer = xml_tag_text(text, "manufacturer");
  const auto model_name = xml_tag_text(text, "modelName");
  std::string model;
  if (manufacturer) model = *manufacturer;
  // "Acme" and "X1" give "Acme X1"; either one alone is used as it is.
  if (model_name) model = manufacturer ? model + " " + *model_name : *model_name;
  model = xml_unescape(trim_unicode(model));

  std::optional<std::string> control_url;
  std::optional<std::string> connection_manager_url;
  static constexpr std::string_view kService = "<service>";
  size_t at = text.find(kService);
  // Each piece runs from one <service> tag to the next, so the tags found in it belong to that
  // service; the last runs to the end. A later service of the same type overwrites an earlier one.
  while (at != std::string_view::npos) {
    const size_t start = at + kService.size();
    const size_t next = text.find(kService, start);
    const std::string_view piece =
        text.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    const std::string type = xml_tag_text(piece, "serviceType").value_or("");
    // A substring test, so any version of the service type matches.
    if (type.find("AVTransport") != std::string::npos) {
      if (auto ctl = xml_tag_text(piece, "controlURL")) control_url = resolve_control_url(base, *ctl);
    } else if (type.find("ConnectionManager") != std::string::npos) {
      if (auto ctl = xml_tag_text(piece, "controlURL")) connection_manager_url = resolve_control_url(base, *ctl);
    }
    at = next;
  }

  auto url = parse_url(address);
  // An address that does not parse fails the whole description, even with everything else read.
  if (!url) return url.error();
  // The port is the address's own, else the scheme's default, else 80.
  uint16_t port = 80;
  if (url->port) port = *url->port;
  else if (auto d = default_port(url->scheme)) port = *d;
  const std::string host = url->hostname();

  Device d;
  d.id = device_id(DeviceKind::Dlna, host, port);
  d.name = name;
  d.kind = DeviceKind::Dlna;
  d.host = host;
  d.port = port;
  d.model = std::move(model);
  // Only a renderer with an AVTransport control URL can be cast to.
  d.can_cast = control_url.has_value();
  d.control_url = std::move(control_url);
  d.connection_manager_url = std::move(connection_manager_url);
  return d;
}

Task<Result<Device>> device_from_description(const HttpClient& client, std::string address) {
  HttpRequest request;
  request.url = address;
  request.body_limit = RENDERER_ANSWER_LIMIT;
  auto response = co_await client.send(std::move(request));
  if (!response) co_return response.error();
  // A body that could not be read whole, such as one past RENDERER_ANSWER_LIMIT, fails rather than
  // being parsed in part.
  if (response->body_error) co_return *response->body_error;
  co_return parse_device_description(response->text(), address);
}

}  // namespace kc
