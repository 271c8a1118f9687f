// kivctl: the command line of the simulated switch.
#include <string>
#include <vector>

#include "sim/lib/ctl.h"

int main(int argc, char** argv) {
  return kivctl_run(std::vector<std::string>(argv + 1, argv + argc));
}
