#include <utility>

#include "discover/description.hpp"
#include "dlna/dlna.hpp"
#include "platform/http_client.hpp"
#include "platform/xml.hpp"

namespace kc {

std::string soap_envelope(std::string_view action, std::string_view arguments) {
  std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
      "<s:Body><u:";
  body += action;
  body += " xmlns:u=\"";
  body += AVTRANSPORT_URN;
  body += "\"><InstanceID>0</InstanceID>";
  body += arguments;
  body += "</u:";
  body += action;
  body += "></s:Body></s:Envelope>";
  return body;
}

Status dlna_controllable(const Device& device) {
  if (!device.control_url) return Error(device.name + " has no AVTransport control URL");
  return Ok{};
}

Task<Result<std::string>> soap_call(const Device& device, std::string action, std::string arguments) {
  if (auto usable = dlna_controllable(device); !usable) co_return std::move(usable).error();

  std::string body = soap_envelope(action, arguments);
  Headers headers{
      {"Content-Type", "text/xml; charset=\"utf-8\""},
      {"SOAPACTION", std::string("\"") + AVTRANSPORT_URN + "#" + action + "\""},
  };
  // A client of its own per call: nothing is shared between actions.
  HttpClientSettings settings;
  settings.timeout = DLNA_HTTP_TIMEOUT;
  const HttpClient client(std::move(settings));
  HttpRequest request{.method = "POST",
                      .url = *device.control_url,
                      .headers = std::move(headers),
                      .body = std::move(body),
                      .want_body = {},
                      .body_limit = RENDERER_ANSWER_LIMIT};
  auto answer = co_await client.send(std::move(request));
  if (!answer) co_return std::move(answer).error();

  // An unreadable body counts as empty; only the status decides.
  std::string text = answer->body_read && !answer->body_error ? answer->text() : std::string();
  const long status = answer->status;
  if (status >= 200 && status <= 299) co_return text;

  std::string detail;
  if (auto description = xml_tag_text(text, "errorDescription")) {
    detail = std::move(*description);
  } else {
    detail = std::to_string(status) + " " + std::string(reason_phrase(status));
  }
  co_return Error(device.name + " refused " + action + ": " + detail);
}

}  // namespace kc
