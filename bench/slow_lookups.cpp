// slow_lookups: what slow names outstanding cost everyone else. Against the
// daemon whose named forwards to a server that never answers, it times a
// lookup of a name from the hosts file and a commit, first alone and then
// with K slow names outstanding (each slow name that is answered is replaced
// by a new one at once), and prints
//
//   sample lookup_fast_alone_ms V        sample commit_alone_ms V
//   sample lookup_fast_while_slow_ms V   sample commit_while_slow_ms V
//   value slow_answered_while_measuring N
//
//   slow_lookups --fast NAME --key KEY --value A --value B [--outstanding K]
//                [--count N] [--bus PATH]
//
// A fast lookup that fails, a slow one that succeeds (the server was not
// silent) or a commit not acknowledged with result 0 ends it with status 1.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_bus.h"
#include "kivbus/lookup_records.h"

namespace {

using Clock = std::chrono::steady_clock;
const char kDaemonName[] = "vas_kel";

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "slow_lookups: %s\n", message.c_str());
  std::exit(1);
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void sample(const char* name, double v) {
  std::printf("sample %s %.6g\n", name, v);
  std::fflush(stdout);
}

class Client {
 public:
  Client(const std::string& bus_path, const std::string& fast) : fast_(fast) {
    std::string error;
    // The slow names and the fast one come from two components: one
    // requester's replies leave in the order it asked, so the fast name must
    // be another's to show what slow names cost everyone else.
    if (!lookups_.connect(bus_path, &error) || !lookups_.insert("bench_slow", &error) ||
        !fast_lookups_.connect(bus_path, &error) || !fast_lookups_.insert("bench_fast", &error) ||
        !lookups_.find(kDaemonName, &daemon_, &error) ||
        !commits_.connect_admin(bus_path, &error)) {
      die(error);
    }
  }

  // Sends slow names until `k` are outstanding.
  void keep_slow(size_t k) {
    while (slow_.size() < k) {
      std::string name = "s" + std::to_string(next_id_) + ".slow.bench.";
      slow_[send(lookups_, name)] = name;
    }
  }

  // One lookup of the fast name, timed from its request to its reply; then
  // the slow replies that came meanwhile are replaced.
  double fast_lookup() {
    Clock::time_point t0 = Clock::now();
    int32_t id = send(fast_lookups_, fast_);
    for (;;) {
      LookupReply head{};
      if (!receive_reply(fast_lookups_, 30000, &head)) die("no reply to " + fast_ + " within 30 s");
      if (head.id != id) continue;
      if (head.result != 0 || head.count <= 0) {
        die("lookup of " + fast_ + " failed: result " + std::to_string(head.result));
      }
      break;
    }
    double ms = ms_since(t0);
    LookupReply head{};
    while (receive_reply(lookups_, 0, &head)) {
      auto slow = slow_.find(head.id);
      if (slow == slow_.end()) continue;
      if (head.result == 0) die(slow->second + " resolved: the upstream is not silent");
      slow_.erase(slow);
      ++slow_answered_;
    }
    keep_slow(outstanding_);
    return ms;
  }

  double commit(const std::string& key, const std::string& value) {
    std::string error;
    if (!commits_.config_set({{key, value}}, &error)) die("config set: " + error);
    std::vector<std::string> lines;
    Clock::time_point t0 = Clock::now();
    if (!commits_.commit(30000, &lines, &error)) die("commit: " + error);
    double ms = ms_since(t0);
    const std::string ack = std::string(kDaemonName) + " result=0";
    if (std::find(lines.begin(), lines.end(), ack) == lines.end()) {
      die("commit was not acknowledged with \"" + ack + "\"");
    }
    return ms;
  }

  size_t outstanding_ = 0;
  long slow_answered_ = 0;

 private:
  int32_t send(BenchBus& bus, const std::string& name) {
    LookupRequest request{};
    std::strncpy(request.name, name.c_str(), sizeof request.name - 1);
    request.id = next_id_++;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&request);
    if (!bus.send(kiv_class::kLookup, 1, daemon_, std::vector<uint8_t>(p, p + sizeof request))) {
      die("cannot send a lookup request");
    }
    return request.id;
  }

  // The next lookup reply from the daemon on `bus` within `timeout_ms`;
  // false when none came.
  bool receive_reply(BenchBus& bus, int timeout_ms, LookupReply* head) {
    for (;;) {
      Kiv_Frame f;
      Kiv_Transport::Receive got = bus.receive(&f, timeout_ms);
      if (got == Kiv_Transport::Receive::kClosed) die("the bus closed the connection");
      if (got == Kiv_Transport::Receive::kNothing) return false;
      if (f.msg_class != kiv_class::kLookup || f.from != daemon_) continue;
      if (f.payload.size() < sizeof *head) die("short lookup reply");
      std::memcpy(head, f.payload.data(), sizeof *head);
      return true;
    }
  }

  BenchBus lookups_;
  BenchBus fast_lookups_;
  BenchBus commits_;
  Kiv_Address daemon_;
  std::string fast_;
  std::map<int32_t, std::string> slow_;
  int32_t next_id_ = 1;
};

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("KIV_BUS");
  std::string bus = env != nullptr && *env != '\0' ? env : "/run/kiv/bus";
  std::string fast, key;
  std::vector<std::string> values;
  long outstanding = 8, count = 100;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) die("usage: see bench/slow_lookups.cpp");
    std::string v = argv[++i];
    if (a == "--fast") {
      fast = v;
    } else if (a == "--key") {
      key = v;
    } else if (a == "--value") {
      values.push_back(v);
    } else if (a == "--outstanding") {
      outstanding = std::atol(v.c_str());
    } else if (a == "--count") {
      count = std::atol(v.c_str());
    } else if (a == "--bus") {
      bus = v;
    } else {
      die("unknown option " + a);
    }
  }
  if (fast.empty() || key.empty() || values.size() < 2 || count < 1 || outstanding < 1) {
    die("usage: see bench/slow_lookups.cpp");
  }
  Client client(bus, fast);
  client.fast_lookup();  // warm the road
  for (long i = 0; i < count; ++i) {
    sample("lookup_fast_alone_ms", client.fast_lookup());
    sample("commit_alone_ms", client.commit(key, values[static_cast<size_t>(i) % values.size()]));
  }
  client.outstanding_ = static_cast<size_t>(outstanding);
  client.keep_slow(client.outstanding_);
  client.fast_lookup();  // the slow ones are on their way by its reply
  for (long i = 0; i < count; ++i) {
    sample("lookup_fast_while_slow_ms", client.fast_lookup());
    sample("commit_while_slow_ms",
           client.commit(key, values[static_cast<size_t>(i) % values.size()]));
  }
  std::printf("value slow_answered_while_measuring %ld\n", client.slow_answered_);
  return 0;
}
