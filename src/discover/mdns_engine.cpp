#include "discover/mdns_engine.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>

namespace kc::mdns {

namespace {

struct Interface {
  unsigned index = 0;
  in_addr address{};
};

Error errno_error(std::string_view what, int err) {
  return Error(std::string(what), {std::generic_category().message(err)});
}

// IPv4 interfaces that are up and carry multicast, one entry per interface;
// loopback only when nothing else is there.
std::vector<Interface> multicast_interfaces() {
  std::vector<Interface> lan, loopback;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST)) continue;
    const unsigned index = if_nametoindex(i->ifa_name);
    if (index == 0) continue;
    auto& into = (i->ifa_flags & IFF_LOOPBACK) ? loopback : lan;
    bool known = false;
    for (const auto& have : into) known = known || have.index == index;
    if (known) continue;
    Interface found;
    found.index = index;
    found.address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
    into.push_back(found);
  }
  freeifaddrs(list);
  return lan.empty() ? loopback : lan;
}

ip_mreqn membership(const Interface& iface) {
  ip_mreqn m{};
  inet_pton(AF_INET, MDNS_GROUP, &m.imr_multiaddr);
  m.imr_address = iface.address;
  m.imr_ifindex = static_cast<int>(iface.index);
  return m;
}

int set_int(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof value);
}

// Socket bound to 0.0.0.0:port, shared with other listeners of that port.
int bound_socket(uint16_t port, int& err) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1);
#ifdef SO_REUSEPORT
  set_int(fd, SOL_SOCKET, SO_REUSEPORT, 1);
#endif
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    err = errno;
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

struct EngineState {
  std::mutex mu;
  Core core;
  // The mDNS port, joined to the group: multicast answers and announcements.
  // -1 when the port cannot be had.
  int group_sock = -1;
  // A port of our own. A query sent from a port other than the mDNS port is
  // answered straight to that port, at once, even by a responder that has
  // just multicast the answer and may not do so again within the second. A
  // unicast answer to the mDNS port itself could reach another program that
  // listens there (the desktop's own mDNS daemon) instead of us.
  int direct_sock = -1;
  int wake_fd = -1;
  std::vector<Interface> interfaces;
  std::map<std::string, std::shared_ptr<EventChannel>> channels;  // by type key
  bool stopping = false;

  ~EngineState() {
    for (int fd : {group_sock, direct_sock, wake_fd})
      if (fd >= 0) close(fd);
  }

  void wake() const {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_fd, &one, sizeof one);
  }

  // Caller holds mu.
  void send_due(Clock::time_point now) {
    const auto questions = core.take_due_questions(now);
    if (questions.empty()) return;
    if (group_sock < 0) {
      send_to_group(direct_sock, build_queries(questions));
      return;
    }
    // A first ask goes both ways: answered directly by whoever answers such
    // queries, and on the group for the responders that only multicast.
    std::vector<Question> first;
    for (const auto& q : questions)
      if (q.first_ask) first.push_back(q);
    if (direct_sock >= 0 && !first.empty()) send_to_group(direct_sock, build_queries(first));
    send_to_group(group_sock, build_queries(questions));
  }

  void send_to_group(int sock, const std::vector<std::string>& datagrams) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(MDNS_PORT);
    inet_pton(AF_INET, MDNS_GROUP, &to.sin_addr);
    for (const auto& iface : interfaces) {
      const ip_mreqn via = membership(iface);
      if (setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) != 0) continue;
      // A failed send on one interface (link down, no route) leaves the others.
      for (const auto& d : datagrams)
        sendto(sock, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
  }

  // Reads what is queued on one socket, in a bounded round so that sends
  // stay on time.
  void drain(int sock, std::vector<uint8_t>& buffer) {
    for (int i = 0; i < 64; ++i) {
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = recvfrom(sock, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // drained, or a pending error that this read has cleared
      }
      // Responders answer from the mDNS port, on the group and directly
      // alike; anything else is not an answer.
      if (from.sin_family != AF_INET || ntohs(from.sin_port) != MDNS_PORT) continue;
      std::lock_guard lock(mu);
      core.handle_packet(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)), Clock::now());
      deliver();
    }
  }

  // Caller holds mu.
  void deliver() {
    for (auto& [type_key, service] : core.take_events()) {
      auto ch = channels.find(type_key);
      if (ch != channels.end()) ch->second->push(std::move(service));
    }
  }

  // Caller holds mu.
  void close_channels() {
    for (auto& [key, ch] : channels) ch->close();
    channels.clear();
  }
};

namespace {

void run(std::shared_ptr<EngineState> s) {
  std::vector<uint8_t> buffer(65536);
  while (true) {
    int timeout_ms = 60000;
    {
      std::lock_guard lock(s->mu);
      if (s->stopping) break;
      const auto now = Clock::now();
      s->send_due(now);
      if (auto due = s->core.next_due(now)) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - now).count();
        timeout_ms = static_cast<int>(std::clamp<int64_t>(wait, 0, 60000));
      }
    }
    // A socket that is not open (-1) is skipped by poll.
    pollfd fds[3] = {{s->wake_fd, POLLIN, 0}, {s->group_sock, POLLIN, 0}, {s->direct_sock, POLLIN, 0}};
    const int r = poll(fds, 3, timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) {
      uint64_t count;
      [[maybe_unused]] auto n = read(s->wake_fd, &count, sizeof count);
    }
    for (size_t i = 1; i < 3; ++i)
      if (fds[i].revents) s->drain(fds[i].fd, buffer);
  }
  std::lock_guard lock(s->mu);
  s->stopping = true;
  s->close_channels();
}

}  // namespace

Result<Engine> Engine::create() {
  auto state = std::make_shared<EngineState>();
  state->interfaces = multicast_interfaces();
  if (state->interfaces.empty()) return Error("no network interface carries multicast");

  // Without the mDNS port every query is asked from our own port, which
  // responders answer directly.
  int group_err = 0, direct_err = 0;
  state->group_sock = bound_socket(MDNS_PORT, group_err);
  state->direct_sock = bound_socket(0, direct_err);
  if (state->group_sock < 0 && state->direct_sock < 0)
    return errno_error("cannot open the mDNS socket", direct_err);

  for (int sock : {state->group_sock, state->direct_sock}) {
    if (sock < 0) continue;
#ifdef IP_MULTICAST_ALL
    // Only the groups joined here, not every group some other socket joined.
    set_int(sock, IPPROTO_IP, IP_MULTICAST_ALL, 0);
#endif
    set_int(sock, IPPROTO_IP, IP_MULTICAST_TTL, 255);
    set_int(sock, IPPROTO_IP, IP_MULTICAST_LOOP, 1);
  }

  if (state->group_sock >= 0) {
    size_t joined = 0;
    int join_err = 0;
    for (const auto& iface : state->interfaces) {
      const ip_mreqn m = membership(iface);
      if (setsockopt(state->group_sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0) ++joined;
      else join_err = errno;
    }
    if (joined == 0) return errno_error("cannot join the mDNS group", join_err);
  }

  state->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state->wake_fd < 0) return errno_error("cannot start the mDNS engine", errno);

  try {
    std::thread(run, state).detach();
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
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return Error("the mDNS engine has shut down");
    if (auto old = state_->channels.find(type->key); old != state_->channels.end())
      old->second->close();
    state_->channels[type->key] = channel;
    const auto now = Clock::now();
    state_->core.start_browse(*type, now);
    state_->deliver();
    state_->send_due(now);
  }
  state_->wake();
  return channel;
}

Status Engine::stop_browse(std::string_view service_type) {
  auto type = DnsName::from_text(service_type);
  if (!type) return Error("not a service type: " + std::string(service_type));
  {
    std::lock_guard lock(state_->mu);
    auto ch = state_->channels.find(type->key);
    if (ch == state_->channels.end()) return Error("not browsing " + std::string(service_type));
    ch->second->close();
    state_->channels.erase(ch);
    state_->core.stop_browse(*type);
  }
  state_->wake();
  return Ok{};
}

void Engine::shutdown() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return;
    state_->stopping = true;
    state_->close_channels();
  }
  state_->wake();
}

}  // namespace kc::mdns
