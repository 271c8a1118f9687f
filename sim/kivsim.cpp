// kivsim: the simulated switch platform. Runs in the foreground on the bus
// socket and logs to standard error; SIGINT or SIGTERM stops it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "sim/lib/admin_protocol.h"
#include "sim/lib/bus_server.h"
#include "sim/lib/simulator.h"
#include "sim/lib/store.h"
#include "vaskel/core/command_line.h"

namespace {

const char kUsage[] =
    "usage: kivsim [--bus PATH] [--db FILE] [--refuse STEP]... [--no-ready-message]\n"
    "              [--event-address A.B.C]\n"
    "  --bus PATH           the bus socket (default $KIV_BUS, else /run/kiv/bus)\n"
    "  --db FILE            the store's SQLite database (default ./kivsim.db)\n"
    "  --refuse STEP        refuse insert, register, producer, subscribe or store-init\n"
    "  --no-ready-message   never send the monitor's readiness message\n"
    "  --event-address A.B.C  the event service's address (default 0.3.0): node 0,\n"
    "                       not another service's\n"
    "  --help, --version\n";

int fail(const std::string& message) {
  std::cerr << "kivsim: " << message << "\n";
  return 1;
}

// "A.B.C" as a service address that no other service has.
bool parse_event_address(const std::string& text, Kiv_Address* out) {
  unsigned long node = 0, component = 0, port = 0;
  char end = 0;
  if (std::sscanf(text.c_str(), "%lu.%lu.%lu%c", &node, &component, &port, &end) != 3) return false;
  if (node != 0 || component > 0xffffffffUL || port > 0xffffUL) return false;
  Kiv_Address address{0, static_cast<uint32_t>(component), static_cast<uint16_t>(port)};
  for (const Kiv_Address& other :
       {kKivBroker, kKivNameService, kKivStore, kKivMonitor, kKivLogService, kKivSimAdmin}) {
    if (address == other) return false;
  }
  *out = address;
  return true;
}

int usage_error(const std::string& message) {
  std::cerr << "kivsim: " << message << " (kivsim --help lists the options)\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* env_bus = std::getenv("KIV_BUS");
  std::string bus = env_bus && *env_bus ? env_bus : "/run/kiv/bus";
  std::string db = "kivsim.db";
  SimOptions options;
  static const option kOptions[] = {
      {"bus", required_argument, nullptr, 'b'},
      {"db", required_argument, nullptr, 'd'},
      {"refuse", required_argument, nullptr, 'r'},
      {"no-ready-message", no_argument, nullptr, 'n'},
      {"event-address", required_argument, nullptr, 'e'},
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
  if (parser.operands() < argc) {
    return usage_error(std::string("unexpected argument ") + argv[parser.operands()]);
  }

  auto log = [](const std::string& line) { std::fprintf(stderr, "kivsim: %s\n", line.c_str()); };
  std::string error;
  SimStore store;
  if (!store.open(db, &error)) return fail(error);
  Simulator simulator(&store, options, log);
  BusServer server(&simulator, log);
  if (!server.listen(bus, &error)) return fail(error);
  log("listening on " + bus + ", store " + db);
  if (!server.run(&error)) return fail(error);
  return 0;
}
