// Throughput of the file share against nginx (sendfile on) serving the same
// file, with 1 and with 16 concurrent clients, plus the share's peak memory.
//
//   bench_serve_throughput [--size-mib N] [--rounds N]
//
// Runs in a network namespace of its own when the system allows it (only a
// loopback there), so nothing the servers listen on is reachable from outside;
// all traffic goes to 127.0.0.1 in any case. Both servers are child processes,
// started and ended by this program.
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
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "serve/share.hpp"

namespace {

namespace fs = std::filesystem;

// What a failure must clean up: the servers started and the temporary folder.
std::vector<pid_t> g_children;
// Stays empty until mkdtemp succeeds, so an earlier die removes nothing.
fs::path g_dir;

// Each child gets SIGTERM and is then reaped, in start order; clearing the list makes a second
// call do nothing.
void end_children() {
  for (const pid_t pid : g_children) {
    ::kill(pid, SIGTERM);
    int st = 0;
    ::waitpid(pid, &st, 0);
  }
  g_children.clear();
}

// Stops every child and removes the temporary folder before exiting with status 1.
[[noreturn]] void die(const std::string& what) {
  std::cerr << "bench_serve_throughput: " << what << "\n";
  end_children();
  if (!g_dir.empty()) {
    std::error_code ec;
    fs::remove_all(g_dir, ec);
  }
  std::exit(1);
}

// A fresh network namespace with only the loopback interface, up.
bool isolate_network() {
  // Tries a plain network namespace first, then one inside a new user namespace; if both fail, the
  // caller stays on the host loopback.
  if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // The current flags are read first so that OR-ing in UP and RUNNING keeps the flags the
  // interface already has.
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
  // rt_dev takes a non-const char*, which is why the name sits in a local array.
  char lo[] = "lo";
  rt.rt_dev = lo;
  ok = ok && ::ioctl(s, SIOCADDRT, &rt) == 0;
  ::close(s);
  return ok;
}

// Binding port 0 lets the kernel choose a port, and getsockname reads back the port it chose; the
// socket is closed before returning, so nginx can bind the port afterwards.
uint16_t free_loopback_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    die("no free loopback port");
  }
  ::close(s);
  return ntohs(a.sin_port);
}

// A connect that succeeds means something is listening; main calls this in a loop to wait for
// nginx.
bool port_open(uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// One whole GET; returns the body length, or -1 when the answer was not a
// complete 200 of `expect` bytes.
int64_t fetch(uint16_t port, const std::string& path, uint64_t expect) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  // Connection: close lets the reader treat the server closing the connection as the end of the
  // body.
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(s, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) {
    ::close(s);
    return -1;
  }
  std::vector<char> buf(256 * 1024);
  std::string head;
  uint64_t body = 0;
  bool in_body = false;
  for (;;) {
    const ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
    // A read of 0 (peer closed) or an error ends the loop; the checks below then decide whether
    // the answer counts.
    if (n <= 0) break;
    if (in_body) {
      body += static_cast<uint64_t>(n);
      continue;
    }
    head.append(buf.data(), static_cast<size_t>(n));
    const size_t end = head.find("\r\n\r\n");
    if (end != std::string::npos) {
      in_body = true;
      // Bytes after the blank line that came in the same read already belong to the body: with a
      // head buffer of 1000 bytes and the separator at 200, the body starts at 1000 - 200 - 4 =
      // 796.
      body = head.size() - end - 4;
      head.resize(end);
    }
  }
  ::close(s);
  // Only the status line prefix and the exact body length are checked; the headers are not parsed
  // further.
  if (!head.starts_with("HTTP/1.1 200") || body != expect) {
    std::cerr << "answer: " << head.substr(0, head.find('\r')) << ", " << body << " of " << expect << " bytes\n";
    return -1;
  }
  return static_cast<int64_t>(body);
}

// Bytes per second of `clients` simultaneous whole-file downloads.
double measure(uint16_t port, const std::string& path, uint64_t size, int clients) {
  // Any thread can set this flag; it is read only after all threads have joined.
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  // The clock starts before the threads are created, so the time to start them counts toward the
  // measurement.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      if (fetch(port, path, size) < 0) failed = true;
    });
  }
  for (auto& t : threads) t.join();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (failed) die("a download on port " + std::to_string(port) + " failed or came back short");
  // Total bytes over elapsed time: 16 clients each fetching 1 GiB in 8 s gives 2 GiB/s.
  return static_cast<double>(size) * clients / took.count();
}

// VmHWM is the peak resident size in kB; strtoull skips the spaces after the 6-character label.
// Returns 0 when the file or the line is missing.
uint64_t peak_memory_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

struct Child {
  pid_t pid = -1;
  // Stays -1 when the child was started without a pipe.
  int out = -1;  // its standard output, read end
};

Child spawn(const std::vector<std::string>& argv, bool pipe_out) {
  int fds[2] = {-1, -1};
  if (pipe_out && ::pipe(fds) != 0) die("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    // In the child, stdout is pointed at the pipe's write end, and both original descriptors are
    // closed so only fd 1 refers to the pipe.
    if (pipe_out) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    // Reached only when execvp fails; _exit avoids running the parent's exit handlers in the
    // forked copy, and 127 is the exit status used for a command that could not run.
    std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
    ::_exit(127);
  }
  // The parent closes its copy of the write end, so read_line sees end of file once the child
  // exits.
  if (pipe_out) ::close(fds[1]);
  g_children.push_back(pid);
  return {pid, fds[0]};
}



// Reads one byte at a time so nothing past the newline is consumed; at end of file it returns what
// it has, possibly an empty string.
std::string read_line(int fd) {
  std::string line;
  char ch;
  while (::read(fd, &ch, 1) == 1 && ch != '\n') line += ch;
  return line;
}

// The child side: share the file and report the address on stdout.
int serve_child(const std::string& path) {
  // std::endl flushes, so the parent sees the URL line at once even though a pipe makes stdout
  // fully buffered; the child then blocks in wait() until the share ends.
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

// Takes a copy and sorts it; with an even count it picks the upper middle, so four values give
// index 2.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string gib_s(double bytes_per_s) {
  std::ostringstream o;
  o.precision(2);
  o << std::fixed << bytes_per_s / (1024.0 * 1024 * 1024) << " GiB/s";
  return o.str();
}

}  // namespace

int main(int argc, char** argv) {
  // The program starts itself again in this mode to run the share as a separate child.
  if (argc == 3 && std::string(argv[1]) == "--serve-child") return serve_child(argv[2]);

  uint64_t size_mib = 1024;
  int rounds = 3;
  // Options are read in pairs; a trailing argument without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--size-mib") size_mib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (opt == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    else die("usage: bench_serve_throughput [--size-mib N] [--rounds N]");
  }
  // strtoull returns 0 for text that is not a number, so a bad value is also refused here.
  if (size_mib == 0) die("--size-mib must be at least 1");

  // This must happen before any server starts, so that both children inherit the namespace.
  const bool isolated = isolate_network();
  std::cout << "network: " << (isolated ? "private namespace (loopback only)" : "host loopback") << std::endl;

  char tmpl[] = "/tmp/kc-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp failed");
  const fs::path dir = tmpl;
  g_dir = dir;
  // nginx's workers may run as another user: they must be able to read it.
  ::chmod(tmpl, 0755);
  const fs::path file = dir / "movie.mp4";
  // With the default of 1024 MiB, this is 1 GiB.
  const uint64_t size = size_mib << 20;
  {
    // Sparse: the same bytes (zeros) for both servers, nothing written to disk.
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) die("cannot create the test file");
    ::close(fd);
  }

  // nginx, with a configuration of its own in the temporary directory.
  const uint16_t nginx_port = free_loopback_port();
  // These temporary paths, and the ones in the configuration below, keep nginx writing only inside
  // the temporary folder.
  for (const char* sub : {"body", "proxy", "fastcgi", "uwsgi", "scgi"}) fs::create_directories(dir / sub);
  {
    std::ofstream conf(dir / "nginx.conf");
    // With daemon off, nginx stays in the process this program started, so end_children can stop
    // it.
    conf << "daemon off;\nmaster_process on;\nworker_processes auto;\n"
         << "pid " << (dir / "nginx.pid").string() << ";\nerror_log " << (dir / "error.log").string()
         << ";\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n  sendfile on;\n"
         << "  tcp_nopush on;\n  default_type application/octet-stream;\n"
         << "  client_body_temp_path " << (dir / "body").string() << ";\n"
         << "  proxy_temp_path " << (dir / "proxy").string() << ";\n"
         << "  fastcgi_temp_path " << (dir / "fastcgi").string() << ";\n"
         << "  uwsgi_temp_path " << (dir / "uwsgi").string() << ";\n"
         << "  scgi_temp_path " << (dir / "scgi").string() << ";\n"
         << "  server {\n    listen 127.0.0.1:" << nginx_port << ";\n    root " << dir.string()
         << ";\n  }\n}\n";
  }
  spawn({"nginx", "-p", dir.string(), "-e", (dir / "error.log").string(), "-c",
                       (dir / "nginx.conf").string()},
                      false);

  char self[4096];
  // readlink does not add a terminating NUL, so one byte is kept free for the terminator set
  // below.
  const ssize_t self_len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (self_len <= 0) die("cannot find this program");
  self[self_len] = 0;
  Child share = spawn({self, "--serve-child", file.string()}, true);
  // Blocks until the share prints its first line; an "Error:" line fails the URL check below.
  const std::string url = read_line(share.out);
  const size_t port_at = url.find(':', 7), path_at = url.find('/', 7);
  if (!url.starts_with("http://") || port_at == std::string::npos || path_at == std::string::npos) {
    die("the share did not start: " + url);
  }
  const auto share_port = static_cast<uint16_t>(std::stoi(url.substr(port_at + 1, path_at - port_at - 1)));
  const std::string share_path = url.substr(path_at);

  // Polls for up to 100 × 50 ms, which is 5 seconds.
  for (int i = 0; i < 100 && !port_open(nginx_port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!port_open(nginx_port)) die("nginx did not start");

  std::cout << "file: " << size_mib << " MiB, " << rounds << " round(s), median of each\n";
  // This download is not timed. It only warms the page cache before the timed rounds.
  measure(share_port, share_path, size, 1);  // warm the page cache
  bool all_met = true;
  for (int clients : {1, 16}) {
    std::vector<double> ours, theirs;
    // The share and nginx alternate within each round, so both see similar cache and machine
    // conditions.
    for (int r = 0; r < rounds; ++r) {
      ours.push_back(measure(share_port, share_path, size, clients));
      theirs.push_back(measure(nginx_port, "/movie.mp4", size, clients));
    }
    const double a = median(ours), b = median(theirs);
    const double ratio = a / b;
    // The run passes only when the share's median is at least 0.8 of nginx's for both 1 and 16
    // clients.
    all_met = all_met && ratio >= 0.8;
    std::cout << clients << " client" << (clients > 1 ? "s" : " ") << ":  share " << gib_s(a) << "   nginx "
              << gib_s(b) << "   ratio " << ratio << (ratio >= 0.8 ? "" : "  (below 0.8)") << "\n";
  }
  // The share's status is read while it is still running, before end_children reaps it and its
  // /proc entry disappears.
  const uint64_t peak = peak_memory_kib(share.pid);
  // The limit is in decimal bytes: peak kB × 1024 must stay under 30,000,000.
  const bool small = peak * 1024 < 30'000'000;
  std::cout << "share peak memory (VmHWM): " << peak / 1024.0 << " MiB" << (small ? "" : "  (30 MB or more)") << "\n";

  ::close(share.out);
  end_children();
  std::error_code ec;
  fs::remove_all(dir, ec);
  // Exit status 3 means a target was missed; status 1 comes from die.
  return all_met && small ? 0 : 3;
}
