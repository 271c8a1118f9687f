// Watching named: after each start the daemon makes, whether named really
// serves (an answer for "localhost" from the loopback address, which the
// local zone gives without any upstream), and for as long as the daemon
// means it to run, whether it is still there.
//
// Fed by the daemon's own decisions: started() after a start whose command
// succeeded, start_failed() after one that did not, stopped() before every
// stop the daemon makes itself (activation, the DNS client disabled,
// checkpoint, shutdown, the daemon's own end). A named that ends in between
// (killed, crashed, stopped by rndc) is stopped for good (whatever still
// runs under its name) and started again with the same command, at most
// kMaxRestarts times within kRestartWindowSeconds.
//
// Giving up is never for good: a named that ends more often than that, or
// whose start fails, or that is not running when the probe ends, is tried
// again after a back-off (1, 2, 4, 8, then every 10 min) and at once at
// every commit, SIGHUP and SIGUSR1. The application log says each give-up
// and each return once; the tries in between are traced. The system log
// also says each start by the daemon once named serves, and each restart.
//
// Only the named the daemon started is watched: the PID in named's
// pid-file must be a live process of the start command's executable and
// command line. How its end is seen depends on the kernel (System's process
// calls): a process descriptor on the loop; before Linux 5.3, the end of a
// child (SIGCHLD), the daemon having adopted the orphans among its
// descendants, which named becomes when it puts itself in the background;
// before Linux 3.4, a look every kPollSeconds.
//
// Nothing here blocks or polls but that last fallback: the end of named is
// a descriptor or a signal on the loop, the probe a socket; a timer resends
// the query while the probe lasts, another counts the back-off. Idle,
// nothing is armed but the process watch.
#ifndef VASKEL_RESOLVER_NAMED_WATCH_H_
#define VASKEL_RESOLVER_NAMED_WATCH_H_

#include <sys/types.h>

#include <deque>
#include <functional>
#include <string>

#include "vaskel/platform/call_timer.h"
#include "vaskel/platform/kiv.h"

class publisher;

class named_watch {
 public:
  static constexpr int kMaxRestarts = 5;
  static constexpr int kRestartWindowSeconds = 60;
  // The probe sends one query per step and gives up after the last.
  static constexpr int kProbeSteps = 10;
  static constexpr int kProbeStepMs = 500;
  // The back-off after giving up: the first try after this, each later one
  // after twice the wait before, but never more than kLongestRetrySeconds.
  static constexpr int kFirstRetrySeconds = 60;
  static constexpr int kLongestRetrySeconds = 600;
  // How often named is looked at where the kernel tells nothing of its end.
  static constexpr int kPollSeconds = 5;

  // How the end of named is seen, chosen once by what the kernel offers.
  enum class Mode { kProcessFd, kChildren, kPolling };

  // `publish` takes the application-log records; `stop_command` stops
  // every named, as activation does; `set_running` keeps the daemon's "named
  // runs" flag in step with restarts.
  named_watch(publisher& publish, std::string stop_command, std::function<void(bool)> set_running);
  ~named_watch();
  named_watch(const named_watch&) = delete;
  named_watch& operator=(const named_watch&) = delete;

  // Activation started named with `command`, which succeeded: watch it,
  // probe it, and count restarts afresh. `ipv6_only` probes ::1.
  void started(const std::string& command, bool ipv6_only);
  // Activation's start of named with `command` failed with wait status
  // `status`: said, then tried again as after giving up.
  void start_failed(const std::string& command, bool ipv6_only, int status);
  // The daemon is about to stop named itself: no restart, no try follows.
  void stopped();

  // Asked to act (a commit, SIGHUP, SIGUSR1): a named given up on is tried
  // again now.
  void try_again();
  // How many times the daemon has started, failed to start or stopped
  // named: a commit whose activation changed it has decided about named
  // itself, and needs no try_again().
  int decisions() const { return decisions_; }

  // What the loop delivers; public so that tests can play the loop.
  // The watched named ended (its process descriptor became readable).
  void named_ended();
  // A child ended (SIGCHLD, kChildren): reaps every ended child.
  void children_ended();
  // The look of kPollSeconds (kPolling).
  void poll_step();
  // What arrived on the probe socket.
  void probe_readable();
  // The probe timer expired: try again, or report after the last step.
  void probe_step();
  // The back-off has passed.
  void retry_due();

  Mode mode() const { return mode_; }
  // The daemon means named to run and has not given up on it.
  bool wanted() const { return state_ == State::kRunning || state_ == State::kTrying; }
  // Given up on named: waiting for the back-off, a commit or a signal.
  bool given_up() const { return state_ == State::kGivenUp; }
  // While given up, the back-off in seconds; else 0.
  int retry_delay() const { return given_up() ? retry_delay_ : 0; }
  // The PID being watched, or -1.
  pid_t watched_pid() const { return pid_; }
  // The last probe had its answer.
  bool serving() const { return serving_; }
  bool probing() const { return probe_fd_ >= 0; }
  // The last trouble the application log was told of (a give-up, a probe
  // that found named not serving); empty when there was none.
  const std::string& last_problem() const { return last_problem_; }
  // Restarts after named ended on its own within the last
  // kRestartWindowSeconds.
  int recent_restarts() const;

 private:
  // kOff: named not wanted. kRunning: wanted, started by activation or a
  // restart. kGivenUp: wanted, not running, waiting to try again.
  // kTrying: a try's named started, its first answer not yet seen.
  enum class State { kOff, kRunning, kGivenUp, kTrying };

  void watch_and_probe();
  void watch_pid();
  void unwatch_pid();
  void send_probe();
  void end_probe();
  void restart();
  // Stops whatever runs as named, starts `command_`; the start's status.
  int stop_and_start();
  // Not starting named again until the back-off has passed, a commit or a
  // signal. `why` goes to the application log unless empty (a try that
  // failed again is only traced).
  void give_up(const std::string& why);
  void report(const std::string& what, unsigned int severity = 3);

  publisher& publish_;
  std::string stop_command_;
  std::function<void(bool)> set_running_;
  Mode mode_ = Mode::kProcessFd;
  State state_ = State::kOff;
  std::string command_;
  bool ipv6_only_ = false;
  bool serving_ = false;
  int decisions_ = 0;
  // Given up since named last served: its next answer, whoever started it,
  // is a return.
  bool gave_up_since_serving_ = false;
  // The daemon started named itself: its first answer is said in the
  // system log.
  bool say_serving_ = false;
  // Failed tries since giving up, and the back-off now armed.
  int tries_ = 0;
  int retry_delay_ = 0;
  pid_t pid_ = -1;
  int pid_fd_ = -1;
  Kiv_Bus::Watch* pid_watch_ = nullptr;
  Kiv_Bus::Watch* children_watch_ = nullptr;
  // The last PID from the pid-file that was not the named started, traced
  // once.
  pid_t refused_pid_ = -1;
  int probe_fd_ = -1;
  Kiv_Bus::Watch* probe_watch_ = nullptr;
  int probe_steps_ = 0;
  // What the current step's query got back: refused, or a reply that was
  // not an answer.
  bool probe_refused_ = false;
  bool probe_failed_ = false;
  call_timer probe_timer_;
  call_timer retry_timer_;
  call_timer poll_timer_;
  // Times (seconds) of the restarts since the last start by the daemon.
  std::deque<long> restarts_;
  std::string last_problem_;
};

#endif  // VASKEL_RESOLVER_NAMED_WATCH_H_
