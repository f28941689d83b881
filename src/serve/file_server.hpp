#pragma once
// The share's HTTP/1 server: takes connections and answers their requests
// with the shared files.
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "platform/runtime.hpp"
#include "serve/share_answers.hpp"

namespace kc {

// Serves `files` on every connection the acceptor takes, until it is closed.
Task<void> serve_files(asio::ip::tcp::acceptor acceptor, std::shared_ptr<const SharedFiles> files);

}  // namespace kc
