#pragma once
// The share on the program's HTTP server: its routes, its time limits and
// its answers, the media file's part sent with sendfile.
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "http/response.hpp"
#include "platform/runtime.hpp"
#include "serve/share_answers.hpp"

namespace kc {

// The answer as it goes out now (its Date).
Response response_now(const Answer& a);

// Serves `files` on every connection the acceptor takes, until it is closed.
Task<Status> serve_files(asio::ip::tcp::acceptor acceptor, std::shared_ptr<const SharedFiles> files);

}  // namespace kc
