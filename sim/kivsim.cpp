// kivsim: the simulated switch platform. Runs in the foreground on the bus
// socket and the administration socket and logs to standard error; SIGINT
// or SIGTERM stops it.
#include <pwd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "common/command_line.h"
#include "sim/lib/admin_protocol.h"
#include "sim/lib/bus_server.h"
#include "sim/lib/simulator.h"
#include "sim/lib/store.h"

namespace {

// Printed to standard output by --help. The bus, admin and database defaults it names are the
// values main starts from before it parses any option.
const char kUsage[] =
    "usage: kivsim [--bus PATH] [--admin PATH] [--db FILE] [--refuse STEP]...\n"
    "              [--no-ready-message] [--event-address A.B.C] [--queue-limit N]\n"
    "              [--sender-limit N] [--queue-bytes N] [--sender-bytes N]\n"
    "              [--stall-seconds S] [--names-user USER]\n"
    "  --bus PATH           the bus socket (default $KIV_BUS, else /run/kiv/bus)\n"
    "  --admin PATH         the administration socket, mode 0600 (default $KIV_ADMIN,\n"
    "                       else \"admin\" beside the bus socket)\n"
    "  --db FILE            the store's SQLite database (default ./kivsim.db)\n"
    "  --refuse STEP        refuse insert, register, producer, subscribe or store-init\n"
    "  --no-ready-message   never send the monitor's readiness message\n"
    "  --event-address A.B.C  the event service's address (default 0.3.0): node 0,\n"
    "                       not another service's\n"
    "  --queue-limit N      frames waiting for one connection before its senders\n"
    "                       are held (default 256)\n"
    "  --sender-limit N     frames of one sender waiting for one connection before\n"
    "                       that sender is held (default 64, at most the queue limit)\n"
    "  --queue-bytes N      bytes waiting for one connection before its senders\n"
    "                       are held (default 1048576)\n"
    "  --sender-bytes N     bytes of one sender waiting for one connection before\n"
    "                       that sender is held (default 262144, at most the queue's)\n"
    "  --stall-seconds S    a sender held over its limit this long is cut off\n"
    "                       (default 5)\n"
    "  --names-user USER    a user who may hold vas_kel, kivsim and kivctl besides\n"
    "                       root (a name or a number)\n"
    "  --help, --version\n";

// Failures at run time, from the store or the sockets, exit with status 1. Usage errors exit with
// 2, so a caller can tell the two apart.
int fail(const std::string& message) {
  std::cerr << "kivsim: " << message << "\n";
  return 1;
}

// "A.B.C" as a service address that no other service has.
bool parse_event_address(const std::string& text, Kiv_Address* out) {
  unsigned long node = 0, component = 0, port = 0;
  char end = 0;
  // The trailing %c converts only when text follows the port. Extra text therefore makes the count
  // 4 and the address is refused: "0.3.0" gives 3, "0.3.0x" gives 4.
  if (std::sscanf(text.c_str(), "%lu.%lu.%lu%c", &node, &component, &port, &end) != 3) return false;
  // Only node 0 is accepted. Component must fit 32 bits and port 16 bits before the narrowing
  // casts below, so 0.3.70000 is refused rather than wrapped to port 4464.
  if (node != 0 || component > 0xffffffffUL || port > 0xffffUL) return false;
  Kiv_Address address{0, static_cast<uint32_t>(component), static_cast<uint16_t>(port)};
  // An address equal to any fixed service address, the administration address included, is
  // refused. The event service therefore never shares an address with one of them.
  for (const Kiv_Address& other :
       {kKivBroker, kKivNameService, kKivStore, kKivMonitor, kKivLogService, kKivSimAdmin}) {
    if (address == other) return false;
  }
  *out = address;
  return true;
}

// A user name or a number, as the user's id.
bool parse_user(const char* text, uid_t* out) {
  // The name lookup runs first, so a user whose name is all digits is taken by that name, not read
  // as a number.
  if (const passwd* pw = ::getpwnam(text)) {
    *out = pw->pw_uid;
    return true;
  }
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(text, &end, 10);
  // Rejects overflow, empty input, trailing text and a leading minus, which strtoul would
  // otherwise wrap. It also rejects any value at or above (uid_t)-1, the value on_accept uses for
  // a peer whose user cannot be told. For example, "1000" passes while "1000x" and "-5" fail.
  if (errno != 0 || end == text || *end != '\0' || *text == '-' ||
      v >= static_cast<unsigned long>(static_cast<uid_t>(-1))) {
    return false;
  }
  *out = static_cast<uid_t>(v);
  return true;
}

// Accepts only a whole decimal string within [min, max]. errno catches overflow past long, and the
// end checks reject "" and "10k".
bool parse_count(const char* text, long min, long max, long* out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

// Used for every bad option or operand; exits with 2, unlike fail.
int usage_error(const std::string& message) {
  std::cerr << "kivsim: " << message << " (kivsim --help lists the options)\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The bus path comes from --bus, else a non-empty KIV_BUS, else the built-in path. An empty
  // variable counts as unset.
  const char* env_bus = std::getenv("KIV_BUS");
  std::string bus = env_bus && *env_bus ? env_bus : "/run/kiv/bus";
  const char* env_admin = std::getenv("KIV_ADMIN");
  std::string admin = env_admin && *env_admin ? env_admin : "";
  std::string db = "kivsim.db";
  SimOptions options;
  FlowLimits limits;
  // Shared scratch for every numeric option; each case copies it into its own field right after a
  // successful parse.
  long number = 0;
  static const option kOptions[] = {
      {"bus", required_argument, nullptr, 'b'},
      {"db", required_argument, nullptr, 'd'},
      {"refuse", required_argument, nullptr, 'r'},
      {"no-ready-message", no_argument, nullptr, 'n'},
      {"event-address", required_argument, nullptr, 'e'},
      {"admin", required_argument, nullptr, 'a'},
      {"queue-limit", required_argument, nullptr, 'q'},
      {"sender-limit", required_argument, nullptr, 's'},
      {"queue-bytes", required_argument, nullptr, 'Q'},
      {"sender-bytes", required_argument, nullptr, 'S'},
      {"stall-seconds", required_argument, nullptr, 't'},
      {"names-user", required_argument, nullptr, 'u'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  OptionParser parser(argc, argv, kOptions, false);
  for (int c; (c = parser.next()) != -1;) {
    switch (c) {
      case 'b':
        bus = parser.value();
        break;
      case 'd':
        db = parser.value();
        break;
      case 'r': {
        SimStep step;
        if (!parse_sim_step(parser.value(), &step)) {
          return usage_error("--refuse takes insert, register, producer, subscribe or store-init");
        }
        // Each --refuse adds one step, and the option may be given several times.
        options.refuse.insert(step);
        break;
      }
      case 'n':
        options.ready_message = false;
        break;
      case 'e':
        if (!parse_event_address(parser.value(), &options.event_address)) {
          return usage_error("--event-address takes 0.B.C, not another service's address");
        }
        break;
      case 'a':
        admin = parser.value();
        break;
      case 'q':
        if (!parse_count(parser.value(), 1, 1000000, &number)) {
          return usage_error("--queue-limit takes a number from 1 to 1000000");
        }
        limits.queue_frames = static_cast<size_t>(number);
        break;
      case 's':
        if (!parse_count(parser.value(), 1, 1000000, &number)) {
          return usage_error("--sender-limit takes a number from 1 to 1000000");
        }
        limits.sender_frames = static_cast<size_t>(number);
        break;
      case 'Q':
      case 'S': {
        // At least one frame of the largest size, so that a bound can be met.
        const char* name = c == 'Q' ? "--queue-bytes" : "--sender-bytes";
        if (!parse_count(parser.value(), static_cast<long>(kKivMaxDatagram), 1L << 30, &number)) {
          return usage_error(std::string(name) + " takes a number from " +
                             std::to_string(kKivMaxDatagram) + " to 1073741824");
        }
        (c == 'Q' ? limits.queue_bytes : limits.sender_bytes) = static_cast<size_t>(number);
        break;
      }
      case 'u':
        if (!parse_user(parser.value(), &options.names_user)) {
          return usage_error(std::string("--names-user: no such user ") + parser.value());
        }
        break;
      case 't':
        if (!parse_count(parser.value(), 1, 86400, &number)) {
          return usage_error("--stall-seconds takes a number from 1 to 86400");
        }
        // Kept as seconds in a double, the same unit as BusServer::now's monotonic clock.
        limits.stall_seconds = static_cast<double>(number);
        break;
      case 'h':
        std::cout << kUsage;
        return 0;
      case 'V':
        std::cout << version_line("kivsim") << "\n";
        return 0;
      default:
        return usage_error(parser.error());
    }
  }
  // operands() is the index of the first leftover argument. Anything left over is an error and is
  // named in the message.
  if (parser.operands() < argc) {
    return usage_error(std::string("unexpected argument ") + argv[parser.operands()]);
  }
  // These cross-option checks run after every option is read, because the limits may come in any
  // order. Defaults take part too: with the documented sender default of 64, --queue-limit 10
  // given alone is refused.
  if (limits.sender_frames > limits.queue_frames) {
    return usage_error("--sender-limit must not exceed --queue-limit");
  }
  if (limits.sender_bytes > limits.queue_bytes) {
    return usage_error("--sender-bytes must not exceed --queue-bytes");
  }
  // The admin path is resolved only now, so it follows the final bus path. For example, --bus
  // /tmp/x/bus gives /tmp/x/admin, and a bare "bus" gives "admin".
  if (admin.empty()) admin = kiv_default_admin_path(bus);

  // Store, simulator and server all log through this one function: one line on standard error,
  // prefixed "kivsim: ".
  auto log = [](const std::string& line) { std::fprintf(stderr, "kivsim: %s\n", line.c_str()); };
  std::string error;
  SimStore store;
  // The store opens before any socket, so a bad database fails before any socket file is created.
  if (!store.open(db, &error)) return fail(error);
  // The simulator and the server keep pointers to the store and the simulator, which live in
  // main's scope until run returns.
  Simulator simulator(&store, options, log);
  BusServer server(&simulator, log, limits);
  if (!server.listen(bus, admin, &error)) return fail(error);
  log("listening on " + bus + " (administration on " + admin + "), store " + db);
  // run blocks in the event loop until SIGINT or SIGTERM breaks it, and that counts as a normal
  // exit. The server is destroyed next, which closes connections and unlinks the socket files.
  if (!server.run(&error)) return fail(error);
  return 0;
}
