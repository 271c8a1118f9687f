#include "vaskel/core/process_state.h"

#include <cstdlib>

#include "vaskel/os/system.h"
#include "vaskel/platform/kiv.h"
#include "vaskel/trace/trace_log.h"

bool ipv4_enabled = false;
bool ipv6_enabled = false;
bool servers_static = false;
bool search_list_static = false;
char* local_domain = nullptr;
bool named_conf_changed = false;
volatile sig_atomic_t sigusr1_received = 0;
bool events_set_up = false;
std::string applied_local_domain;
bool generated_files_stale = false;

std::string held_pid_file;

void exit_at_start(int status, const std::string& why) {
  Kiv_Bus& bus = Kiv_Bus::instance();
  if (bus.stop_signalled()) {
    // Nothing runs yet that a stop would have to end: no named, no file
    // being written. The bus goes with the process.
    TraceLog::instance()->printf("%s: signal %d during start-up, stopping\n", "stop_cleanly",
                                 os().read_signal(bus.stop_fd()));
    if (!held_pid_file.empty()) os().remove_pid_file(held_pid_file.c_str());
    std::exit(0);
  }
  os().log_error(why.c_str());
  std::exit(status);
}

void reset_process_state() {
  ipv4_enabled = false;
  ipv6_enabled = false;
  servers_static = false;
  search_list_static = false;
  local_domain = nullptr;
  named_conf_changed = false;
  sigusr1_received = 0;
  events_set_up = false;
  applied_local_domain.clear();
  generated_files_stale = false;
}
