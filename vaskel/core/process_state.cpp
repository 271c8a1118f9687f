#include "vaskel/core/process_state.h"

#include <cstdlib>

#include "vaskel/platform/system.h"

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

void exit_at_start(int status, const std::string& why) {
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
