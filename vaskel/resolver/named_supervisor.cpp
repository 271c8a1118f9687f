#include "vaskel/resolver/named_supervisor.h"

#include "vaskel/os/system.h"

named_supervisor::named_supervisor(publisher& publish)
    : watch_(publish, kKillCommand, [this](bool running) {
        running_ = running;
        if (running && restarted_) restarted_();
      }) {}

int named_supervisor::kill_named() {
  watch_.stopped();
  return os().run_command(kKillCommand);
}

int named_supervisor::stop() {
  int status = kill_named();
  running_ = false;
  return status;
}

void named_supervisor::start(const char* command, bool ipv6_only) {
  int status = os().run_command(command);
  running_ = status == 0;
  if (running_) {
    watch_.started(command, ipv6_only);
  } else {
    watch_.start_failed(command, ipv6_only, status);
  }
}

// The platform ends or resets the daemon after either. Until then named
// counts as the daemon's: each further request stops it again, and its
// acknowledgement carries that stop's status, as the platform expects.
int named_supervisor::stop_for_monitor() {
  if (running_) return kill_named();
  // No named runs, so no command and a result of 0; but one the daemon gave
  // up on is still being tried, and must not come back after a checkpoint
  // or a shutdown.
  watch_.stopped();
  return 0;
}
