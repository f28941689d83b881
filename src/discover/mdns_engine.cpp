#include "discover/mdns_engine.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <future>
#include <map>
#include <system_error>
#include <thread>

#include "platform/net.hpp"

namespace kc::mdns {

namespace {

using asio::ip::udp;

Error socket_error(std::string_view what, const boost::system::error_code& ec) {
  return Error(std::string(what), {ec.message()});
}

// IPv4 addresses of the interfaces that carry multicast; loopback only when
// nothing else is there.
std::vector<asio::ip::address_v4> multicast_interfaces() {
  std::vector<asio::ip::address_v4> lan, loopback;
  for (const auto& iface : multicast_ipv4_interfaces()) (iface.loopback ? loopback : lan).push_back(iface.address);
  return lan.empty() ? loopback : lan;
}

// Opens `sock` bound to 0.0.0.0:port, shared with other listeners of that
// port; the socket is left closed when that fails.
boost::system::error_code open_bound(udp::socket& sock, uint16_t port) {
  if (auto ec = open_udp_v4(sock)) return ec;
  boost::system::error_code ec;
  sock.set_option(udp::socket::reuse_address(true), ec);
  share_udp_port(sock);
  // Nothing on the engine thread waits on a socket: a send that finds no room
  // drops the datagram, as the network could, and a read of an empty queue
  // returns at once.
  sock.non_blocking(true, ec);
  if (!ec) sock.bind(udp::endpoint(udp::v4(), port), ec);
  if (ec) {
    boost::system::error_code ignored;
    sock.close(ignored);
  }
  return ec;
}

}  // namespace

struct EngineState {
  // A socket with the datagram being received into it.
  struct Receiver {
    explicit Receiver(asio::io_context& io) : sock(io) {}
    udp::socket sock;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(65536);
    udp::endpoint from;
  };

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  // The mDNS port, joined to the group: multicast answers and announcements.
  // Closed when the port cannot be had.
  Receiver group{io};
  // A port of our own. A query sent from a port other than the mDNS port is
  // answered straight to that port, at once, even by a responder that has
  // just multicast the answer and may not do so again within the second. A
  // unicast answer to the mDNS port itself could reach another program that
  // listens there (the desktop's own mDNS daemon) instead of us.
  Receiver direct{io};
  asio::steady_timer timer{io};
  std::vector<asio::ip::address_v4> interfaces;

  // Only the engine thread touches these.
  Core core;
  std::map<std::string, std::shared_ptr<EventChannel>> channels;  // by type key
  bool stopped = false;

  // Orders the callers' jobs before the stop, so that none is left unrun.
  std::mutex mu;
  bool stopping = false;  // guarded by mu

  // Runs `job` on the engine thread and waits for it; false, without running
  // it, once the engine is shutting down. What the job throws is thrown here.
  template <class F>
  bool run_on_thread(F&& job) {
    std::promise<void> done;
    auto finished = done.get_future();
    {
      std::lock_guard lock(mu);
      if (stopping) return false;
      asio::post(io, [&job, &done] {
        try {
          job();
          done.set_value();
        } catch (...) {
          done.set_exception(std::current_exception());
        }
      });
    }
    finished.get();
    return true;
  }

  // From a caller: the thread closes the channels and the sockets, lets the
  // operations they end come back, and returns.
  void request_stop() {
    std::lock_guard lock(mu);
    if (stopping) return;
    stopping = true;
    asio::post(io, [this] {
      stopped = true;
      close_channels();
      boost::system::error_code ignored;
      group.sock.close(ignored);
      direct.sock.close(ignored);
      timer.cancel();
      work.reset();
    });
  }

  // Sends what is due and sets the timer for what comes next.
  void pump(Clock::time_point now) {
    send_due(now);
    if (auto due = core.next_due(now)) {
      // In whole milliseconds, never early: a query due as a window closes
      // mostly finds the browse already ended by its caller.
      timer.expires_at(now + std::chrono::ceil<std::chrono::milliseconds>(*due - now));
      timer.async_wait([this](const boost::system::error_code& ec) {
        if (!ec && !stopped) pump(Clock::now());
      });
    } else {
      timer.cancel();
    }
  }

  void send_due(Clock::time_point now) {
    const auto questions = core.take_due_questions(now);
    if (questions.empty()) return;
    if (!group.sock.is_open()) {
      send_to_group(direct.sock, build_queries(questions));
      return;
    }
    // A first ask goes both ways: answered directly by whoever answers such
    // queries, and on the group for the responders that only multicast.
    std::vector<Question> first;
    for (const auto& q : questions)
      if (q.first_ask) first.push_back(q);
    if (direct.sock.is_open() && !first.empty()) send_to_group(direct.sock, build_queries(first));
    send_to_group(group.sock, build_queries(questions));
  }

  void send_to_group(udp::socket& sock, const std::vector<std::string>& datagrams) {
    const udp::endpoint to(asio::ip::make_address_v4(MDNS_GROUP), MDNS_PORT);
    boost::system::error_code ec;
    for (const auto& iface : interfaces) {
      sock.set_option(asio::ip::multicast::outbound_interface(iface), ec);
      if (ec) continue;
      // A failed send on one interface (link down, no route) leaves the others.
      for (const auto& d : datagrams) sock.send_to(asio::buffer(d), to, 0, ec);
    }
  }

  void receive(Receiver& r) {
    r.sock.async_receive_from(asio::buffer(r.buffer), r.from,
                              [this, &r](const boost::system::error_code& ec, size_t n) {
                                if (ec == asio::error::operation_aborted || stopped) return;
                                if (!ec) drain(r, n);
                                pump(Clock::now());
                                receive(r);
                              });
  }

  // Reads the rest of what is queued on the socket after a datagram of `n`
  // bytes, in a bounded round so that sends stay on time; the asks that are
  // due go out after the round, once what it brought is known.
  void drain(Receiver& r, size_t n) {
    handle(r, n);
    for (int i = 1; i < 64; ++i) {
      boost::system::error_code ec;
      n = r.sock.receive_from(asio::buffer(r.buffer), r.from, 0, ec);
      if (ec == asio::error::interrupted) continue;
      if (ec) return;  // drained, or a pending error that this read has cleared
      handle(r, n);
    }
  }

  void handle(const Receiver& r, size_t n) {
    // Responders answer from the mDNS port, on the group and directly alike;
    // anything else is not an answer.
    if (!r.from.address().is_v4() || r.from.port() != MDNS_PORT) return;
    core.handle_packet(std::span<const uint8_t>(r.buffer.data(), n), Clock::now());
    deliver();
  }

  void deliver() {
    for (auto& [type_key, service] : core.take_events()) {
      auto ch = channels.find(type_key);
      if (ch != channels.end()) ch->second->push(std::move(service));
    }
  }

  void close_channels() {
    for (auto& [key, ch] : channels) ch->close();
    channels.clear();
  }
};

Result<Engine> Engine::create() {
  auto state = std::make_shared<EngineState>();
  state->interfaces = multicast_interfaces();
  if (state->interfaces.empty()) return Error("no network interface carries multicast");

  // Without the mDNS port every query is asked from our own port, which
  // responders answer directly.
  auto& group = state->group.sock;
  auto& direct = state->direct.sock;
  open_bound(group, MDNS_PORT);
  if (auto ec = open_bound(direct, 0); ec && !group.is_open()) return socket_error("cannot open the mDNS socket", ec);

  for (auto* sock : {&group, &direct}) {
    if (!sock->is_open()) continue;
    boost::system::error_code ignored;
    // Only the groups joined here, not every group some other socket joined.
    hear_own_groups_only(*sock);
    sock->set_option(asio::ip::multicast::hops(255), ignored);
    sock->set_option(asio::ip::multicast::enable_loopback(true), ignored);
  }

  if (group.is_open()) {
    const auto group_address = asio::ip::make_address_v4(MDNS_GROUP);
    size_t joined = 0;
    boost::system::error_code join_ec;
    for (const auto& iface : state->interfaces) {
      boost::system::error_code ec;
      group.set_option(asio::ip::multicast::join_group(group_address, iface), ec);
      if (!ec) ++joined;
      else join_ec = ec;
    }
    if (joined == 0) return socket_error("cannot join the mDNS group", join_ec);
  }

  asio::post(state->io, [s = state.get()] {
    for (auto* r : {&s->group, &s->direct})
      if (r->sock.is_open()) s->receive(*r);
  });
  try {
    // The thread keeps its own share of the state until its io_context runs
    // out of work, which only the stop brings about.
    std::thread([state] { state->io.run(); }).detach();
  } catch (const std::system_error& e) {
    return Error("cannot start the mDNS engine", {e.what()});
  }
  return Engine(std::move(state));
}

Engine::~Engine() { shutdown(); }

Result<std::shared_ptr<EventChannel>> Engine::browse(std::string_view service_type) {
  auto type = DnsName::from_text(service_type);
  if (!type) return Error("not a service type: " + std::string(service_type));
  auto channel = std::make_shared<EventChannel>();
  EngineState& s = *state_;
  const bool ran = s.run_on_thread([&] {
    if (auto old = s.channels.find(type->key); old != s.channels.end()) old->second->close();
    s.channels[type->key] = channel;
    const auto now = Clock::now();
    s.core.start_browse(*type, now);
    s.deliver();
    s.pump(now);
  });
  if (!ran) return Error("the mDNS engine has shut down");
  return channel;
}

Status Engine::stop_browse(std::string_view service_type) {
  auto type = DnsName::from_text(service_type);
  if (!type) return Error("not a service type: " + std::string(service_type));
  EngineState& s = *state_;
  bool found = false;
  s.run_on_thread([&] {
    auto ch = s.channels.find(type->key);
    if (ch == s.channels.end()) return;
    found = true;
    ch->second->close();
    s.channels.erase(ch);
    s.core.stop_browse(*type);
    s.pump(Clock::now());
  });
  // Once shutting down, the engine browses nothing.
  if (!found) return Error("not browsing " + std::string(service_type));
  return Ok{};
}

void Engine::shutdown() {
  if (state_) state_->request_stop();
}

}  // namespace kc::mdns
