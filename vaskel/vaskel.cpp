// The DNS manager daemon: one bus component, run from the bus's event loop
// for the life of the process.
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <string>

#include "vaskel/core/assertion.h"
#include "vaskel/core/settings.h"
#include "vaskel/core/vaskel_comp.h"
#include "vaskel/platform/kiv.h"

namespace {

const char kUsage[] =
    "usage: vaskel [--bus PATH] [--rndc-secret-file FILE]\n"
    "  --bus PATH               the bus socket (default $KIV_BUS, else /run/kiv/bus)\n"
    "  --rndc-secret-file FILE  the rndc key's base64 secret, first line of FILE\n";

void parse_options(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    if (option == "--help" || option == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if ((option == "--bus" || option == "--rndc-secret-file") && i + 1 < argc) {
      std::string value = argv[++i];
      if (option == "--bus") {
        Kiv_Bus::instance().set_path(value);
      } else {
        std::string error;
        if (!load_rndc_secret_file(value, &error)) {
          std::fprintf(stderr, "vaskel: %s\n", error.c_str());
          std::exit(64);
        }
      }
      continue;
    }
    std::fprintf(stderr, "vaskel: unknown option %s\n%s", option.c_str(), kUsage);
    std::exit(64);
  }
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
