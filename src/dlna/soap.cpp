/*
 * Sends UPnP SOAP actions to a renderer. soap_service_envelope wraps an action and its argument
 * fragment; soap_exchange posts it with a fresh HttpClient and turns any status outside 2xx into
 * an Error. The public wrappers choose the control address and service: AVTransport calls pass
 * through with_instance, which puts InstanceID 0 in front of the caller's arguments, while the
 * ConnectionManager query sends no arguments and takes the Sink list from the answer. Nothing is
 * kept between calls.
 */
#include <utility>

#include "discover/description.hpp"
#include "dlna/dlna.hpp"
#include "http/client.hpp"
#include "text/xml.hpp"

namespace kc {

namespace {

// The same text whether it comes from dlna_controllable before any action or from soap_exchange at
// call time.
Error missing_service(const Device& device, std::string_view service) {
  return Error(device.name + " has no " + std::string(service) + " control URL");
}

// One SOAP exchange with a service of the renderer at `control_url`;
// `service` names it in the message when the renderer lacks it.
Task<Result<std::string>> soap_exchange(Device device, std::optional<std::string> control_url, std::string_view service,
                                        std::string_view urn, std::string action, std::string arguments) {
  // Checked before any network work, so a device without the address fails at once.
  if (!control_url) co_return missing_service(device, service);

  std::string body = soap_service_envelope(urn, action, arguments);
  std::string soap_action = "\"";
  // The SOAPACTION value is the service URN and action joined by "#" inside double quotes, e.g.
  // the AVTransport URN followed by "#Play".
  soap_action.append(urn).append("#").append(action).append("\"");
  Headers headers{
      {"Content-Type", "text/xml; charset=\"utf-8\""},
      {"SOAPACTION", std::move(soap_action)},
  };
  // A client of its own per call: nothing is shared between actions.
  HttpClientSettings settings;
  settings.timeout = DLNA_HTTP_TIMEOUT;
  const HttpClient client(std::move(settings));
  // An empty want_body makes the client always read the body; RENDERER_ANSWER_LIMIT caps how much
  // of it is kept.
  HttpRequest request{.method = "POST",
                      .url = *control_url,
                      .headers = std::move(headers),
                      .body = std::move(body),
                      .want_body = {},
                      .body_limit = RENDERER_ANSWER_LIMIT};
  auto answer = co_await client.send(std::move(request));
  if (!answer) co_return std::move(answer).error();

  // An unreadable body counts as empty; only the status decides.
  std::string text = answer->body_read && !answer->body_error ? answer->text() : std::string();
  const long status = answer->status;
  // Any 2xx hands back the body as it is, possibly empty; parsing it is the caller's job.
  if (status >= 200 && status <= 299) co_return text;

  std::string detail;
  // A UPnP fault's errorDescription is preferred; without one, a 500 with an unreadable body reads
  // "500 Internal Server Error".
  if (auto description = xml_tag_text(text, "errorDescription")) {
    detail = std::move(*description);
  } else {
    detail = std::to_string(status) + " " + std::string(reason_phrase(status));
  }
  co_return Error(device.name + " refused " + action + ": " + detail);
}

}  // namespace

// Nothing is escaped here: action, urn and arguments go in verbatim, so arguments must already be
// escaped XML.
std::string soap_service_envelope(std::string_view urn, std::string_view action, std::string_view arguments) {
  std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
      "<s:Body><u:";
  body += action;
  body += " xmlns:u=\"";
  body += urn;
  body += "\">";
  body += arguments;
  body += "</u:";
  body += action;
  body += "></s:Body></s:Envelope>";
  return body;
}

namespace {

// AVTransport's actions all name the one instance first.
std::string with_instance(std::string_view arguments) {
  std::string all = "<InstanceID>0</InstanceID>";
  all.append(arguments);
  return all;
}

}  // namespace

// The body soap_call would send to the AVTransport service, built with the same with_instance
// step.
std::string soap_envelope(std::string_view action, std::string_view arguments) {
  return soap_service_envelope(AVTRANSPORT_URN, action, with_instance(arguments));
}

Status dlna_controllable(const Device& device) {
  if (!device.control_url) return missing_service(device, "AVTransport");
  return Ok{};
}

Task<Result<std::string>> soap_call(Device device, std::string action, std::string arguments) {
  // The control address is passed as an optional, so a device without one fails inside
  // soap_exchange with the AVTransport message.
  return soap_exchange(device, device.control_url, "AVTransport", AVTRANSPORT_URN, std::move(action),
                       with_instance(arguments));
}

Task<Result<std::string>> dlna_sink_protocol_info(Device device) {
  auto answer = co_await soap_exchange(device, device.connection_manager_url, "ConnectionManager",
                                       CONNECTION_MANAGER_URN, "GetProtocolInfo", "");
  if (!answer) co_return std::move(answer).error();
  // The Sink text is unescaped once more; an answer without a Sink element gives "" rather than an
  // error.
  co_return xml_unescape(xml_tag_text(*answer, "Sink").value_or(""));
}

}  // namespace kc
