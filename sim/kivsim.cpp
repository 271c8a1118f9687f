// kivsim: the simulated switch platform. Runs in the foreground on the bus
// socket and logs to standard error; SIGINT or SIGTERM stops it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "sim/lib/bus_server.h"
#include "sim/lib/simulator.h"
#include "sim/lib/store.h"

namespace {

const char kUsage[] =
    "usage: kivsim [--bus PATH] [--db FILE] [--refuse STEP]... [--no-ready-message]\n"
    "  --bus PATH           the bus socket (default $KIV_BUS, else /run/kiv/bus)\n"
    "  --db FILE            the store's SQLite database (default ./kivsim.db)\n"
    "  --refuse STEP        refuse insert, register, producer, subscribe or store-init\n"
    "  --no-ready-message   never send the monitor's readiness message\n";

int fail(const std::string& message) {
  std::cerr << "kivsim: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* env_bus = std::getenv("KIV_BUS");
  std::string bus = env_bus && *env_bus ? env_bus : "/run/kiv/bus";
  std::string db = "kivsim.db";
  SimOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--no-ready-message") {
      options.ready_message = false;
    } else if ((arg == "--bus" || arg == "--db" || arg == "--refuse") && !has_value) {
      std::cerr << "kivsim: " << arg << " needs a value\n" << kUsage;
      return 2;
    } else if (arg == "--bus") {
      bus = argv[++i];
    } else if (arg == "--db") {
      db = argv[++i];
    } else if (arg == "--refuse") {
      SimStep step;
      if (!parse_sim_step(argv[++i], &step)) {
        std::cerr << "kivsim: --refuse takes insert, register, producer, subscribe or store-init\n";
        return 2;
      }
      options.refuse.insert(step);
    } else {
      std::cerr << "kivsim: unknown argument " << arg << "\n" << kUsage;
      return 2;
    }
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
