// The re-check timer: every 2 seconds it looks whether SIGUSR1 announced new
// DHCP resolver files and, when the daemon can act, applies them.
#ifndef VASKEL_RESOLVER_RESOLV_TIMER_H_
#define VASKEL_RESOLVER_RESOLV_TIMER_H_

#include "vaskel/platform/kiv.h"

class vaskel_comp;

class resolv_timer : public Kiv_Timer {
 public:
  explicit resolv_timer(vaskel_comp* owner) : owner(owner) {}
  int timeout() override;

  vaskel_comp* owner;
};

// Installs the SIGUSR1 handler.
void resolv_conf_sig_init();
void resolv_conf_sig_handler(int signal_number);

#endif  // VASKEL_RESOLVER_RESOLV_TIMER_H_
