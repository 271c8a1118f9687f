// In-process benchmarks of the daemon's own work, with Google Benchmark: what
// one lookup, one configuration read and activation and one trace line cost
// the daemon itself, without the bus socket, the resolver or the commands it
// runs; and what one of those commands costs, run the way activation runs it
// (through the shell) and started directly. Together with the whole-process
// figures of scripts/bench they show where the time goes.
//
// The component lives on an in-memory bus with the unit tests' fake OS: its
// files go to a temporary directory, the commands it runs are recorded
// (cmp is answered by comparing the files in-process), and the resolver
// answers from a fixed list.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kivbus/lookup_records.h"
#include "support/fake_system.h"
#include "vaskel/config/attr_table.h"
#include "vaskel/core/process_state.h"
#include "vaskel/core/vaskel_comp.h"
#include "vaskel/os/system.h"
#include "vaskel/platform/kiv.h"
#include "vaskel/trace/trace_log.h"

extern char** environ;

namespace {

const Kiv_Address kComponent{kKivComponentNode, 7, 0};
const Kiv_Address kRequester{kKivComponentNode, 9, 0};

void answer(const Kiv_Frame& request, int16_t reply_code, Kiv_MemoryTransport& bus,
            const std::vector<uint8_t>& extra = {}) {
  Kiv_PayloadReader r(request.payload);
  Kiv_PayloadWriter w;
  w.u32(r.u32()).i32(kiv_status::kOk).bytes(extra.data(), extra.size());
  bus.deliver(Kiv_Frame{kiv_class::kPlatform, reply_code, request.to, request.from, w.take()});
}

// One component on an in-memory bus whose platform accepts every call.
class World {
 public:
  World() {
    TraceLog::reset_for_tests();
    auto transport = std::make_unique<Kiv_MemoryTransport>();
    bus_ = transport.get();
    Kiv_Bus::instance().use_transport(std::move(transport));
    bus_->responder = [](const Kiv_Frame& f, Kiv_MemoryTransport& b) {
      if (f.msg_class != kiv_class::kPlatform) return;
      switch (f.msg_code) {
        case kiv_code::kInsert:
          answer(f, kiv_code::kInsertReply, b, Kiv_PayloadWriter().address(kComponent).take());
          break;
        case kiv_code::kRegister:
          answer(f, kiv_code::kRegisterReply, b);
          break;
        case kiv_code::kProducerAdd:
          answer(f, kiv_code::kProducerReply, b);
          break;
        case kiv_code::kSubscribe:
          answer(f, kiv_code::kSubscribeReply, b);
          break;
        case kiv_code::kStoreInit:
          answer(f, kiv_code::kStoreInitReply, b);
          break;
        default:
          break;
      }
    };
    sys_.resolver = [](const char*, const addrinfo*, addrinfo** out) {
      *out = fake_addrinfo_list({"192.0.2.10", "2001:db8::10"});
      return 0;
    };
    comp_ = std::make_unique<vaskel_comp>();
    deliver(kiv_class::kNameService, 4, Kiv_PayloadWriter().address(kKivEventServer).take(),
            kKivNameService);
    deliver(kiv_class::kReadiness, 51, {}, kKivMonitor);
    pump();
    read_config(config("3-lab"));
    forget_sent();
  }

  ~World() {
    comp_.reset();
    Kiv_Bus::instance().use_transport(nullptr);
    TraceLog::reset_for_tests();
  }

  // A typical configuration with the given first search domain.
  static std::vector<std::string> config(const std::string& search0) {
    return {"True",
            "True",
            "True",
            "3-sw1.corp.example",
            "Static",
            "2",
            "1-127.0.0.2",
            "2-fd00::53",
            "0-",
            "Static",
            "2",
            search0,
            "3-example.net",
            "0-",
            "0-",
            "0-"};
  }

  void deliver(int16_t msg_class, int16_t code, std::vector<uint8_t> payload,
               const Kiv_Address& from) {
    bus_->deliver(Kiv_Frame{msg_class, code, from, kComponent, std::move(payload)});
  }
  void pump() { Kiv_Bus::instance().pump(); }

  // The monitor's read request and the store's 16 answers, then the daemon's
  // whole read and activation.
  void read_config(const std::vector<std::string>& values) {
    deliver(kiv_class::kConfigRead, 96, {}, kKivMonitor);
    for (unsigned int id = 0; id < values.size(); ++id) {
      Kiv_PayloadWriter w;
      w.u32(id).i32(0).i32(0).text("").text(values[id]);
      deliver(kiv_class::kStoreReply, 2, w.take(), kKivStore);
    }
    pump();
  }

  void forget_sent() {
    bus_->sent.clear();
    sys_.commands.clear();
  }

  Kiv_MemoryTransport& bus() { return *bus_; }
  FakeSystem& sys() { return sys_; }

 private:
  FakeSystem sys_;
  Kiv_MemoryTransport* bus_ = nullptr;
  std::unique_ptr<vaskel_comp> comp_;
};

std::vector<uint8_t> lookup_request(const char* name, int32_t id) {
  LookupRequest request;
  std::memset(&request, 0, sizeof request);
  std::strncpy(request.name, name, sizeof request.name - 1);
  request.id = id;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&request);
  return std::vector<uint8_t>(p, p + sizeof request);
}

// One lookup request from its arrival on the bus to its reply on the bus:
// decode, the resolver call (a fixed answer of two addresses), the trace
// line, the reply record.
void BM_LookupRequest(benchmark::State& state) {
  World world;
  std::vector<uint8_t> request = lookup_request("www.lab", 1);
  for (auto _ : state) {
    world.deliver(kiv_class::kLookup, 1, request, kRequester);
    world.pump();
    if (world.bus().sent.size() != 1) {
      state.SkipWithError(("replies: " + std::to_string(world.bus().sent.size())).c_str());
      break;
    }
    world.forget_sent();
  }
}
BENCHMARK(BM_LookupRequest);

// A configuration read that changes a search domain, and its activation:
// the 16 store replies, the files written and compared, the attributes
// published; the commands are recorded, not run.
void BM_ReadAndActivate(benchmark::State& state) {
  World world;
  std::vector<std::string> a = World::config("3-lab");
  std::vector<std::string> b = World::config("3-corp.example");
  bool flip = false;
  for (auto _ : state) {
    world.read_config(flip ? a : b);
    flip = !flip;
    world.forget_sent();
  }
}
BENCHMARK(BM_ReadAndActivate)->Unit(benchmark::kMicrosecond);

// One line of the debug trace, the kind every lookup writes.
void BM_TraceLine(benchmark::State& state) {
  World world;
  TraceLog* trace = TraceLog::instance();
  for (auto _ : state) {
    trace->printf("lookup request for %s (id %d, hints %s) returned %d addresses\n", "www.lab", 1,
                  "no", 2);
  }
}
BENCHMARK(BM_TraceLine);

// Two small files with the same text, for the commands below.
struct CmpFiles {
  CmpFiles() {
    if (mkdtemp(dir) == nullptr) return;
    a = std::string(dir) + "/a";
    b = std::string(dir) + "/b";
    for (const std::string& p : {a, b}) {
      FILE* f = std::fopen(p.c_str(), "w");
      if (f != nullptr) {
        std::fputs("search lab example.net\nnameserver 127.0.0.1\n", f);
        std::fclose(f);
      }
    }
  }
  ~CmpFiles() {
    std::string cleanup = "rm -rf " + std::string(dir);
    if (std::system(cleanup.c_str()) != 0) std::perror("rm");
  }
  char dir[32] = "/tmp/vaskel-bench-XXXXXX";
  std::string a, b;
};

// A command run the way activation runs every command: through the shell,
// waiting for it. Activation compares each file it writes with cmp, and
// stops named with killall (timed here with a name that matches nothing).
void BM_ShellCommand(benchmark::State& state, const char* which) {
  CmpFiles files;
  std::string command = std::string(which) == "cmp"
                            ? "/usr/bin/cmp -s " + files.a + " " + files.b + " 2> /dev/null"
                            : "/usr/bin/killall -9 vaskel-bench-no-such-process 2> /dev/null";
  int expected = std::string(which) == "cmp" ? 0 : 1 << 8;
  RealSystem real;
  for (auto _ : state) {
    if (real.run_command(command.c_str()) != expected) state.SkipWithError("unexpected status");
  }
}
BENCHMARK_CAPTURE(BM_ShellCommand, cmp, "cmp")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ShellCommand, killall, "killall")->Unit(benchmark::kMicrosecond);

// The same cmp started directly, without the shell: what running the
// program itself costs.
void BM_DirectCommand(benchmark::State& state) {
  CmpFiles files;
  int devnull = open("/dev/null", O_WRONLY);
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, devnull, 2);
    const char* argv[] = {"/usr/bin/cmp", "-s", files.a.c_str(), files.b.c_str(), nullptr};
    pid_t pid = 0;
    int status = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) == 0) {
      waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (status != 0) state.SkipWithError("cmp failed");
  }
  close(devnull);
}
BENCHMARK(BM_DirectCommand)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
