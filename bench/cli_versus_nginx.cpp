// The file share and the bridge against nginx on the same machine, in one run:
//
//   share, 1 client    one whole download of the file, as throughput;
//   share, 16 clients  bytes moved in --secs seconds (wrk as the load);
//   bridge /hello      200 keep-alive connections for --secs seconds (wrk),
//                      against nginx answering the same fixed body: requests
//                      per second and 99th-percentile latency;
//   memory             the share's peak, and the bridge's resident size after
//                      each round of load (flat: the last within 4 MiB of the first);
//   server CPU         each server's CPU time per GiB or per request: not a
//                      goal, but what a busy machine changes least.
//
//   bench_cli_versus_nginx [--size-mib N] [--rounds N] [--secs N] [--only share|bridge]
//
// Our server and nginx take turns in every round (the order flips each round)
// so both see the same background load; each figure is the median of the
// rounds. Exit status 0 when every goal is met, 3 when one is not, 1 when the
// run itself failed.
//
// Runs in a network namespace of its own when the system allows it (only a
// loopback there), so nothing the servers listen on is reachable from outside;
// all traffic goes to 127.0.0.1 in any case. The servers and wrk are child
// processes, started and ended by this program, and a watchdog ends the whole
// run should it take far longer than planned.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.hpp"
#include "serve/share.hpp"

namespace {

namespace fs = std::filesystem;

// The floors, as ratios of our figure to nginx's: a guard against
// regressions. The bridge serves one page on this machine, so its floors
// leave room for code written to be read rather than for the figure.
constexpr double SHARE_GOAL = 1.0;      // throughput, one client and 16
constexpr double HELLO_RPS_GOAL = 0.5;  // requests per second
constexpr double HELLO_P99_GOAL = 2.0;  // 99th-percentile latency, at most
// The share's peak resident size, and how much the bridge may grow between
// the first and the last round of load (caches filled by the first round are
// not growth).
constexpr uint64_t SHARE_PEAK_LIMIT_KIB = 30'000'000 / 1024;
constexpr uint64_t BRIDGE_GROWTH_LIMIT_KIB = 4 * 1024;

constexpr int SHARE_CLIENTS = 16;
constexpr int HELLO_CONNECTIONS = 200;
constexpr std::string_view HELLO_BODY = R"({"app":"korvo-cast-bridge","version":"0.1.0"})";

// What a failure must clean up: the child processes and the temporary folder.
std::mutex g_mu;
std::vector<pid_t> g_children;
fs::path g_dir;

void end_child(pid_t pid) {
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
}

void forget_child(pid_t pid) {
  std::lock_guard lock(g_mu);
  std::erase(g_children, pid);
}

void end_children() {
  std::vector<pid_t> children;
  {
    std::lock_guard lock(g_mu);
    children.swap(g_children);
  }
  for (const pid_t pid : children) end_child(pid);
}

void remove_dir() {
  std::lock_guard lock(g_mu);
  if (g_dir.empty()) return;
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  g_dir.clear();
}

// Also called by the watchdog thread while the main one is busy: no exit
// handlers run.
[[noreturn]] void die(const std::string& what) {
  std::cout.flush();
  std::cerr << "bench_cli_versus_nginx: " << what << std::endl;
  end_children();
  remove_dir();
  std::_Exit(1);
}

// A fresh network namespace with only the loopback interface, up.
bool isolate_network() {
  if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  // The share finds its address by the route to the SSDP group: send
  // multicast to the loopback here.
  rtentry rt{};
  auto* dst = reinterpret_cast<sockaddr_in*>(&rt.rt_dst);
  auto* mask = reinterpret_cast<sockaddr_in*>(&rt.rt_genmask);
  dst->sin_family = mask->sin_family = AF_INET;
  dst->sin_addr.s_addr = htonl(0xE0000000);
  mask->sin_addr.s_addr = htonl(0xF0000000);
  rt.rt_flags = RTF_UP;
  char lo[] = "lo";
  rt.rt_dev = lo;
  ok = ok && ::ioctl(s, SIOCADDRT, &rt) == 0;
  ::close(s);
  return ok;
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

uint16_t free_loopback_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    die("no free loopback port");
  }
  ::close(s);
  return ntohs(a.sin_port);
}

// A connected socket, or -1.
int connect_loopback(uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in a = loopback(port);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

void wait_for_port(uint16_t port, const std::string& who) {
  for (int i = 0; i < 200; ++i) {
    const int s = connect_loopback(port);
    if (s >= 0) {
      ::close(s);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  die(who + " did not start");
}

// Sends one request with "Connection: close" and reads the answer until the
// server closes. `on_body` sees the body bytes as they come; returns the head.
template <class OnBody>
std::optional<std::string> exchange(uint16_t port, const std::string& path, OnBody on_body) {
  const int s = connect_loopback(port);
  if (s < 0) return std::nullopt;
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(s, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) {
    ::close(s);
    return std::nullopt;
  }
  std::vector<char> buf(256 * 1024);
  std::string head;
  bool in_body = false;
  for (;;) {
    const ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (in_body) {
      on_body(std::string_view(buf.data(), static_cast<size_t>(n)));
      continue;
    }
    head.append(buf.data(), static_cast<size_t>(n));
    const size_t end = head.find("\r\n\r\n");
    if (end != std::string::npos) {
      in_body = true;
      on_body(std::string_view(head).substr(end + 4));
      head.resize(end);
    }
  }
  ::close(s);
  return head;
}

// One whole GET of the file; false when the answer was not a complete 200 of
// `expect` bytes.
bool fetch_file(uint16_t port, const std::string& path, uint64_t expect) {
  uint64_t body = 0;
  const auto head = exchange(port, path, [&](std::string_view part) { body += part.size(); });
  if (!head || !head->starts_with("HTTP/1.1 200") || body != expect) {
    std::cerr << "answer: " << (head ? head->substr(0, head->find('\r')) : "none") << ", " << body << " of " << expect
              << " bytes\n";
    return false;
  }
  return true;
}

// Throughput of one whole-file download, bytes per second.
double one_download(uint16_t port, const std::string& path, uint64_t size) {
  const auto start = std::chrono::steady_clock::now();
  if (!fetch_file(port, path, size)) die("a download on port " + std::to_string(port) + " failed or came back short");
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return static_cast<double>(size) / took.count();
}

uint64_t status_kib(pid_t pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::strtoull(line.c_str() + key.size(), nullptr, 10);
  }
  return 0;
}

// CPU time (user and system) a server has used so far, its worker processes
// included: unlike its pace, this hardly changes with the machine's other load.
double cpu_seconds(pid_t server) {
  uint64_t ticks = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    long long ppid = 0;
    fields >> state >> ppid;
    std::string skip;
    for (int i = 0; i < 9; ++i) fields >> skip;
    uint64_t utime = 0, stime = 0;
    fields >> utime >> stime;
    if (fields && (std::stoll(name) == server || ppid == server)) ticks += utime + stime;
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output, read end
};

Child spawn(const std::vector<std::string>& argv, bool pipe_out) {
  int fds[2] = {-1, -1};
  if (pipe_out && ::pipe2(fds, O_CLOEXEC) != 0) die("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    if (pipe_out) ::dup2(fds[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
    ::_exit(127);
  }
  if (pipe_out) ::close(fds[1]);
  std::lock_guard lock(g_mu);
  g_children.push_back(pid);
  return {pid, fds[0]};
}

std::string read_line(int fd) {
  std::string line;
  char ch;
  while (::read(fd, &ch, 1) == 1 && ch != '\n') line += ch;
  return line;
}

std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

struct WrkResult {
  double requests = 0;
  double bytes = 0;
  double secs = 0;
  double p99_ms = 0;
  double status_errors = 0;  // answers other than 2xx and 3xx
  double other_errors = 0;   // connect, read, write, time-out
  double server_cpu = 0;     // seconds the server spent meanwhile
};

// wrk's own summary rounds its figures; the script prints them whole.
constexpr std::string_view WRK_SCRIPT = R"(done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("kc-result %.0f %.0f %.0f %.0f %.0f %.0f\n", summary.requests, summary.bytes,
    summary.duration, latency:percentile(99.0), e.status, e.connect + e.read + e.write + e.timeout))
end
)";

WrkResult run_wrk(const fs::path& script, const std::string& url, int connections, int secs, pid_t server) {
  const double cpu_before = cpu_seconds(server);
  const int threads = std::min(2, connections);
  Child wrk = spawn({"wrk", "-t" + std::to_string(threads), "-c" + std::to_string(connections),
                     "-d" + std::to_string(secs) + "s", "--timeout", "60s", "-s", script.string(), url},
                    true);
  const std::string out = read_all(wrk.out);
  ::close(wrk.out);
  int st = 0;
  ::waitpid(wrk.pid, &st, 0);
  forget_child(wrk.pid);
  const auto at = out.find("kc-result ");
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0 || at == std::string::npos) die("wrk failed on " + url + ":\n" + out);
  WrkResult r;
  double duration_us = 0, p99_us = 0;
  std::istringstream in(out.substr(at + 10));
  in >> r.requests >> r.bytes >> duration_us >> p99_us >> r.status_errors >> r.other_errors;
  if (!in || duration_us <= 0) die("cannot read wrk's result:\n" + out);
  r.secs = duration_us / 1e6;
  r.p99_ms = p99_us / 1e3;
  r.server_cpu = cpu_seconds(server) - cpu_before;
  if (r.status_errors > 0) die(url + " answered with errors under load:\n" + out);
  return r;
}

// The child sides: our two servers, each in a process of its own.
int serve_child(const std::string& path) {
  return kc::run_main([&]() -> kc::Task<int> {
    auto share = co_await kc::share_file(path, 0);
    if (!share) {
      std::cout << "Error: " << share.error().message << std::endl;
      co_return 1;
    }
    std::cout << share->url << std::endl;
    auto ended = co_await share->wait();
    co_return ended ? 0 : 1;
  });
}

int bridge_child(const std::string& port) {
  return kc::run_main([&]() -> kc::Task<int> {
    kc::BridgeOptions options;
    options.port = static_cast<uint16_t>(std::stoul(port));
    // Returns only when it could not serve.
    auto served = co_await kc::run_bridge(options);
    std::cout << "Error: " << (served ? std::string("the bridge stopped") : served.error().message) << std::endl;
    co_return 1;
  });
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string fixed(double v, int digits) {
  std::ostringstream o;
  o.precision(digits);
  o << std::fixed << v;
  return o.str();
}

std::string gib_s(double bytes_per_s) { return fixed(bytes_per_s / (1024.0 * 1024 * 1024), 2) + " GiB/s"; }

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Runs `ours` and `theirs` once per round, taking turns at going first.
template <class Ours, class Theirs>
void alternate(int rounds, Ours ours, Theirs theirs) {
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      ours();
      theirs();
    } else {
      theirs();
      ours();
    }
  }
}

struct Verdict {
  bool all_met = true;
  void line(const std::string& what, bool met, const std::string& goal) {
    all_met = all_met && met;
    std::cout << what << (met ? "" : "   (goal: " + goal + ")") << "\n";
  }
};

struct Options {
  uint64_t size_mib = 1024;
  int rounds = 3;
  int secs = 10;
  bool share = true;
  bool bridge = true;
};

Options parse_options(int argc, char** argv) {
  const std::string usage =
      "usage: bench_cli_versus_nginx [--size-mib N] [--rounds N] [--secs N] [--only share|bridge]";
  Options o;
  for (int i = 1; i < argc; i += 2) {
    const std::string opt = argv[i];
    if (i + 1 >= argc) die(usage);
    const std::string val = argv[i + 1];
    if (opt == "--size-mib") o.size_mib = std::strtoull(val.c_str(), nullptr, 10);
    else if (opt == "--rounds") o.rounds = std::clamp(std::atoi(val.c_str()), 1, 20);
    else if (opt == "--secs") o.secs = std::clamp(std::atoi(val.c_str()), 1, 60);
    else if (opt == "--only" && (val == "share" || val == "bridge")) {
      o.share = val == "share";
      o.bridge = val == "bridge";
    } else die(usage);
  }
  if (o.size_mib == 0) die("--size-mib must be at least 1");
  return o;
}

void write_nginx_conf(const fs::path& dir, uint16_t port) {
  for (const char* sub : {"body", "proxy", "fastcgi", "uwsgi", "scgi"}) fs::create_directories(dir / sub);
  std::ofstream conf(dir / "nginx.conf");
  // One worker per core, like our runtime's threads. Connections are never
  // closed for their number of requests, as ours are not.
  conf << "daemon off;\nmaster_process on;\nworker_processes auto;\n"
       << "pid " << (dir / "nginx.pid").string() << ";\nerror_log " << (dir / "error.log").string()
       << ";\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n  sendfile on;\n"
       << "  tcp_nopush on;\n  keepalive_requests 1000000000;\n  default_type application/octet-stream;\n"
       << "  client_body_temp_path " << (dir / "body").string() << ";\n"
       << "  proxy_temp_path " << (dir / "proxy").string() << ";\n"
       << "  fastcgi_temp_path " << (dir / "fastcgi").string() << ";\n"
       << "  uwsgi_temp_path " << (dir / "uwsgi").string() << ";\n"
       << "  scgi_temp_path " << (dir / "scgi").string() << ";\n"
       << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << dir.string() << ";\n"
       << "    location = /hello {\n      default_type application/json;\n      return 200 '" << HELLO_BODY
       << "';\n    }\n  }\n}\n";
}

struct Nginx {
  uint16_t port = 0;
  pid_t pid = -1;
};

// One server's figures of one kind, a value per round.
struct Series {
  std::vector<double> values;
  std::vector<double> cpu;  // the server's CPU seconds per unit of work
};

std::string cpu_line(const std::string& ours, const Series& a, const Series& b, double scale, const std::string& unit) {
  const double x = median(a.cpu) * scale, y = median(b.cpu) * scale;
  return "     server CPU: " + ours + " " + fixed(x, 1) + " " + unit + "   nginx " + fixed(y, 1) + " " + unit +
         "   ratio " + fixed(x / y, 2);
}

// The share and nginx serving the same file.
void compare_share(const Options& o, const fs::path& self, const fs::path& dir, const fs::path& script,
                   const Nginx& nginx, Verdict& verdict) {
  const uint16_t nginx_port = nginx.port;
  const fs::path file = dir / "movie.mp4";
  const uint64_t size = o.size_mib << 20;
  {
    // Sparse: the same bytes (zeros) for both servers, nothing written to disk.
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) die("cannot create the test file");
    ::close(fd);
  }
  Child share = spawn({self.string(), "--serve-child", file.string()}, true);
  const std::string url = read_line(share.out);
  ::close(share.out);
  const size_t port_at = url.find(':', 7), path_at = url.find('/', 7);
  if (!url.starts_with("http://") || port_at == std::string::npos || path_at == std::string::npos) {
    die("the share did not start: " + url);
  }
  const auto share_port = static_cast<uint16_t>(std::stoi(url.substr(port_at + 1, path_at - port_at - 1)));
  const std::string share_path = url.substr(path_at);
  const std::string share_url = "http://127.0.0.1:" + std::to_string(share_port) + share_path;
  const std::string nginx_url = "http://127.0.0.1:" + std::to_string(nginx_port) + "/movie.mp4";

  std::cout << "share: " << o.size_mib << " MiB file, " << o.rounds << " round(s), medians" << std::endl;
  constexpr double GIB = 1024.0 * 1024 * 1024;
  one_download(share_port, share_path, size);  // warms the page cache
  Series ours, theirs;
  const auto download = [&](uint16_t port, const std::string& path, pid_t pid, Series& into) {
    const double cpu = cpu_seconds(pid);
    into.values.push_back(one_download(port, path, size));
    into.cpu.push_back((cpu_seconds(pid) - cpu) / (static_cast<double>(size) / GIB));
  };
  alternate(
      o.rounds, [&] { download(share_port, share_path, share.pid, ours); },
      [&] { download(nginx_port, "/movie.mp4", nginx.pid, theirs); });
  double a = median(ours.values), b = median(theirs.values);
  verdict.line("  1 client:    share " + gib_s(a) + "   nginx " + gib_s(b) + "   ratio " + fixed(a / b, 2),
               a / b >= SHARE_GOAL, ">= " + fixed(SHARE_GOAL, 2));
  std::cout << cpu_line("share", ours, theirs, 1e3, "ms/GiB") << "\n";

  ours = theirs = Series{};
  const auto moved = [&](const std::string& target, pid_t pid, Series& into) {
    const WrkResult r = run_wrk(script, target, SHARE_CLIENTS, o.secs, pid);
    into.values.push_back(r.bytes / r.secs);
    into.cpu.push_back(r.server_cpu / (r.bytes / GIB));
  };
  alternate(
      o.rounds, [&] { moved(share_url, share.pid, ours); }, [&] { moved(nginx_url, nginx.pid, theirs); });
  a = median(ours.values);
  b = median(theirs.values);
  verdict.line("  " + std::to_string(SHARE_CLIENTS) + " clients:  share " + gib_s(a) + "   nginx " + gib_s(b) +
                   "   ratio " + fixed(a / b, 2),
               a / b >= SHARE_GOAL, ">= " + fixed(SHARE_GOAL, 2));
  std::cout << cpu_line("share", ours, theirs, 1e3, "ms/GiB") << "\n";

  const uint64_t peak = status_kib(share.pid, "VmHWM:");
  verdict.line("  share peak memory (VmHWM): " + fixed(peak / 1024.0, 1) + " MiB", peak < SHARE_PEAK_LIMIT_KIB,
               "under 30 MB");
  end_child(share.pid);
  forget_child(share.pid);
  std::filesystem::remove(file);
}

// The bridge's /hello and nginx's fixed answer with the same body.
void compare_hello(const Options& o, const fs::path& self, const fs::path& script, const Nginx& nginx,
                   Verdict& verdict) {
  const uint16_t nginx_port = nginx.port;
  const uint16_t bridge_port = free_loopback_port();
  Child bridge = spawn({self.string(), "--bridge-child", std::to_string(bridge_port)}, true);
  read_line(bridge.out);  // the banner
  ::close(bridge.out);
  wait_for_port(bridge_port, "the bridge");
  for (const uint16_t port : {bridge_port, nginx_port}) {
    std::string body;
    const auto head = exchange(port, "/hello", [&](std::string_view part) { body += part; });
    if (!head || !head->starts_with("HTTP/1.1 200") || body != HELLO_BODY)
      die("unexpected /hello answer on port " + std::to_string(port) + ": " + head.value_or("none") + "\r\n\r\n" +
          body);
  }
  const std::string bridge_url = "http://127.0.0.1:" + std::to_string(bridge_port) + "/hello";
  const std::string nginx_url = "http://127.0.0.1:" + std::to_string(nginx_port) + "/hello";

  std::cout << "bridge /hello: " << HELLO_CONNECTIONS << " keep-alive connections, " << o.secs << " s, " << o.rounds
            << " round(s), medians" << std::endl;
  // A short warm-up each, so thread caches and the like are not counted as growth.
  run_wrk(script, bridge_url, HELLO_CONNECTIONS, 2, bridge.pid);
  run_wrk(script, nginx_url, HELLO_CONNECTIONS, 2, nginx.pid);
  Series rps_ours, rps_theirs, p99_ours, p99_theirs;
  std::vector<uint64_t> rss;  // the bridge's, after each of its rounds
  const auto load = [&](const std::string& target, pid_t pid, Series& rps, Series& p99) {
    const WrkResult r = run_wrk(script, target, HELLO_CONNECTIONS, o.secs, pid);
    rps.values.push_back(r.requests / r.secs);
    rps.cpu.push_back(r.server_cpu / r.requests);
    p99.values.push_back(r.p99_ms);
  };
  alternate(
      o.rounds,
      [&] {
        load(bridge_url, bridge.pid, rps_ours, p99_ours);
        rss.push_back(status_kib(bridge.pid, "VmRSS:"));
      },
      [&] { load(nginx_url, nginx.pid, rps_theirs, p99_theirs); });
  const double rps_a = median(rps_ours.values), rps_b = median(rps_theirs.values);
  const double p99_a = median(p99_ours.values), p99_b = median(p99_theirs.values);
  verdict.line("  requests/s:  bridge " + fixed(rps_a, 0) + "   nginx " + fixed(rps_b, 0) + "   ratio " +
                   fixed(rps_a / rps_b, 2),
               rps_a / rps_b >= HELLO_RPS_GOAL, ">= " + fixed(HELLO_RPS_GOAL, 2));
  verdict.line("  p99 latency: bridge " + fixed(p99_a, 2) + " ms   nginx " + fixed(p99_b, 2) + " ms   ratio " +
                   fixed(p99_a / p99_b, 2),
               p99_a / p99_b <= HELLO_P99_GOAL, "<= " + fixed(HELLO_P99_GOAL, 2));
  std::cout << cpu_line("bridge", rps_ours, rps_theirs, 1e6, "us/request") << "\n";
  std::string sizes;
  for (const uint64_t kib : rss) sizes += (sizes.empty() ? "" : ", ") + fixed(kib / 1024.0, 1);
  const uint64_t growth = rss.back() > rss.front() ? rss.back() - rss.front() : 0;
  verdict.line("  bridge resident memory after each round: " + sizes + " MiB", growth <= BRIDGE_GROWTH_LIMIT_KIB,
               "growth at most " + std::to_string(BRIDGE_GROWTH_LIMIT_KIB / 1024) + " MiB");
  end_child(bridge.pid);
  forget_child(bridge.pid);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--serve-child") return serve_child(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--bridge-child") return bridge_child(argv[2]);
  const Options o = parse_options(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);

  const bool isolated = isolate_network();
  std::cout << "network: " << (isolated ? "private namespace (loopback only)" : "host loopback") << "\n";
  std::cout << "load average at start: " << load_average() << std::endl;

  // Well past the planned time: the wrk runs plus generous room for the
  // downloads and the starts.
  const int planned = o.rounds * 2 * o.secs * 2 + 2 * 2;
  std::thread([limit = planned * 3 + 300] {
    std::this_thread::sleep_for(std::chrono::seconds(limit));
    die("the run took longer than " + std::to_string(limit) + " s");
  }).detach();

  char tmpl[] = "/tmp/kc-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp failed");
  const fs::path dir = tmpl;
  {
    std::lock_guard lock(g_mu);
    g_dir = dir;
  }
  // nginx's workers may run as another user: they must be able to read it.
  ::chmod(tmpl, 0755);
  const fs::path script = dir / "result.lua";
  std::ofstream(script) << WRK_SCRIPT;

  const uint16_t nginx_port = free_loopback_port();
  write_nginx_conf(dir, nginx_port);
  const Nginx nginx{nginx_port, spawn({"nginx", "-p", dir.string(), "-e", (dir / "error.log").string(), "-c",
                                       (dir / "nginx.conf").string()},
                                      false)
                                    .pid};
  wait_for_port(nginx_port, "nginx");

  char self[4096];
  const ssize_t self_len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (self_len <= 0) die("cannot find this program");
  self[self_len] = 0;

  Verdict verdict;
  if (o.share) compare_share(o, self, dir, script, nginx, verdict);
  if (o.bridge) compare_hello(o, self, script, nginx, verdict);
  std::cout << "load average at end: " << load_average() << "\n";
  std::cout << (verdict.all_met ? "every goal met" : "a goal was missed") << std::endl;

  end_children();
  remove_dir();
  return verdict.all_met ? 0 : 3;
}
