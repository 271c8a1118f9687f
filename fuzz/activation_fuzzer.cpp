// Configuration reads and activation with any attribute values and any DHCP
// resolver files.
//
// The input is cut at each NUL byte (a value on the bus cannot hold one):
//   pieces 0-15   the values of the first read, in id order
//   pieces 16, 17 the IPv4 and IPv6 DHCP clients' files
//   pieces 18, 19 new DHCP files, then SIGUSR1 and one re-check timer expiry
//   pieces 20-35  the values of a second read
// A missing value takes the typical value (first read) or the first read's
// (second read). A file missing from pieces 16-17 is absent; one missing from
// 18-19 stays as it was. A step whose pieces are all missing is left out.
//
// After each step, check_installed_files: resolv.conf holds only its search
// and name-server lines, and every forwarder in named.conf is a numeric
// address.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/world.h"
#include "vaskel/core/process_state.h"
#include "vaskel/resolver/resolv_timer.h"

namespace {

constexpr size_t kValues = 16;

void write_dhcp_files(FakeSystem& sys, const std::vector<std::string>& pieces, size_t first) {
  const char* const paths[] = {"/etc/resolv.conf.tarvex", "/etc/resolv.conf.tarvex.v6"};
  for (size_t i = 0; i < 2; ++i) {
    if (first + i < pieces.size()) sys.write(paths[i], pieces[first + i]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> pieces = split_at_nul(data, size);
  FuzzWorld& world = FuzzWorld::get();
  vaskel_comp& comp = world.begin_input();

  std::vector<std::string> values = typical_config();
  for (size_t i = 0; i < kValues && i < pieces.size(); ++i) values[i] = pieces[i];
  write_dhcp_files(world.sys(), pieces, 16);
  world.read_config(values);
  check_installed_files(world.sys());

  if (pieces.size() > 18) {
    write_dhcp_files(world.sys(), pieces, 18);
    comp.recheck_timer().recheck_requested();
    comp.recheck_timer().timeout();
    check_installed_files(world.sys());
  }

  if (pieces.size() > 20) {
    for (size_t i = 0; i < kValues && 20 + i < pieces.size(); ++i) values[i] = pieces[20 + i];
    world.read_config(values);
    check_installed_files(world.sys());
  }
  return 0;
}
