// TLS through SchannelClient over a TCP connection, for test_schannel.py:
//   tool_platform_tls_client HOST PORT any|system SERVER-NAME MESSAGE
// Prints "handshake", "certificate N" (the DER's size), sends MESSAGE and a
// line feed, prints "echo LINE" for the line that comes back, sends
// close_notify, then prints "closed" when the server's close_notify comes or
// "eof" when the connection ends without it. A failure: "Error: ..." and 1.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <iostream>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "platform/windows/schannel.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

int fail(const kc::Error& e) {
  std::cout << "Error: " << e.render() << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = kc::program_arguments(argc, argv);
  if (args.size() != 5) {
    std::cerr << "usage: tool_platform_tls_client HOST PORT any|system SERVER-NAME MESSAGE\n";
    return 2;
  }
  const auto trust = args[2] == "any" ? kc::SchannelClient::Trust::AnyCertificate
                                      : kc::SchannelClient::Trust::SystemAndName;
  asio::io_context io;
  tcp::socket sock(io);
  asio::connect(sock, tcp::resolver(io).resolve(args[0], args[1]));
  auto tls = kc::SchannelClient::create(args[3], trust);
  if (!tls) return fail(tls.error());

  char buf[16384];
  boost::system::error_code ec;
  auto step = tls->handshake({});
  for (;;) {
    if (!step) return fail(step.error());
    asio::write(sock, asio::buffer(step->send));
    if (step->done) break;
    const size_t n = sock.read_some(asio::buffer(buf), ec);
    if (ec) return fail(kc::Error("the server ended the handshake", {ec.message()}));
    step = tls->handshake(std::string_view(buf, n));
  }
  std::cout << "handshake\ncertificate " << tls->peer_certificate().size() << std::endl;

  auto record = tls->encrypt(args[4] + "\n");
  if (!record) return fail(record.error());
  asio::write(sock, asio::buffer(*record));
  std::string got;
  bool closed = false;
  // Bytes that came with the end of the handshake are decrypted first.
  auto d = tls->decrypt({});
  for (;;) {
    if (!d) return fail(d.error());
    got += d->plain;
    asio::write(sock, asio::buffer(d->send));
    closed = closed || d->closed;
    if (got.find('\n') != std::string::npos || closed) break;
    const size_t n = sock.read_some(asio::buffer(buf), ec);
    if (ec) break;
    d = tls->decrypt(std::string_view(buf, n));
  }
  std::cout << "echo " << got.substr(0, got.find('\n')) << std::endl;

  auto bye = tls->close_notify();
  if (!bye) return fail(bye.error());
  asio::write(sock, asio::buffer(*bye));
  while (!closed) {
    const size_t n = sock.read_some(asio::buffer(buf), ec);
    if (ec) break;
    auto rest = tls->decrypt(std::string_view(buf, n));
    if (!rest) return fail(rest.error());
    closed = rest->closed;
  }
  std::cout << (closed ? "closed" : "eof") << std::endl;
  return 0;
}
