// The DNS manager daemon: one bus component, run from the bus's event loop
// for the life of the process.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "common/command_line.h"
#include "vaskel/config/settings.h"
#include "vaskel/core/assertion.h"
#include "vaskel/core/process_state.h"
#include "vaskel/core/vaskel_comp.h"
#include "vaskel/os/system.h"
#include "vaskel/platform/kiv.h"
#include "vaskel/trace/trace_log.h"

namespace {

const char kUsage[] =
    "usage: vaskel [--bus PATH] [--rndc-secret-file FILE] [--pid-file FILE]\n"
    "              [--named-user USER] [--named-cache-size SIZE]\n"
    "              [--control PATH] [--health-interval SECONDS]\n"
    "       vaskel --status [--json] [--probe] [--control PATH]\n"
    "  --bus PATH               the bus socket (default $KIV_BUS, else /run/kiv/bus)\n"
    "  --rndc-secret-file FILE  the rndc key's base64 secret, first line of FILE\n"
    "  --pid-file FILE          the file that holds the daemon's PID\n"
    "                           (default /run/vaskel.pid)\n"
    "  --named-user USER        named runs as USER (default: root)\n"
    "  --named-cache-size SIZE  bound on named's cache: bytes with an optional\n"
    "                           k, m or g, or 1% to 100% of the memory\n"
    "                           (default: named's own)\n"
    "  --control PATH           the control socket (default /run/vaskel/control)\n"
    "  --health-interval SECONDS  ask the forwarders also every SECONDS (default 0: off)\n"
    "  --status [--json] [--probe]  print the running daemon's status report and exit\n"
    "  --help, --version\n";

// Another daemon holds the instance lock.
constexpr int kExitAlreadyRunning = 4;

// The lock that keeps a second daemon away from the first one's files. Its
// path is fixed, not the PID file's, because the files it guards are fixed
// (/etc/named.conf, the trace, named itself): a second daemon given a PID
// file of its own must be refused all the same.
constexpr char kInstanceLock[] = "/run/vaskel.lock";

std::string pid_file = "/run/vaskel.pid";

// The control socket, and what the client mode asks of it.
std::string control_path = "/run/vaskel/control";
int health_interval = 0;
bool status_mode = false;
bool status_json_wanted = false;
bool status_probe_wanted = false;
constexpr int kLongestHealthInterval = 86400;
// How long the client waits for the report: a fresh probe takes up to two
// tries of two seconds.
constexpr int kStatusWaitMs = 15000;

sigset_t signal_set(std::initializer_list<int> numbers) {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : numbers) sigaddset(&set, signal_number);
  return set;
}

// The signals the daemon handles on its loop. All are blocked from the
// first instruction, so that one arriving during start-up (a DHCP client's
// SIGUSR1 while the platform is slow to answer) is kept, not fatal.
// SIGUSR1 and SIGHUP are unblocked once the loop's watches are in place,
// which then receive them. SIGTERM and SIGINT stay blocked and are read from
// a signalfd: on the loop, and also while start-up waits for the platform,
// so that a stop asked for then is not held up by a platform that never
// answers.
const sigset_t kRecheckSignals = signal_set({SIGUSR1, SIGHUP});
const sigset_t kStopSignals = signal_set({SIGTERM, SIGINT});

// A command line the daemon cannot run: one line, and the status that
// tells a supervisor not to try again unchanged.
[[noreturn]] void usage_error(const std::string& message) {
  os().log_error((message + " (vaskel --help lists the options)").c_str());
  std::exit(64);
}

[[noreturn]] void setting_error(const std::string& message) {
  os().log_error(message.c_str());
  std::exit(64);
}

// Launchers written for older releases pass words the daemon no longer
// reads: an unknown option or a stray word is one warning and the daemon
// runs. A known option with a wrong value is still an error, since the
// daemon would otherwise run with a setting other than the one asked for.
void parse_options(int argc, char** argv) {
  static const option kOptions[] = {
      {"bus", required_argument, nullptr, 'b'},
      {"rndc-secret-file", required_argument, nullptr, 's'},
      {"pid-file", required_argument, nullptr, 'p'},
      {"named-user", required_argument, nullptr, 'u'},
      {"named-cache-size", required_argument, nullptr, 'm'},
      {"control", required_argument, nullptr, 'c'},
      {"health-interval", required_argument, nullptr, 'i'},
      {"status", no_argument, nullptr, 'S'},
      {"json", no_argument, nullptr, 'j'},
      {"probe", no_argument, nullptr, 'P'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  bool help = false;
  bool version = false;
  OptionParser parser(argc, argv, kOptions, false);
  for (int c; (c = parser.next()) != -1;) {
    switch (c) {
      case 'b':
        Kiv_Bus::instance().set_path(parser.value());
        break;
      case 's': {
        std::string error;
        if (!load_rndc_secret_file(parser.value(), &error)) setting_error(error);
        break;
      }
      case 'u': {
        uid_t uid;
        gid_t gid;
        std::string user = parser.value();
        if (!set_named_user(user) || !os().find_user(user.c_str(), &uid, &gid))
          setting_error("--named-user " + user + ": no such user");
        break;
      }
      case 'm':
        if (!set_named_cache_size(parser.value()))
          setting_error(std::string("--named-cache-size ") + parser.value() +
                        ": not a size named takes (a number of bytes with an optional k, m or g, "
                        "or 1% to 100%)");
        break;
      case 'p':
        pid_file = parser.value();
        break;
      case 'c':
        control_path = parser.value();
        break;
      case 'i': {
        char* end = nullptr;
        errno = 0;
        long seconds = std::strtol(parser.value(), &end, 10);
        if (errno != 0 || *end != '\0' || end == parser.value() || seconds < 0 ||
            seconds > kLongestHealthInterval) {
          usage_error(std::string("--health-interval ") + parser.value() +
                      ": not a whole number of seconds from 0 to " +
                      std::to_string(kLongestHealthInterval));
        }
        health_interval = static_cast<int>(seconds);
        break;
      }
      case 'S':
        status_mode = true;
        break;
      case 'j':
        status_json_wanted = true;
        break;
      case 'P':
        status_probe_wanted = true;
        break;
      case 'h':
        help = true;
        break;
      case 'V':
        version = true;
        break;
      default:
        if (!parser.unknown_option()) usage_error(parser.error());
        std::fprintf(stderr, "vaskel: ignored %s\n", parser.error().c_str());
    }
  }
  for (int i = parser.operands(); i < argc; ++i)
    std::fprintf(stderr, "vaskel: ignored argument %s\n", argv[i]);
  if (help) {
    std::fputs(kUsage, stdout);
    std::exit(0);
  }
  if (version) {
    std::puts(version_line("vaskel").c_str());
    std::exit(0);
  }
  if ((status_json_wanted || status_probe_wanted) && !status_mode)
    usage_error("--json and --probe go with --status");
}

// The client mode: asks the running daemon for its status report on the
// control socket and prints it. 0 when printed; 1 when the daemon cannot be
// reached, does not answer in time or refuses.
int print_status() {
  int fd = os().connect_control(control_path.c_str());
  if (fd < 0) {
    int error = errno;
    std::fprintf(stderr, "vaskel: cannot reach the daemon at %s: %s\n", control_path.c_str(),
                 std::strerror(error));
    return 1;
  }
  std::string request = std::string("status") + (status_json_wanted ? " json" : "") +
                        (status_probe_wanted ? " probe" : "") + "\n";
  if (os().send_bytes(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    int error = errno;
    std::fprintf(stderr, "vaskel: cannot ask the daemon at %s: %s\n", control_path.c_str(),
                 std::strerror(error));
    os().close_fd(fd);
    return 1;
  }
  std::string reply;
  int64_t deadline = os().monotonic_us() + static_cast<int64_t>(kStatusWaitMs) * 1000;
  for (;;) {
    int64_t left_ms = (deadline - os().monotonic_us()) / 1000;
    if (left_ms <= 0 || os().wait_readable(fd, static_cast<int>(left_ms)) <= 0) {
      std::fprintf(stderr, "vaskel: no answer from the daemon at %s within %d s\n",
                   control_path.c_str(), kStatusWaitMs / 1000);
      os().close_fd(fd);
      return 1;
    }
    char buffer[4096];
    ssize_t n = os().receive_bytes(fd, buffer, sizeof(buffer));
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
  }
  os().close_fd(fd);
  if (reply.empty() || reply.compare(0, 6, "error:") == 0) {
    std::fprintf(stderr, "vaskel: the daemon at %s %s", control_path.c_str(),
                 reply.empty() ? "closed the connection without a report\n"
                               : ("answered: " + reply).c_str());
    return 1;
  }
  std::fwrite(reply.data(), 1, reply.size(), stdout);
  return 0;
}

// Only another daemon holding the lock stops this one, before it touches
// anything. A lock that cannot be made at all (a read-only /run, something
// else at its name) is said and the daemon runs: without DNS the switch
// would be worse off than with an unchecked start.
void take_instance_lock() {
  if (os().lock_instance(kInstanceLock) >= 0) return;  // held until the process ends
  int error = errno;
  if (error == EWOULDBLOCK) {
    os().log_error((std::string("already running: ") + kInstanceLock + " is locked").c_str());
    std::exit(kExitAlreadyRunning);
  }
  os().log_error((std::string("cannot lock ") + kInstanceLock + ": " + std::strerror(error) +
                  "; running without the check for another daemon")
                     .c_str());
}

// The PID file is for the DHCP clients' hooks and the init system; one that
// cannot be written is said, and the daemon runs. The hooks signal the PID
// only when its process is named vaskel (never a stranger that took over a
// stale PID), so the daemon takes that name before it writes the file,
// whatever file it was started from and whatever runs it (a checker that
// executes it, a renamed copy).
void write_pid_file() {
  os().name_process("vaskel");
  if (os().write_pid_file(pid_file.c_str()) == 0) {
    held_pid_file = pid_file;
    return;
  }
  int error = errno;
  os().log_error((pid_file + ": " + std::strerror(error) + "; running without a PID file").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  set_command_note([](const char* command, const char* why) {
    TraceLog::instance()->printf("%s: could not start %s: %s\n", "run_command", command, why);
  });
  sigset_t signals = signal_set({SIGUSR1, SIGHUP, SIGTERM, SIGINT});
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  parse_options(argc, argv);
  if (status_mode) std::exit(print_status());
  take_instance_lock();
  write_pid_file();
  int stop_fd = os().open_signal_fd(kStopSignals);
  Kiv_Bus::instance().set_stop_fd(stop_fd);
  vaskel_comp component;
  component.health().set_interval(health_interval);
  if (!component.open_control(control_path)) {
    int error = errno;
    os().log_error((control_path + ": " + std::strerror(error) +
                    "; running without the control socket (vaskel --status)")
                       .c_str());
  }
  component.watch_stop_signals(stop_fd);
  sigprocmask(SIG_UNBLOCK, stop_fd >= 0 ? &kRecheckSignals : &signals, nullptr);
  int result = Kiv::handle_events(nullptr);
  // Whatever ended the loop (a stop, the bus gone), nothing is answered any
  // more: the resolver's idle threads end here, before the process does, and
  // take their C library state with them.
  component.lookups().shutdown();
  if (component.stop_requested()) {
    if (!held_pid_file.empty()) os().remove_pid_file(held_pid_file.c_str());
    std::exit(0);
  }
  if (!(result >= 0)) {
    __assert_fail("Kiv::handle_events(0) >= 0", "vaskel", 15, "int main(int, char**)");
  }
  std::exit(-1);
}
