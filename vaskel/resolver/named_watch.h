// Watching named: after each start the daemon makes, whether named really
// serves (an answer for "localhost" from the loopback address, which the
// local zone gives without any upstream), and for as long as the daemon
// means it to run, whether it is still there.
//
// Fed by the daemon's own decisions: started() after a start whose command
// succeeded, start_failed() after one that did not, stopped() before every
// stop the daemon makes itself (activation, the DNS client disabled,
// checkpoint, shutdown, the daemon's own end). A named that ends in between
// (killed, crashed, stopped by rndc) is started again with the same command,
// at most kMaxRestarts times within kRestartWindowSeconds; then the daemon
// gives up until the next activation starts named.
//
// Nothing here blocks or polls: the end of named is a pidfd on the PID from
// named's pid-file, the probe a socket; the loop watches both, and a timer
// resends the query while the probe lasts. Idle, nothing is armed but the
// pidfd.
#ifndef VASKEL_RESOLVER_NAMED_WATCH_H_
#define VASKEL_RESOLVER_NAMED_WATCH_H_

#include <sys/types.h>

#include <deque>
#include <functional>
#include <string>

#include "vaskel/platform/kiv.h"

class named_watch {
 public:
  static constexpr int kMaxRestarts = 5;
  static constexpr int kRestartWindowSeconds = 60;
  // The probe sends one query per step and gives up after the last.
  static constexpr int kProbeSteps = 10;
  static constexpr int kProbeStepMs = 500;

  // `component` is named in the application log; `set_running` keeps the
  // daemon's "named runs" flag in step with restarts.
  named_watch(Kiv_Component* component, std::function<void(bool)> set_running);
  ~named_watch();
  named_watch(const named_watch&) = delete;
  named_watch& operator=(const named_watch&) = delete;

  // Activation started named with `command`, which succeeded: watch it,
  // probe it, and count restarts afresh. `ipv6_only` probes ::1.
  void started(const std::string& command, bool ipv6_only);
  // Activation's start of named failed with wait status `status`.
  void start_failed(const std::string& command, int status);
  // The daemon is about to stop named itself: no restart follows.
  void stopped();

  // The watched named ended (its pidfd became readable).
  void named_ended();
  // What arrived on the probe socket.
  void probe_readable();
  // The probe timer expired: try again, or report after the last step.
  void probe_step();

  // The daemon means named to run (and has not given up on it).
  bool wanted() const { return wanted_; }
  // The PID being watched, or -1.
  pid_t watched_pid() const { return pid_; }
  // The last probe had its answer.
  bool serving() const { return serving_; }
  bool probing() const { return probe_fd_ >= 0; }

 private:
  class step_timer : public Kiv_Timer {
   public:
    explicit step_timer(named_watch* owner) : owner_(owner) {}
    int timeout() override;

   private:
    named_watch* owner_;
  };

  void watch_and_probe();
  void watch_pid();
  void unwatch_pid();
  void send_probe();
  void end_probe();
  void restart();
  void report(const std::string& what);

  Kiv_Component* component_;
  std::function<void(bool)> set_running_;
  std::string command_;
  bool ipv6_only_ = false;
  bool wanted_ = false;
  bool serving_ = false;
  pid_t pid_ = -1;
  int pid_fd_ = -1;
  Kiv_Bus::Watch* pid_watch_ = nullptr;
  int probe_fd_ = -1;
  Kiv_Bus::Watch* probe_watch_ = nullptr;
  int probe_steps_ = 0;
  // What the current step's query got back: refused, or a reply that was
  // not an answer.
  bool probe_refused_ = false;
  bool probe_failed_ = false;
  step_timer timer_;
  // Times (seconds) of the restarts since the last activation's start.
  std::deque<long> restarts_;
};

#endif  // VASKEL_RESOLVER_NAMED_WATCH_H_
