// What belongs to the process rather than to the component: the PID file it
// wrote, and how it ends when start-up fails.
#ifndef VASKEL_CORE_PROCESS_STATE_H_
#define VASKEL_CORE_PROCESS_STATE_H_

#include <string>

// The PID file this process wrote, or ""; removed when the daemon ends
// cleanly.
extern std::string held_pid_file;

// Ends the process during start-up with `status`, after a trace line the
// caller wrote: says why on standard error and in the system log. When the
// step failed because SIGTERM or SIGINT came while it waited for the
// platform, that is no failure: the daemon ends cleanly with status 0.
[[noreturn]] void exit_at_start(int status, const std::string& why);

#endif  // VASKEL_CORE_PROCESS_STATE_H_
