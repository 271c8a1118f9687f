// The named the daemon runs: whether it runs, its watch (restarts, the
// probe, the back-off after giving up), and the one way the daemon stops it,
// used by activation, the checkpoint, the shutdown and the daemon's own end.
#ifndef VASKEL_RESOLVER_NAMED_SUPERVISOR_H_
#define VASKEL_RESOLVER_NAMED_SUPERVISOR_H_

#include <functional>

#include "vaskel/resolver/named_watch.h"

class publisher;

class named_supervisor {
 public:
  // Stops whatever runs as named. killall's own complaint when no named runs
  // ("no process found") is no news, and would be a line on the daemon's
  // stderr at every activation, so its stderr is dropped; the exit status is
  // kept.
  static constexpr char kKillCommand[] = "/usr/bin/killall -9 named 2> /dev/null";

  explicit named_supervisor(publisher& publish);

  // The daemon started named (or a restart did) and has not stopped it.
  bool running() const { return running_; }
  // Stops named, the watch told first so that no restart or try follows:
  // the wait status of the command that stopped it.
  int stop();
  // Starts named with `command` (named listening on IPv6 only when
  // `ipv6_only`), watched and probed when the command succeeded, tried
  // again later when it did not.
  void start(const char* command, bool ipv6_only);
  // The checkpoint's and the shutdown's stop: stops named when it runs (the
  // command's wait status, else 0) and ends any further tries to start it;
  // named still counts as running.
  int stop_for_monitor();

  // A commit, SIGHUP or SIGUSR1: a named given up on is tried again now.
  void try_again() { watch_.try_again(); }
  // How many times the daemon decided about named (see named_watch).
  int decisions() const { return watch_.decisions(); }
  named_watch& watch() { return watch_; }
  const named_watch& watch() const { return watch_; }

  // Told each time the watch starts named again (a restart, a try).
  void on_restarted(std::function<void()> listener) { restarted_ = std::move(listener); }

  // Tests that need a running named without starting one.
  void set_running_for_tests(bool running) { running_ = running; }

 private:
  // The one kill sequence: the watch told first, then every named stopped.
  int kill_named();

  bool running_ = false;
  std::function<void()> restarted_;
  named_watch watch_;
};

#endif  // VASKEL_RESOLVER_NAMED_SUPERVISOR_H_
