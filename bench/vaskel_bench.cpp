// vaskel_bench: the load client and the timers of scripts/bench. It runs in
// the benchmark sandbox against kivsim's bus, the daemon, the daemon's named
// and the upstream name server, and prints one line per measurement:
//
//   sample NAME VALUE   one of several repeated measurements of NAME
//   value NAME VALUE    a measurement taken once
//
// which bench/report.py turns into the table and the figures. Any failure
// (a lookup that does not resolve, a commit not acknowledged with result 0, a
// command that exits non-zero) ends it with one line on stderr and status 1,
// so that a broken set-up never passes for a fast one.
//
//   vaskel_bench lookup [--name N] [--rounds R] [--seconds S] [--inflight K]
//       Lookups of N (cached in named) through the daemon and by direct
//       getaddrinfo from this process, same hints, 1 and K in flight, in
//       alternating order, R rounds of S seconds per kind. Each round also
//       times lookups to a component that answers at once without resolving
//       (the cost of the bus alone).
//   vaskel_bench load --count C [--name N] [--inflight K]
//       C lookups through the daemon, K in flight; with this process's CPU
//       time per lookup.
//   vaskel_bench direct --count C [--name N] [--inflight K]
//       C direct getaddrinfo calls from K threads; with this process's CPU
//       time per lookup.
//   vaskel_bench activation --key KEY --value A --value B [--count N] [--label L]
//                           [--expect-named] [--stop-named] [--stdin FILE]...
//                           [-- COMMAND ARG...]
//       N commits, each after setting KEY to the next value in turn; each is
//       timed from the commit request until its reply, which kivsim sends when
//       the daemon's conf_read_ack arrives. With a COMMAND, each commit is
//       followed by a timed run of COMMAND (stdin from the next --stdin file
//       in turn; after stopping every named process with --stop-named).
//   vaskel_bench startup --vaskel PATH [--baseline PATH] [--count N] [--settle-ms MS]
//       N starts of the daemon, each timed from its exec until a bus monitor
//       sees its ready_for_conf; after its first read is acknowledged and MS
//       have passed, its resident and private dirty memory. With --baseline,
//       the same memory figures of that program, started after each daemon.
//   vaskel_bench recovery --count N --daemon-pid PID --key KEY --value A --value B
//                         [--settle-ms MS] -- COMMAND ARG...
//       N rounds, each: kills the one running named and times until a named
//       answers for "localhost" on 127.0.0.1:53 again (the daemon's watch
//       brings it back); then, with the daemon stopped (SIGSTOP), every named
//       stopped and COMMAND (named alone) timed until a named answers; then
//       one commit that restarts named, so that the watch's count of
//       restarts starts afresh each round. MS between the steps.
//   vaskel_bench peer --name N --hosts-name H [--varlink PATH] [--rounds R]
//                     [--seconds S] [--inflight K]
//       The daemon against the varlink lookup service at PATH (default
//       /run/systemd/resolve/io.systemd.Resolve), both asked for the same
//       names in alternating order, R rounds: H (from /etc/hosts) and N
//       (cached by both) one at a time, and N with K in flight.
//   vaskel_bench varlink-load --count C [--name N] [--inflight K] [--varlink PATH]
//       C lookups over varlink, K in flight; with this process's CPU time per
//       lookup.
//
// lookup and peer take --latencies DIR: every single-lookup latency of each
// road is appended to DIR/latency_ROAD_us.txt, one per line, for the
// distributions that bench/report.py draws. activation takes --rounds R (a
// ratio of the medians of the two sides per round, as "sample LABEL_ratio")
// and --daemon-pid PID (the daemon is stopped while COMMAND runs, so that its
// named watch does not start a named of its own meanwhile; once it goes on,
// the named it starts again is waited for).
//
// Every command takes --bus PATH (default $KIV_BUS, else /run/kiv/bus).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/bench_bus.h"
#include "bench/stats.h"
#include "kivbus/lookup_records.h"
#include "vaskel/os/system.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const char kDaemonName[] = "vas_kel";
const char kEchoName[] = "bench_echo";

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "vaskel_bench: %s\n", message.c_str());
  std::exit(1);
}

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

void sample(const std::string& name, double value) {
  std::printf("sample %s %.6g\n", name.c_str(), value);
  std::fflush(stdout);
}

void value(const std::string& name, double v) {
  std::printf("value %s %.6g\n", name.c_str(), v);
  std::fflush(stdout);
}

// Appends every latency of `road` to DIR/latency_ROAD_us.txt when --latencies
// names a folder.
void keep_latencies(const std::string& dir, const std::string& road,
                    const std::vector<double>& latencies_us) {
  if (dir.empty()) return;
  std::ofstream out(dir + "/latency_" + road + "_us.txt", std::ios::app);
  for (double v : latencies_us) out << v << '\n';
  if (!out) die("cannot write the latencies of " + road + " into " + dir);
}

// ---- command line ---------------------------------------------------------

struct Options {
  std::string bus;
  std::string name = "www.lab";
  int rounds = 5;
  double seconds = 2;
  int inflight = 16;
  long count = 0;
  std::string key;
  std::vector<std::string> values;
  std::string label = "activation";
  bool expect_named = false;
  bool stop_named = false;
  std::vector<std::string> stdins;
  std::vector<std::string> command;
  std::string vaskel;
  std::string baseline;
  int settle_ms = 300;
  std::string hosts_name;
  std::string varlink = "/run/systemd/resolve/io.systemd.Resolve";
  std::string latencies;
  pid_t daemon_pid = 0;
};

Options parse(int argc, char** argv) {
  Options o;
  const char* env = std::getenv("KIV_BUS");
  o.bus = env != nullptr && *env != '\0' ? env : "/run/kiv/bus";
  using Setter = std::function<void(const std::string&)>;
  const std::map<std::string, Setter> with_value = {
      {"--bus", [&](const std::string& v) { o.bus = v; }},
      {"--name", [&](const std::string& v) { o.name = v; }},
      {"--rounds", [&](const std::string& v) { o.rounds = std::atoi(v.c_str()); }},
      {"--seconds", [&](const std::string& v) { o.seconds = std::atof(v.c_str()); }},
      {"--inflight", [&](const std::string& v) { o.inflight = std::atoi(v.c_str()); }},
      {"--count", [&](const std::string& v) { o.count = std::atol(v.c_str()); }},
      {"--key", [&](const std::string& v) { o.key = v; }},
      {"--value", [&](const std::string& v) { o.values.push_back(v); }},
      {"--label", [&](const std::string& v) { o.label = v; }},
      {"--stdin", [&](const std::string& v) { o.stdins.push_back(v); }},
      {"--vaskel", [&](const std::string& v) { o.vaskel = v; }},
      {"--baseline", [&](const std::string& v) { o.baseline = v; }},
      {"--settle-ms", [&](const std::string& v) { o.settle_ms = std::atoi(v.c_str()); }},
      {"--hosts-name", [&](const std::string& v) { o.hosts_name = v; }},
      {"--varlink", [&](const std::string& v) { o.varlink = v; }},
      {"--latencies", [&](const std::string& v) { o.latencies = v; }},
      {"--daemon-pid",
       [&](const std::string& v) { o.daemon_pid = static_cast<pid_t>(std::atol(v.c_str())); }},
  };
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      for (++i; i < argc; ++i) o.command.push_back(argv[i]);
      break;
    }
    if (a == "--expect-named") {
      o.expect_named = true;
    } else if (a == "--stop-named") {
      o.stop_named = true;
    } else if (auto it = with_value.find(a); it != with_value.end()) {
      if (i + 1 >= argc) die(a + " needs a value");
      it->second(argv[++i]);
    } else {
      die("unknown option " + a);
    }
  }
  if (o.rounds < 1 || o.seconds <= 0 || o.inflight < 1) {
    die("rounds, seconds and inflight must be positive");
  }
  return o;
}

// ---- processes --------------------------------------------------------------

// Starts `argv` with stdin from `stdin_path` (/dev/null when empty) and
// stdout and stderr on /dev/null; 0 on failure.
pid_t spawn(const std::vector<std::string>& argv, const std::string& stdin_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(
      &actions, 0, stdin_path.empty() ? "/dev/null" : stdin_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& s : argv) args.push_back(const_cast<char*>(s.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : 0;
}

int wait_status(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The pids of live processes whose command name is `comm`.
std::vector<pid_t> processes_named(const std::string& comm) {
  std::vector<pid_t> out;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    size_t open = line.find('(');
    size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size()) {
      continue;
    }
    if (line.substr(open + 1, close - open - 1) != comm) continue;
    if (line[close + 2] == 'Z' || line[close + 2] == 'X') continue;
    out.push_back(static_cast<pid_t>(pid));
  }
  closedir(dir);
  return out;
}

// Kills every named of the sandbox (the PID namespace shows no other) and
// waits until none is left.
void stop_named() {
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::vector<pid_t> pids = processes_named("named");
    if (pids.empty()) return;
    if (Clock::now() > deadline) die("named does not stop");
    for (pid_t pid : pids) kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// "Rss" and "Private_Dirty" of /proc/PID/smaps_rollup, in kB.
bool memory_of(pid_t pid, double* rss_kb, double* private_dirty_kb) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  double kb = 0;
  bool got_rss = false, got_dirty = false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    if (!(fields >> key >> kb)) continue;
    if (key == "Rss:") {
      *rss_kb = kb;
      got_rss = true;
    } else if (key == "Private_Dirty:") {
      *private_dirty_kb = kb;
      got_dirty = true;
    }
  }
  return got_rss && got_dirty;
}

// ---- lookups ----------------------------------------------------------------

struct Phase {
  uint64_t completed = 0;
  double seconds = 0;
  std::vector<double> latencies_us;
  double per_second() const { return seconds > 0 ? static_cast<double>(completed) / seconds : 0; }
};

addrinfo daemon_hints() {
  // What the daemon asks getaddrinfo for on a request without hints while
  // both families are enabled.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  return hints;
}

bool direct_lookup(const std::string& name, const addrinfo& hints) {
  addrinfo* list = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (list != nullptr) freeaddrinfo(list);
  return rc == 0;
}

// Direct getaddrinfo calls for `seconds`, from `threads` threads at once;
// latencies are kept for one thread only.
Phase direct_phase(const std::string& name, int threads, double seconds) {
  addrinfo hints = daemon_hints();
  Phase phase;
  Clock::time_point start = Clock::now();
  Clock::time_point deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  if (threads == 1) {
    Clock::time_point last = start;
    while (last < deadline) {
      Clock::time_point t0 = Clock::now();
      if (!direct_lookup(name, hints)) die("direct getaddrinfo of " + name + " failed");
      last = Clock::now();
      phase.latencies_us.push_back(std::chrono::duration<double, std::micro>(last - t0).count());
      ++phase.completed;
    }
    phase.seconds = seconds_between(start, last);
    return phase;
  }
  std::atomic<uint64_t> completed{0};
  std::atomic<bool> failed{false};
  std::vector<Clock::time_point> ends(static_cast<size_t>(threads), start);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t]() {
      Clock::time_point now = Clock::now();
      while (now < deadline) {
        if (!direct_lookup(name, hints)) failed = true;
        completed.fetch_add(1, std::memory_order_relaxed);
        now = Clock::now();
      }
      ends[static_cast<size_t>(t)] = now;
    });
  }
  for (std::thread& w : workers) w.join();
  if (failed) die("direct getaddrinfo of " + name + " failed");
  Clock::time_point last = start;
  for (Clock::time_point e : ends) last = std::max(last, e);
  phase.completed = completed;
  phase.seconds = seconds_between(start, last);
  return phase;
}

// Sends lookup requests to a component on the bus (the daemon, or the echo
// component) and reads its replies.
class DaemonClient {
 public:
  DaemonClient(const std::string& bus_path, const std::string& name,
               const std::string& component = kDaemonName)
      : name_(name) {
    // Names on the bus are not shared: each client joins under its own.
    static int clients = 0;
    std::string error;
    std::string me = "bench." + std::to_string(getpid()) + "." + std::to_string(++clients);
    if (!bus_.connect(bus_path, &error) || !bus_.insert(me, &error) ||
        !bus_.find(component, &daemon_, &error)) {
      die(error);
    }
  }

  // Lookups of the name for `seconds` (or until `count` are answered when
  // count > 0), `inflight` outstanding at any time. Any reply other than a
  // success with addresses ends the program.
  Phase run(int inflight, double seconds, uint64_t count = 0) {
    Phase phase;
    std::unordered_map<int32_t, Clock::time_point> outstanding;
    Clock::time_point start = Clock::now();
    Clock::time_point deadline =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    uint64_t sent = 0;
    auto more = [&]() { return count > 0 ? sent < count : Clock::now() < deadline; };
    Clock::time_point last = start;
    while (static_cast<int>(outstanding.size()) < inflight && more()) {
      send_one(&outstanding);
      ++sent;
    }
    while (!outstanding.empty()) {
      Kiv_Frame f;
      Kiv_Transport::Receive got = bus_.receive(&f, 10000);
      if (got == Kiv_Transport::Receive::kClosed) die("the bus closed the connection");
      if (got == Kiv_Transport::Receive::kNothing) die("no lookup reply within 10 s");
      if (f.msg_class != kiv_class::kLookup || f.from != daemon_) continue;
      LookupReply head{};
      if (f.payload.size() < sizeof head) die("short lookup reply");
      std::memcpy(&head, f.payload.data(), sizeof head);
      auto it = outstanding.find(head.id);
      if (it == outstanding.end()) continue;
      if (head.result != 0 || head.count <= 0 ||
          f.payload.size() != lookup_reply_size(static_cast<size_t>(head.count))) {
        die("lookup of " + name_ + " through the daemon failed: result " +
            std::to_string(head.result) + ", " + std::to_string(head.count) + " addresses");
      }
      last = Clock::now();
      if (inflight == 1) {
        phase.latencies_us.push_back(
            std::chrono::duration<double, std::micro>(last - it->second).count());
      }
      outstanding.erase(it);
      ++phase.completed;
      if (more()) {
        send_one(&outstanding);
        ++sent;
      }
    }
    phase.seconds = seconds_between(start, last);
    return phase;
  }

 private:
  void send_one(std::unordered_map<int32_t, Clock::time_point>* outstanding) {
    LookupRequest request;
    std::memset(&request, 0, sizeof request);
    std::strncpy(request.name, name_.c_str(), sizeof request.name - 1);
    request.use_hints = 0;
    request.id = next_id_++;
    if (next_id_ == INT32_MAX) next_id_ = 1;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&request);
    (*outstanding)[request.id] = Clock::now();
    if (!bus_.send(kiv_class::kLookup, 1, daemon_, std::vector<uint8_t>(p, p + sizeof request))) {
      die("cannot send a lookup request");
    }
  }

  BenchBus bus_;
  Kiv_Address daemon_;
  std::string name_;
  int32_t next_id_ = 1;
};

// Asks a varlink lookup service (io.systemd.Resolve.ResolveHostname, JSON
// messages each ended by a NUL byte) for one name, over as many connections
// as lookups are to be in flight: the service answers the calls of one
// connection one after the other.
class VarlinkClient {
 public:
  VarlinkClient(const std::string& path, const std::string& name, int connections) : name_(name) {
    call_ = "{\"method\":\"io.systemd.Resolve.ResolveHostname\",\"parameters\":{\"name\":\"" +
            name + "\"}}";
    call_.push_back('\0');
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) die("varlink path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    for (int i = 0; i < connections; ++i) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        die("cannot reach the varlink service at " + path + ": " + std::strerror(errno));
      }
      connections_.push_back(Connection{fd, {}, {}, false});
    }
  }
  ~VarlinkClient() {
    for (Connection& c : connections_) close(c.fd);
  }
  VarlinkClient(const VarlinkClient&) = delete;
  VarlinkClient& operator=(const VarlinkClient&) = delete;

  // As DaemonClient::run: for `seconds` or until `count` are answered, at
  // most `inflight` (and one per connection) outstanding. Any reply without
  // addresses ends the program.
  Phase run(int inflight, double seconds, uint64_t count = 0) {
    size_t width = std::min(static_cast<size_t>(inflight), connections_.size());
    Phase phase;
    Clock::time_point start = Clock::now();
    Clock::time_point deadline =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    uint64_t sent = 0;
    auto more = [&]() { return count > 0 ? sent < count : Clock::now() < deadline; };
    Clock::time_point last = start;
    size_t outstanding = 0;
    for (size_t i = 0; i < width && more(); ++i, ++sent, ++outstanding) send_one(&connections_[i]);
    std::vector<pollfd> polled(width);
    while (outstanding > 0) {
      for (size_t i = 0; i < width; ++i) {
        polled[i] =
            pollfd{connections_[i].fd, static_cast<short>(connections_[i].busy ? POLLIN : 0), 0};
      }
      int ready = poll(polled.data(), polled.size(), 10000);
      if (ready == 0) die("no varlink reply within 10 s");
      if (ready < 0) {
        if (errno == EINTR) continue;
        die("poll: " + std::string(std::strerror(errno)));
      }
      for (size_t i = 0; i < width; ++i) {
        if ((polled[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        Connection& c = connections_[i];
        if (!receive_one(&c)) continue;
        last = Clock::now();
        if (inflight == 1) {
          phase.latencies_us.push_back(
              std::chrono::duration<double, std::micro>(last - c.sent_at).count());
        }
        ++phase.completed;
        --outstanding;
        if (more()) {
          send_one(&c);
          ++sent;
          ++outstanding;
        }
      }
    }
    phase.seconds = seconds_between(start, last);
    return phase;
  }

 private:
  struct Connection {
    int fd;
    std::string received;
    Clock::time_point sent_at;
    bool busy;
  };

  void send_one(Connection* c) {
    c->sent_at = Clock::now();
    c->busy = true;
    if (send(c->fd, call_.data(), call_.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(call_.size())) {
      die("cannot send a varlink call");
    }
  }

  // Reads what has arrived; true once a whole reply is in, which must hold
  // addresses.
  bool receive_one(Connection* c) {
    char buffer[4096];
    ssize_t n = recv(c->fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) die("the varlink service closed the connection");
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return false;
      die("varlink receive: " + std::string(std::strerror(errno)));
    }
    c->received.append(buffer, static_cast<size_t>(n));
    size_t end = c->received.find('\0');
    if (end == std::string::npos) return false;
    if (end + 1 != c->received.size()) die("a varlink reply with more after it");
    if (c->received.find("\"addresses\":[{") == std::string::npos ||
        c->received.find("\"error\"") != std::string::npos) {
      die("varlink lookup of " + name_ + " failed: " + c->received.substr(0, end));
    }
    c->received.clear();
    c->busy = false;
    return true;
  }

  std::vector<Connection> connections_;
  std::string call_;
  std::string name_;
};

// A component that answers every lookup request at once with a reply of
// the size the daemon sends for two addresses, without resolving anything:
// what a lookup costs on the bus alone. Runs in a child process until killed.
pid_t start_echo_component(const std::string& bus_path) {
  std::string error;
  BenchBus bus;
  if (!bus.connect(bus_path, &error)) die(error);
  pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid > 0) return pid;
  if (!bus.insert(kEchoName, &error)) {
    std::fprintf(stderr, "vaskel_bench: echo: %s\n", error.c_str());
    _exit(1);
  }
  std::vector<uint8_t> reply(lookup_reply_size(2), 0);
  for (;;) {
    Kiv_Frame f;
    Kiv_Transport::Receive got = bus.receive(&f, 60000);
    if (got == Kiv_Transport::Receive::kClosed) _exit(0);
    if (got != Kiv_Transport::Receive::kFrame || f.msg_class != kiv_class::kLookup) continue;
    LookupRequest request{};
    std::memcpy(&request, f.payload.data(), std::min(f.payload.size(), sizeof request));
    LookupReply head{request.id, 0, 2};
    std::memcpy(reply.data(), &head, sizeof head);
    bus.send(kiv_class::kLookup, 2, f.from, reply);
  }
}

int run_lookup(const Options& o) {
  pid_t echo = start_echo_component(o.bus);
  // The echo component has joined once find() sees it.
  for (int tries = 0;; ++tries) {
    BenchBus probe;
    std::string error;
    Kiv_Address address;
    if (probe.connect(o.bus, &error) && probe.find(kEchoName, &address, &error)) break;
    if (tries > 100) die("the echo component did not join the bus");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  DaemonClient bus_only(o.bus, o.name, kEchoName);
  DaemonClient daemon(o.bus, o.name);
  // Warm both roads: named's cache, the C library's resolver state, the bus.
  daemon.run(1, 0, 200);
  direct_phase(o.name, 1, 0.2);
  std::string k = std::to_string(o.inflight);
  for (int round = 0; round < o.rounds; ++round) {
    // Alternate which road goes first, so a drift in the machine's load
    // does not always favour the same one.
    Phase direct1, daemon1, directk, daemonk, echo1, echok;
    echo1 = bus_only.run(1, o.seconds / 2);
    echok = bus_only.run(o.inflight, o.seconds / 2);
    if (round % 2 == 0) {
      direct1 = direct_phase(o.name, 1, o.seconds);
      daemon1 = daemon.run(1, o.seconds);
      directk = direct_phase(o.name, o.inflight, o.seconds);
      daemonk = daemon.run(o.inflight, o.seconds);
    } else {
      daemon1 = daemon.run(1, o.seconds);
      direct1 = direct_phase(o.name, 1, o.seconds);
      daemonk = daemon.run(o.inflight, o.seconds);
      directk = direct_phase(o.name, o.inflight, o.seconds);
    }
    sample("lookup_direct_1_per_s", direct1.per_second());
    sample("lookup_daemon_1_per_s", daemon1.per_second());
    sample("lookup_direct_" + k + "_per_s", directk.per_second());
    sample("lookup_daemon_" + k + "_per_s", daemonk.per_second());
    sample("lookup_throughput_ratio_1", daemon1.per_second() / direct1.per_second());
    sample("lookup_throughput_ratio_" + k, daemonk.per_second() / directk.per_second());
    double direct_p50 = quantile(direct1.latencies_us, 0.5);
    double daemon_p50 = quantile(daemon1.latencies_us, 0.5);
    double direct_p99 = quantile(direct1.latencies_us, 0.99);
    double daemon_p99 = quantile(daemon1.latencies_us, 0.99);
    sample("lookup_direct_p50_us", direct_p50);
    sample("lookup_daemon_p50_us", daemon_p50);
    sample("lookup_direct_p99_us", direct_p99);
    sample("lookup_daemon_p99_us", daemon_p99);
    sample("lookup_added_p50_us", daemon_p50 - direct_p50);
    sample("lookup_added_p99_us", daemon_p99 - direct_p99);
    double echo_p50 = quantile(echo1.latencies_us, 0.5);
    sample("bus_roundtrip_p50_us", echo_p50);
    sample("bus_roundtrip_p99_us", quantile(echo1.latencies_us, 0.99));
    sample("bus_echo_" + k + "_per_s", echok.per_second());
    sample("lookup_daemon_own_p50_us", daemon_p50 - direct_p50 - echo_p50);
    keep_latencies(o.latencies, "vaskel", daemon1.latencies_us);
    keep_latencies(o.latencies, "direct", direct1.latencies_us);
  }
  kill(echo, SIGTERM);
  wait_status(echo);
  return 0;
}

// The daemon against the varlink lookup service, each figure a ratio of
// the two sides within one round, the side that goes first alternating.
int run_peer(const Options& o) {
  if (o.hosts_name.empty()) die("peer needs --hosts-name");
  DaemonClient daemon_hosts(o.bus, o.hosts_name);
  DaemonClient daemon_cached(o.bus, o.name);
  VarlinkClient peer_hosts(o.varlink, o.hosts_name, 1);
  VarlinkClient peer_cached(o.varlink, o.name, o.inflight);
  // Both caches hold the name, and both roads are warm.
  daemon_hosts.run(1, 0, 200);
  daemon_cached.run(1, 0, 200);
  peer_hosts.run(1, 0, 200);
  peer_cached.run(1, 0, 200);
  std::string k = std::to_string(o.inflight);
  double half = o.seconds / 2;
  for (int round = 0; round < o.rounds; ++round) {
    bool daemon_first = round % 2 == 0;
    auto both = [&](const std::function<Phase()>& daemon, const std::function<Phase()>& peer,
                    Phase* d, Phase* p) {
      if (daemon_first) {
        *d = daemon();
        *p = peer();
      } else {
        *p = peer();
        *d = daemon();
      }
    };
    Phase dh, ph, dc, pc, dk, pk;
    both([&] { return daemon_hosts.run(1, half); }, [&] { return peer_hosts.run(1, half); }, &dh,
         &ph);
    both([&] { return daemon_cached.run(1, half); }, [&] { return peer_cached.run(1, half); }, &dc,
         &pc);
    both([&] { return daemon_cached.run(o.inflight, half); },
         [&] { return peer_cached.run(o.inflight, half); }, &dk, &pk);
    double dh50 = quantile(dh.latencies_us, 0.5), ph50 = quantile(ph.latencies_us, 0.5);
    double dc50 = quantile(dc.latencies_us, 0.5), pc50 = quantile(pc.latencies_us, 0.5);
    sample("peer_daemon_hosts_p50_us", dh50);
    sample("peer_resolved_hosts_p50_us", ph50);
    sample("peer_daemon_cached_p50_us", dc50);
    sample("peer_resolved_cached_p50_us", pc50);
    sample("peer_resolved_cached_p99_us", quantile(pc.latencies_us, 0.99));
    sample("peer_daemon_" + k + "_per_s", dk.per_second());
    sample("peer_resolved_" + k + "_per_s", pk.per_second());
    sample("lookup_vs_resolved_p50_ratio_hosts", dh50 / ph50);
    sample("lookup_vs_resolved_p50_ratio_cached", dc50 / pc50);
    sample("lookup_vs_resolved_throughput_" + k, dk.per_second() / pk.per_second());
    keep_latencies(o.latencies, "vaskel_hosts", dh.latencies_us);
    keep_latencies(o.latencies, "resolved_hosts", ph.latencies_us);
    keep_latencies(o.latencies, "resolved", pc.latencies_us);
  }
  return 0;
}

// CPU time of this process so far, in microseconds.
double process_cpu_us() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

int run_load(const Options& o) {
  if (o.count <= 0) die("load needs --count");
  DaemonClient daemon(o.bus, o.name);
  double cpu0 = process_cpu_us();
  Phase phase = daemon.run(o.inflight, 0, static_cast<uint64_t>(o.count));
  double cpu1 = process_cpu_us();
  value("load_lookups", static_cast<double>(phase.completed));
  value("load_lookups_per_s", phase.per_second());
  value("load_client_cpu_us_per_lookup", (cpu1 - cpu0) / static_cast<double>(phase.completed));
  return 0;
}

int run_varlink_load(const Options& o) {
  if (o.count <= 0) die("varlink-load needs --count");
  VarlinkClient peer(o.varlink, o.name, o.inflight);
  double cpu0 = process_cpu_us();
  Phase phase = peer.run(o.inflight, 0, static_cast<uint64_t>(o.count));
  double cpu1 = process_cpu_us();
  value("varlink_lookups_per_s", phase.per_second());
  value("varlink_client_cpu_us_per_lookup", (cpu1 - cpu0) / static_cast<double>(phase.completed));
  return 0;
}

int run_direct(const Options& o) {
  if (o.count <= 0) die("direct needs --count");
  addrinfo hints = daemon_hints();
  std::atomic<long> left{o.count};
  std::atomic<bool> failed{false};
  double cpu0 = process_cpu_us();
  Clock::time_point start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < o.inflight; ++t) {
    workers.emplace_back([&]() {
      while (left.fetch_sub(1) > 0) {
        if (!direct_lookup(o.name, hints)) failed = true;
      }
    });
  }
  for (std::thread& w : workers) w.join();
  double seconds = seconds_between(start, Clock::now());
  double cpu1 = process_cpu_us();
  if (failed) die("direct getaddrinfo of " + o.name + " failed");
  value("direct_lookups_per_s", static_cast<double>(o.count) / seconds);
  value("direct_client_cpu_us_per_lookup", (cpu1 - cpu0) / static_cast<double>(o.count));
  return 0;
}

// ---- activations --------------------------------------------------------------

bool named_answers(int wait_ms);

// Waits until exactly one named runs and answers; false when none does
// within `seconds`.
bool wait_for_one_named(int seconds) {
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
  while (processes_named("named").size() != 1 || !named_answers(5)) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The daemon stopped (SIGSTOP) while named runs alone, so that its named
// watch starts no named of its own meanwhile. The named started alone is
// stopped before the daemon goes on; the daemon then sees its own named
// gone and starts one again, which is waited for, so that it starts none
// during the next measurement. (A named the watch had not taken up yet is
// not started again: the next commit starts it.)
class DaemonPaused {
 public:
  explicit DaemonPaused(pid_t pid) : pid_(pid) {
    if (pid_ > 0 && kill(pid_, SIGSTOP) != 0) die("cannot stop the daemon");
  }
  ~DaemonPaused() {
    if (pid_ <= 0) return;
    stop_named();
    kill(pid_, SIGCONT);
    wait_for_one_named(5);
  }
  DaemonPaused(const DaemonPaused&) = delete;
  DaemonPaused& operator=(const DaemonPaused&) = delete;

 private:
  pid_t pid_;
};

// One commit of KEY set to `v`, acknowledged by the daemon; its time in ms.
double commit_once(BenchBus* bus, const std::string& key, const std::string& v) {
  std::string error;
  if (!bus->config_set({{key, v}}, &error)) die("config set: " + error);
  std::vector<std::string> lines;
  Clock::time_point t0 = Clock::now();
  if (!bus->commit(30000, &lines, &error)) die("commit: " + error);
  Clock::time_point t1 = Clock::now();
  const std::string ack = std::string(kDaemonName) + " result=0";
  if (std::find(lines.begin(), lines.end(), ack) == lines.end()) {
    die("commit was not acknowledged with \"" + ack + "\"");
  }
  return seconds_between(t0, t1) * 1000;
}

int run_activation(const Options& o) {
  if (o.key.empty() || o.values.size() < 2) die("activation needs --key and two or more --value");
  if (o.count <= 0) die("activation needs --count");
  BenchBus bus;
  std::string error;
  if (!bus.connect_admin(o.bus, &error)) die(error);
  long per_round = std::max(1L, o.count / o.rounds);
  std::vector<double> round_daemon, round_compare;
  for (long i = 0; i < o.count; ++i) {
    const std::string& v = o.values[static_cast<size_t>(i) % o.values.size()];
    double daemon_ms = commit_once(&bus, o.key, v);
    if (o.expect_named && processes_named("named").empty()) {
      die("named is not running after the activation");
    }
    sample(o.label + "_daemon_ms", daemon_ms);
    round_daemon.push_back(daemon_ms);

    if (o.command.empty()) continue;
    {
      DaemonPaused paused(o.daemon_pid);
      if (o.stop_named) stop_named();
      std::string in = o.stdins.empty() ? "" : o.stdins[static_cast<size_t>(i) % o.stdins.size()];
      Clock::time_point c0 = Clock::now();
      pid_t pid = spawn(o.command, in);
      if (pid == 0) die("cannot run " + o.command[0]);
      int status = wait_status(pid);
      Clock::time_point c1 = Clock::now();
      if (status != 0) die(o.command[0] + " exited with status " + std::to_string(status));
      sample(o.label + "_compare_ms", seconds_between(c0, c1) * 1000);
      round_compare.push_back(seconds_between(c0, c1) * 1000);
    }
    if (static_cast<long>(round_compare.size()) == per_round) {
      sample(o.label + "_ratio", median(round_daemon) / median(round_compare));
      round_daemon.clear();
      round_compare.clear();
    }
  }
  return 0;
}

// ---- start-up ---------------------------------------------------------------

int run_startup(const Options& o) {
  if (o.vaskel.empty()) die("startup needs --vaskel");
  if (o.count <= 0) die("startup needs --count");
  BenchBus monitor;
  std::string error;
  if (!monitor.connect_admin(o.bus, &error) || !monitor.become_monitor(&error)) die(error);

  // Waits for the mirror of a class-0 frame with `code` to the monitor.
  auto wait_for = [&](int16_t code, pid_t pid) {
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      Kiv_Frame f;
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      if (left <= 0) {
        kill(pid, SIGKILL);
        die("the daemon did not send code " + std::to_string(code) + " to the monitor in time");
      }
      Kiv_Transport::Receive got = monitor.receive(&f, left);
      if (got == Kiv_Transport::Receive::kClosed) die("the bus closed the connection");
      MirroredFrame seen;
      if (got == Kiv_Transport::Receive::kFrame && read_mirror(f, &seen) &&
          seen.msg_class == kiv_class::kPlatform && seen.msg_code == code &&
          seen.to == kKivMonitor) {
        return Clock::now();
      }
    }
  };
  auto settle_and_measure = [&](pid_t pid, const std::string& prefix) {
    std::this_thread::sleep_for(std::chrono::milliseconds(o.settle_ms));
    double rss = 0, dirty = 0;
    if (!memory_of(pid, &rss, &dirty)) die("cannot read the memory of pid " + std::to_string(pid));
    sample(prefix + "_rss_kb", rss);
    sample(prefix + "_private_dirty_kb", dirty);
    return rss;
  };
  auto stop = [](pid_t pid) {
    kill(pid, SIGTERM);
    wait_status(pid);
  };

  for (long i = 0; i < o.count; ++i) {
    Clock::time_point t0 = Clock::now();
    pid_t pid = spawn({o.vaskel}, "");
    if (pid == 0) die("cannot start " + o.vaskel);
    Clock::time_point ready = wait_for(kiv_code::kReadyForConf, pid);
    sample("startup_to_ready_ms", seconds_between(t0, ready) * 1000);
    wait_for(kiv_code::kConfReadAck, pid);
    double rss = settle_and_measure(pid, "idle");
    stop(pid);

    if (o.baseline.empty()) continue;
    pid_t base = spawn({o.baseline, o.bus}, "");
    if (base == 0) die("cannot start " + o.baseline);
    sample("idle_rss_ratio", rss / settle_and_measure(base, "baseline"));
    stop(base);
  }
  return 0;
}

// ---- named's recovery ------------------------------------------------------------

// One query for "localhost" to 127.0.0.1:53; true when named answered it
// within `wait_ms`.
bool named_answers(int wait_ms) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket: " + std::string(std::strerror(errno)));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  static unsigned short id = 1;
  ++id;
  std::vector<unsigned char> query = probe_query(id, false);
  bool answered = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0 &&
      send(fd, query.data(), query.size(), 0) >= 0) {
    pollfd p{fd, POLLIN, 0};
    unsigned char reply[512];
    if (poll(&p, 1, wait_ms) > 0) {
      ssize_t n = recv(fd, reply, sizeof(reply), 0);
      answered = n > 0 && probe_answered(reply, static_cast<size_t>(n), id);
    }
  }
  close(fd);
  return answered;
}

// Kills every named (the daemon's, which its watch brings back) and times
// until a named answers again.
double time_recovery(pid_t victim) {
  Clock::time_point t0 = Clock::now();
  kill(victim, SIGKILL);
  Clock::time_point deadline = t0 + std::chrono::seconds(15);
  // Queries only once the new named's start command has returned (one
  // named left, not the old one): a query that reaches named before its
  // zones are loaded is forwarded, fails, and named then answers SERVFAIL
  // from its cache for a second, which would be measured instead.
  for (;;) {
    std::vector<pid_t> now = processes_named("named");
    if (now.size() == 1 && now[0] != victim) break;
    if (Clock::now() > deadline) die("named was not started again within 15 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (Clock::time_point next = Clock::now(); !named_answers(5);) {
    if (Clock::now() > deadline) die("named did not answer again within 15 s");
    next += std::chrono::milliseconds(5);
    std::this_thread::sleep_until(next);
  }
  return seconds_between(t0, Clock::now()) * 1000;
}

// named alone: every named stopped, then COMMAND started and timed until a
// named answers. named's start command returns before its zones are loaded
// (it answers SERVFAIL meanwhile), so the first answer, not the command's
// end, is when it serves.
double time_named_alone(const std::vector<std::string>& command) {
  stop_named();
  Clock::time_point t0 = Clock::now();
  pid_t pid = spawn(command, "");
  if (pid == 0) die("cannot run " + command[0]);
  if (wait_status(pid) != 0) die(command[0] + " failed");
  Clock::time_point deadline = t0 + std::chrono::seconds(15);
  for (Clock::time_point next = Clock::now(); !named_answers(5);) {
    if (Clock::now() > deadline) die("named did not answer within 15 s");
    next += std::chrono::milliseconds(5);
    std::this_thread::sleep_until(next);
  }
  return seconds_between(t0, Clock::now()) * 1000;
}

// Rounds of: the daemon's named killed outright and brought back by its
// watch; named started alone with the daemon stopped; a commit that
// restarts named, which starts the watch's count of restarts (5 within 60 s,
// then it gives up) afresh.
int run_recovery(const Options& o) {
  if (o.count <= 0 || o.command.empty() || o.daemon_pid <= 0 || o.key.empty() ||
      o.values.size() < 2) {
    die("recovery needs --count, --daemon-pid, --key, two --value and -- COMMAND");
  }
  BenchBus bus;
  std::string error;
  if (!bus.connect_admin(o.bus, &error)) die(error);
  auto settle = [&] { std::this_thread::sleep_for(std::chrono::milliseconds(o.settle_ms)); };
  for (long i = 0; i < o.count; ++i) {
    std::vector<pid_t> pids = processes_named("named");
    if (pids.size() != 1) die("recovery needs exactly one named running");
    if (!named_answers(1000)) die("named does not answer before it is killed");
    double recovery_ms = time_recovery(pids[0]);
    settle();
    double alone_ms = 0;
    {
      DaemonPaused paused(o.daemon_pid);
      alone_ms = time_named_alone(o.command);
    }
    commit_once(&bus, o.key, o.values[static_cast<size_t>(i) % o.values.size()]);
    sample("named_recovery_ms", recovery_ms);
    sample("named_serve_ms", alone_ms);
    sample("named_recovery_vs_start_ratio", recovery_ms / alone_ms);
    settle();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    die("usage: vaskel_bench lookup|load|direct|peer|varlink-load|activation|startup|recovery "
        "[OPTION...]");
  }
  signal(SIGPIPE, SIG_IGN);
  std::string command = argv[1];
  Options o = parse(argc, argv);
  if (command == "lookup") return run_lookup(o);
  if (command == "load") return run_load(o);
  if (command == "direct") return run_direct(o);
  if (command == "peer") return run_peer(o);
  if (command == "varlink-load") return run_varlink_load(o);
  if (command == "activation") return run_activation(o);
  if (command == "startup") return run_startup(o);
  if (command == "recovery") return run_recovery(o);
  die("unknown command " + command);
}
