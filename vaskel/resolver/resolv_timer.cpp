#include "vaskel/resolver/resolv_timer.h"

#include <cerrno>
#include <csignal>

#include "vaskel/core/process_state.h"
#include "vaskel/core/vaskel_comp.h"
#include "vaskel/os/system.h"
#include "vaskel/resolver/named_watch.h"
#include "vaskel/resolver/resolver.h"
#include "vaskel/trace/trace_log.h"

// Handled on the loop, never in signal context; main keeps both signals
// blocked from its first instruction until the watches are in place, so one
// that arrives during start-up waits and is acted on.
void resolv_conf_sig_init(resolv_timer* timer) {
  for (int signal_number : {SIGUSR1, SIGHUP}) {
    Kiv_Bus::Watch* watch = Kiv_Bus::instance().watch_signal(signal_number, [timer] {
      timer->recheck_requested();
      timer->owner->named_watcher->try_again();
    });
    if (watch == nullptr) {
      TraceLog::instance()->printf("%s: unable to set sigaction, errno %d\n",
                                   "resolv_conf_sig_init", errno);
    } else {
      timer->signal_watches.push_back(watch);
    }
  }
}

resolv_timer::resolv_timer(vaskel_comp* owner) : owner(owner) { restore_taken_dhcp_files(); }

resolv_timer::~resolv_timer() {
  for (Kiv_Bus::Watch* watch : signal_watches) Kiv_Bus::instance().unwatch(watch);
}

void resolv_timer::recheck_requested() {
  sigusr1_received = 1;
  arm_if_waiting();
}

void resolv_timer::configuration_read() { arm_if_waiting(); }

bool resolv_timer::can_recheck() const {
  if (!owner->configured_once || owner->reading_config) return false;
  return !(servers_static && search_list_static);
}

void resolv_timer::arm_if_waiting() {
  if (!sigusr1_received || armed() || !can_recheck()) return;
  set(timeval{2, 0}, false);
  start();
}

// The flag stays set until a DHCP client's file is found and applied. While
// the daemon cannot re-check, the timer stays disarmed and the flag waits
// for the end of the next configuration read; while no client's file is
// there, every expiry tries again. A link that leads to no regular file ends
// the re-check too: it stays where it is, and would only be refused again.
int resolv_timer::timeout() {
  if (!sigusr1_received || !can_recheck()) return 0;
  set(timeval{2, 0}, false);
  start();
  take_dhcp_files();
  int found = read_resolv_conf(owner);
  bool lease = found == kDhcpLeaseRead;
  if (lease) owner->activate_dhcp_recheck();
  release_dhcp_files(lease);
  if (found == kDhcpNothing) return 0;
  sigusr1_received = 0;
  Kiv_Bus::instance().disarm(this);
  return 0;
}
