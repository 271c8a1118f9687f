// The re-check timer: SIGUSR1 or SIGHUP announces new DHCP resolver files;
// from then on, every 2 seconds, the timer looks whether the daemon can act
// and, when it can, applies them. It is armed only while such an
// announcement waits, so an idle daemon is never woken.
#ifndef VASKEL_RESOLVER_RESOLV_TIMER_H_
#define VASKEL_RESOLVER_RESOLV_TIMER_H_

#include "vaskel/platform/kiv.h"

class vaskel_comp;

#include <vector>

class resolv_timer : public Kiv_Timer {
 public:
  explicit resolv_timer(vaskel_comp* owner) : owner(owner) {}
  ~resolv_timer() override;
  int timeout() override;
  // The DHCP files may have changed: sets the SIGUSR1 flag and arms the
  // timer unless it is armed already.
  void recheck_requested();

  vaskel_comp* owner;
  std::vector<Kiv_Bus::Watch*> signal_watches;
};

// Has the loop take SIGUSR1 and SIGHUP for `timer`'s recheck_requested().
void resolv_conf_sig_init(resolv_timer* timer);

#endif  // VASKEL_RESOLVER_RESOLV_TIMER_H_
