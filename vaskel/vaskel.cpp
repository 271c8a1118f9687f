// The DNS manager daemon: one bus component, run from the bus's event loop
// for the life of the process.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vaskel/core/assertion.h"
#include "vaskel/core/command_line.h"
#include "vaskel/core/settings.h"
#include "vaskel/core/vaskel_comp.h"
#include "vaskel/platform/kiv.h"

namespace {

const char kUsage[] =
    "usage: vaskel [--bus PATH] [--rndc-secret-file FILE]\n"
    "  --bus PATH               the bus socket (default $KIV_BUS, else /run/kiv/bus)\n"
    "  --rndc-secret-file FILE  the rndc key's base64 secret, first line of FILE\n"
    "  --help, --version\n";

// A command line the daemon cannot run: one line, and the status that
// tells a supervisor not to try again unchanged.
[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr, "vaskel: %s (vaskel --help lists the options)\n", message.c_str());
  std::exit(64);
}

void parse_options(int argc, char** argv) {
  static const option kOptions[] = {
      {"bus", required_argument, nullptr, 'b'},
      {"rndc-secret-file", required_argument, nullptr, 's'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  OptionParser parser(argc, argv, kOptions, false);
  for (int c; (c = parser.next()) != -1;) {
    switch (c) {
      case 'b':
        Kiv_Bus::instance().set_path(parser.value());
        break;
      case 's': {
        std::string error;
        if (!load_rndc_secret_file(parser.value(), &error)) {
          std::fprintf(stderr, "vaskel: %s\n", error.c_str());
          std::exit(64);
        }
        break;
      }
      case 'h':
        std::fputs(kUsage, stdout);
        std::exit(0);
      case 'V':
        std::puts(version_line("vaskel").c_str());
        std::exit(0);
      default:
        usage_error(parser.error());
    }
  }
  if (parser.operands() < argc)
    usage_error(std::string("unexpected argument ") + argv[parser.operands()]);
}

}  // namespace

int main(int argc, char** argv) {
  parse_options(argc, argv);
  vaskel_comp component;
  if (!(Kiv::handle_events(nullptr) >= 0)) {
    __assert_fail("Kiv::handle_events(0) >= 0", "vaskel", 15, "int main(int, char**)");
  }
  std::exit(-1);
}
