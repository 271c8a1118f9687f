// The daemon's process-wide state: the flags activation sets from the
// current configuration and the other subsystems read, and the few flags
// with a life of their own. All of it lives on the event-loop thread, except
// the SIGUSR1 flag, which the signal handler writes.
#ifndef VASKEL_CORE_PROCESS_STATE_H_
#define VASKEL_CORE_PROCESS_STATE_H_

#include <csignal>
#include <string>

// Current IPv4Enable / IPv6Enable equal "True".
extern bool ipv4_enabled;
extern bool ipv6_enabled;
// Current server / search-list discovery equals "Static".
extern bool servers_static;
extern bool search_list_static;
// The part of the current host name after its first dot (pointing into the
// current configuration's host-name text), or null.
extern char* local_domain;
// A new /etc/named.conf was installed since named was last restarted.
extern bool named_conf_changed;
// SIGUSR1 arrived: the DHCP files may have changed.
extern volatile sig_atomic_t sigusr1_received;
// The event producer and both subscriptions are in place.
extern bool events_set_up;

// A generated file (/etc/resolv.conf, /etc/named.conf) could not be
// installed: what is in effect differs from the configuration, so the next
// activation writes them again even when the configuration did not change.
extern bool generated_files_stale;
// The local domain that /etc/resolv.conf was last written with ("" for none),
// so that a change of the domain alone is applied.
extern std::string applied_local_domain;

// The PID file this process wrote, or ""; removed when the daemon ends
// cleanly.
extern std::string held_pid_file;

// Ends the process during start-up with `status`, after a trace line the
// caller wrote: says why on standard error and in the system log. When the
// step failed because SIGTERM or SIGINT came while it waited for the
// platform, that is no failure: the daemon ends cleanly with status 0.
[[noreturn]] void exit_at_start(int status, const std::string& why);

// Puts every flag back to its start-of-process value (tests).
void reset_process_state();

#endif  // VASKEL_CORE_PROCESS_STATE_H_
