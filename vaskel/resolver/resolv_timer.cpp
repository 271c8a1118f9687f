#include "vaskel/resolver/resolv_timer.h"

#include <cerrno>
#include <csignal>

#include "vaskel/core/process_state.h"
#include "vaskel/core/vaskel_comp.h"
#include "vaskel/platform/system.h"
#include "vaskel/resolver/resolver.h"
#include "vaskel/trace/trace_log.h"

void resolv_conf_sig_handler(int signal_number) {
  if (signal_number == SIGUSR1) sigusr1_received = 1;
}

void resolv_conf_sig_init() {
  struct sigaction action {};
  action.sa_handler = resolv_conf_sig_handler;
  sigfillset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (sigaction(SIGUSR1, &action, nullptr) < 0) {
    TraceLog::instance()->printf("%s: unable to set sigaction, errno %d\n", "resolv_conf_sig_init",
                                 errno);
  }
}

int resolv_timer::timeout() {
  set(timeval{2, 0}, false);
  start();
  if (!sigusr1_received) return 0;
  if (!owner->configured_once || owner->reading_config) return 0;
  if (servers_static && search_list_static) return 0;
  if (read_resolv_conf(owner) == 0) return 0;
  owner->activate_dhcp_recheck();
  sigusr1_received = 0;
  os().unlink("/etc/resolv.conf.tarvex");
  os().unlink("/etc/resolv.conf.tarvex.v6");
  return 0;
}
