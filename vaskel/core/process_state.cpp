#include "vaskel/core/process_state.h"

#include <cstdlib>

#include "vaskel/os/system.h"
#include "vaskel/platform/kiv.h"
#include "vaskel/trace/trace_log.h"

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
