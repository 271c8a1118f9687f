#include "vaskel/resolver/resolv_timer.h"

#include "vaskel/resolver/dhcp_files.h"

resolv_timer::resolv_timer(host& daemon, dhcp_lease_files& files) : daemon_(daemon), files_(files) {
  set(timeval{2, 0}, false);
  files_.restore_taken();
}

void resolv_timer::recheck_requested() {
  recheck_wanted_ = true;
  arm_if_waiting();
}

void resolv_timer::configuration_read() { arm_if_waiting(); }

void resolv_timer::arm_if_waiting() {
  if (!recheck_wanted_ || armed() || !daemon_.can_recheck()) return;
  set(timeval{2, 0}, false);
  start();
}

// The request stays until a DHCP client's file is found and applied. While
// the daemon cannot re-check, the timer stays disarmed and the request waits
// for the end of the next configuration read; while no client's file is
// there, every expiry tries again. A link that leads to no regular file ends
// the re-check too: it stays where it is, and would only be refused again.
int resolv_timer::timeout() {
  if (!recheck_wanted_ || !daemon_.can_recheck()) return 0;
  set(timeval{2, 0}, false);
  start();
  files_.take();
  int found = daemon_.recheck_dhcp_files();
  files_.release(found == kDhcpLeaseRead);
  if (found == kDhcpLeaseRead) ++rechecks_;
  if (found == kDhcpNothing) return 0;
  recheck_wanted_ = false;
  Kiv_Bus::instance().disarm(this);
  return 0;
}
