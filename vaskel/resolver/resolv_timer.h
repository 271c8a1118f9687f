// The re-check timer: SIGUSR1 or SIGHUP announces new DHCP resolver files;
// from then on, every 2 seconds, the timer re-reads them and, once a DHCP
// client's file is there (a lease, or the withdrawal of one), applies it. It is armed only while
// such an announcement waits and a re-check can run: not before the first configuration, not during
// a read, not while both lists are static. The end of each configuration read arms it again when
// one still waits. An idle daemon is never woken.
#ifndef VASKEL_RESOLVER_RESOLV_TIMER_H_
#define VASKEL_RESOLVER_RESOLV_TIMER_H_

#include "vaskel/platform/kiv.h"

class vaskel_comp;

#include <vector>

class resolv_timer : public Kiv_Timer {
 public:
  // Made once, at start: a lease that an earlier run of the daemon took for
  // a re-check and never released is given back for this run to read.
  explicit resolv_timer(vaskel_comp* owner);
  ~resolv_timer() override;
  int timeout() override;
  // The DHCP files may have changed: sets the SIGUSR1 flag and arms the
  // timer when a re-check can run.
  void recheck_requested();
  // A configuration read has ended: a re-check that waited for it follows
  // 2 seconds later.
  void configuration_read();

  vaskel_comp* owner;
  std::vector<Kiv_Bus::Watch*> signal_watches;

 private:
  // The daemon is in a state to re-check the DHCP files.
  bool can_recheck() const;
  void arm_if_waiting();
};

// Has the loop take SIGUSR1 and SIGHUP for `timer`'s recheck_requested(),
// and as a prompt to try a named given up on again.
void resolv_conf_sig_init(resolv_timer* timer);

#endif  // VASKEL_RESOLVER_RESOLV_TIMER_H_
