/*
 * Supervises named once the daemon has started it. It finds the process through the pid-file, and
 * watches for its end by process descriptor, by SIGCHLD or by polling, depending on what the
 * system offers. It probes the loopback address until named answers. When named ends it is
 * restarted, up to kMaxRestarts times within kRestartWindowSeconds; beyond that, or when a start
 * fails, the watch gives up and retries on a growing timer or at try_again(). Every callback
 * shares state_, tries_ and restarts_, and set_running_ keeps the owner's flag in step.
 */
#include "vaskel/resolver/named_watch.h"

#include <sys/wait.h>

#include <algorithm>
#include <csignal>

#include "vaskel/config/publisher.h"
#include "vaskel/os/system.h"
#include "vaskel/trace/trace_log.h"

namespace {

const char kTag[] = "named_watch";
const char kPidFile[] = "/var/named/named.pid";
// Checks the configuration and loads every zone it names, as named would.
const char kCheckCommand[] = "named-checkconf -z /etc/named.conf";

long now_seconds() {
  timeval now;
  os().get_time(&now);
  return now.tv_sec;
}

std::string describe_status(int status) {
  if (status == -1) return "could not be waited for";
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
  return "ended with wait status " + std::to_string(status);
}

// Why named refuses its configuration or a zone, in named-checkconf's
// words: its first line that is not a zone's "loaded serial"; empty when
// the check passes.
std::string check_configuration() {
  std::string output;
  if (os().run_command_output(kCheckCommand, &output) == 0) return "";
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    start = end + 1;
    // Lines naming a zone's loaded serial are skipped; the first other non-empty line is taken as
    // the cause, and output with no such line gives an empty cause.
    if (line.empty() || line.find(": loaded serial ") != std::string::npos) continue;
    return "; named-checkconf: " + line;
  }
  return "";
}

}  // namespace

named_watch::named_watch(publisher& publish, std::string stop_command,
                         std::function<void(bool)> set_running)
    : publish_(publish),
      stop_command_(std::move(stop_command)),
      set_running_(std::move(set_running)),
      probe_timer_([this] { probe_step(); }),
      retry_timer_([this] { retry_due(); }),
      poll_timer_([this] { poll_step(); }) {
  // Decided before named is first started: named becomes the daemon's
  // child only when orphans are adopted before it puts itself in the
  // background.
  if (os().has_process_fds()) return;
  // When process descriptors exist, the constructor has already returned, leaving mode_ as
  // initialised and setting up no SIGCHLD watch.
  if (os().adopt_orphans() == 0) {
    children_watch_ = Kiv_Bus::instance().watch_signal(SIGCHLD, [this] { children_ended(); });
  }
  // If adopt_orphans fails, or no signal watch was made, the watch falls back to polling.
  mode_ = children_watch_ != nullptr ? Mode::kChildren : Mode::kPolling;
  if (mode_ == Mode::kChildren) {
    TraceLog::instance()->printf(
        "%s: no process descriptors (Linux before 5.3): named's end is seen as a child's\n", kTag);
  } else {
    TraceLog::instance()->printf(
        "%s: no process descriptors, no adopted orphans (Linux before 3.4): named is looked at "
        "every %d s\n",
        kTag, kPollSeconds);
  }
}

named_watch::~named_watch() {
  unwatch_pid();
  end_probe();
  Kiv_Bus::instance().disarm(&retry_timer_);
  Kiv_Bus::instance().unwatch(children_watch_);
}

void named_watch::started(const std::string& command, bool ipv6_only) {
  // decisions_ is incremented only by started, start_failed and stopped.
  ++decisions_;
  command_ = command;
  ipv6_only_ = ipv6_only;
  state_ = State::kRunning;
  tries_ = 0;
  // A fresh start forgets earlier restarts, so the restart limit counts from here; say_serving_
  // makes the first answer log "named started".
  restarts_.clear();
  say_serving_ = true;
  Kiv_Bus::instance().disarm(&retry_timer_);
  watch_and_probe();
}

void named_watch::start_failed(const std::string& command, bool ipv6_only, int status) {
  ++decisions_;
  command_ = command;
  ipv6_only_ = ipv6_only;
  // Reset before give_up, so the first retry waits the first delay.
  tries_ = 0;
  give_up(command + " " + describe_status(status) + ": named is not running" +
          check_configuration());
}

void named_watch::stopped() {
  ++decisions_;
  state_ = State::kOff;
  serving_ = false;
  tries_ = 0;
  unwatch_pid();
  end_probe();
  Kiv_Bus::instance().disarm(&retry_timer_);
  // The pid-file of a named killed outright stays behind; the next start
  // writes its own, and only that one may be watched.
  os().unlink(kPidFile);
}

void named_watch::try_again() {
  // Only a named that was given up on is tried again; in any other state this call does nothing.
  if (state_ != State::kGivenUp) return;
  Kiv_Bus::instance().disarm(&retry_timer_);
  state_ = State::kTrying;
  TraceLog::instance()->printf("%s: trying named again (try %d)\n", kTag, tries_ + 1);
  int status = stop_and_start();
  if (status != 0) {
    TraceLog::instance()->printf("%s: %s %s\n", kTag, command_.c_str(),
                                 describe_status(status).c_str());
    // Each failed try lengthens the next delay; give_up("") only traces, because the first give-up
    // has already reported the cause.
    ++tries_;
    give_up("");
    return;
  }
  // This success is provisional: only the probe moves the try on to kRunning.
  set_running_(true);
  watch_and_probe();
}

void named_watch::retry_due() { try_again(); }

void named_watch::give_up(const std::string& why) {
  state_ = State::kGivenUp;
  serving_ = false;
  gave_up_since_serving_ = true;
  unwatch_pid();
  end_probe();
  set_running_(false);
  // The delay doubles with each failed try, up to 16 times the first, and is capped at
  // kLongestRetrySeconds; with tries_ at 2 it is kFirstRetrySeconds times 4.
  retry_delay_ = std::min(kFirstRetrySeconds << std::min(tries_, 4), kLongestRetrySeconds);
  retry_timer_.set(timeval{retry_delay_, 0}, false);
  retry_timer_.start();
  std::string next = "trying again in " + std::to_string(retry_delay_ / 60) +
                     " min and at each commit, SIGHUP or SIGUSR1";
  if (why.empty()) {
    TraceLog::instance()->printf("%s: %s\n", kTag, next.c_str());
  } else {
    report(why + "; " + next);
  }
}

// serving_ stays false until a probe reply shows that named answers.
void named_watch::watch_and_probe() {
  serving_ = false;
  watch_pid();
  send_probe();
  probe_steps_ = 1;
  probe_refused_ = false;
  probe_failed_ = false;
  // The first probe goes out at once; the timer checks it after kProbeStepMs, and probe_step sends
  // up to kProbeSteps probes in all.
  probe_timer_.set(timeval{0, kProbeStepMs * 1000}, false);
  probe_timer_.start();
}

void named_watch::watch_pid() {
  // Does nothing while a pid is watched or before a usable pid-file exists; probe_step and
  // probe_readable call it again later.
  if (pid_ >= 0) return;
  pid_t pid = os().read_pid_file(kPidFile);
  if (pid <= 0) return;
  int fd = -1;
  if (mode_ == Mode::kProcessFd) {
    // Opened before the process is checked: a PID reused after the check
    // would otherwise be watched in its place.
    fd = os().open_process_fd(pid);
    if (fd < 0) return;
  }
  // The pid counts only when it runs command_ and, in kChildren mode, is the daemon's own child,
  // since only a child's end raises SIGCHLD.
  bool ours =
      os().runs_command(pid, command_.c_str()) && (mode_ != Mode::kChildren || os().is_child(pid));
  if (!ours) {
    os().close_fd(fd);
    // refused_pid_ keeps the same stale pid-file from being traced at every probe step.
    if (pid != refused_pid_) {
      TraceLog::instance()->printf("%s: %s names PID %d, not a live named of %s: not watched\n",
                                   kTag, kPidFile, static_cast<int>(pid), command_.c_str());
    }
    refused_pid_ = pid;
    return;
  }
  pid_ = pid;
  switch (mode_) {
    case Mode::kProcessFd:
      pid_fd_ = fd;
      pid_watch_ = Kiv_Bus::instance().watch_readable(fd, [this] { named_ended(); });
      break;
    case Mode::kChildren:
      // kChildren needs no per-pid watch, because children_ended compares each reaped pid with
      // pid_.
      break;
    case Mode::kPolling:
      poll_timer_.set(timeval{kPollSeconds, 0}, false);
      poll_timer_.start();
      break;
  }
}

void named_watch::unwatch_pid() {
  Kiv_Bus::instance().unwatch(pid_watch_);
  pid_watch_ = nullptr;
  os().close_fd(pid_fd_);
  pid_fd_ = -1;
  Kiv_Bus::instance().disarm(&poll_timer_);
  pid_ = -1;
}

void named_watch::send_probe() {
  // Each step replaces the previous socket, so a late reply to an earlier probe goes with it.
  if (probe_fd_ >= 0) {
    Kiv_Bus::instance().unwatch(probe_watch_);
    probe_watch_ = nullptr;
    os().close_fd(probe_fd_);
  }
  probe_fd_ = os().send_probe(ipv6_only_);
  if (probe_fd_ >= 0) {
    probe_watch_ = Kiv_Bus::instance().watch_readable(probe_fd_, [this] { probe_readable(); });
  }
}

void named_watch::end_probe() {
  Kiv_Bus::instance().disarm(&probe_timer_);
  Kiv_Bus::instance().unwatch(probe_watch_);
  probe_watch_ = nullptr;
  os().close_fd(probe_fd_);
  probe_fd_ = -1;
}

void named_watch::probe_readable() {
  const char* address = ipv6_only_ ? "::1" : "127.0.0.1";
  switch (os().receive_probe(probe_fd_)) {
    // An answer ends probing for this start at once; end_probe disarms the step timer.
    case System::kProbeAnswered:
      serving_ = true;
      end_probe();
      // named may write its pid-file only after it answers.
      watch_pid();
      TraceLog::instance()->printf("%s: named serves on %s\n", kTag, address);
      if (state_ == State::kTrying) {
        state_ = State::kRunning;
        restarts_.clear();
      }
      tries_ = 0;
      // Recovery after a give-up is reported at severity 5, which report sends to the notice log
      // rather than the error log.
      if (gave_up_since_serving_) {
        gave_up_since_serving_ = false;
        report(std::string("named serves again on ") + address, 5);
      } else if (say_serving_) {
        os().log_notice((std::string("named started, serves on ") + address).c_str());
      }
      say_serving_ = false;
      break;
    case System::kProbeRefused:
      probe_refused_ = true;
      break;
    case System::kProbeFailed:
      // Also while named is still loading its zones: only the last step's
      // reply says how it ended.
      probe_failed_ = true;
      break;
    case System::kProbeNothing:
      break;
  }
}

void named_watch::probe_step() {
  watch_pid();
  // On any step but the last, the previous step's outcome is cleared before probing again, so only
  // the last step's refusal or failure counts.
  if (probe_steps_ < kProbeSteps) {
    ++probe_steps_;
    probe_refused_ = false;
    probe_failed_ = false;
    send_probe();
    probe_timer_.start();
    return;
  }
  end_probe();
  const char* address = ipv6_only_ ? "::1" : "127.0.0.1";
  // No live named after every step: coming from a try, this counts as one more failed try;
  // otherwise it is a new failure, reported in full and retried after the first delay.
  if (pid_ < 0) {
    std::string cause = std::string("named is not running (no live process in ") + kPidFile + ")" +
                        check_configuration();
    if (state_ == State::kTrying) {
      TraceLog::instance()->printf("%s: %s\n", kTag, cause.c_str());
      ++tries_;
      give_up("");
    } else {
      tries_ = 0;
      give_up(cause);
    }
    return;
  }
  // named runs: whatever keeps it from serving, starting it again would not
  // mend.
  if (state_ == State::kTrying) state_ = State::kRunning;
  // probe_failed_ is checked before probe_refused_; silence on the last step is the remaining
  // case.
  std::string cause;
  if (probe_failed_) {
    cause = std::string("named answers on ") + address + " port 53, but not for localhost" +
            check_configuration();
  } else if (probe_refused_) {
    cause = std::string("named is not listening on ") + address + " port 53";
  } else {
    cause = std::string("named does not answer on ") + address +
            " port 53 (another program may hold the port)";
  }
  report(cause);
}

void named_watch::named_ended() {
  unwatch_pid();
  end_probe();
  serving_ = false;
  // After stop or give_up, an end is expected, so it only releases the watches.
  if (state_ == State::kOff || state_ == State::kGivenUp) return;
  TraceLog::instance()->printf("%s: named ended\n", kTag);
  if (state_ == State::kTrying) {
    ++tries_;
    give_up("");
    return;
  }
  long now = now_seconds();
  // Only restarts within the window count; with kMaxRestarts of them already recorded, this end is
  // one more, hence kMaxRestarts + 1 in the message.
  while (!restarts_.empty() && now - restarts_.front() >= kRestartWindowSeconds) {
    restarts_.pop_front();
  }
  if (static_cast<int>(restarts_.size()) >= kMaxRestarts) {
    tries_ = 0;
    give_up("named ended " + std::to_string(kMaxRestarts + 1) + " times within " +
            std::to_string(kRestartWindowSeconds) + " s");
    return;
  }
  restarts_.push_back(now);
  restart();
}

void named_watch::children_ended() {
  bool ended = false;
  // Reaps every finished child, not just named; named_ended runs at most once per signal.
  for (pid_t pid; (pid = os().reap_child()) > 0;) {
    if (pid == pid_) ended = true;
  }
  if (ended) named_ended();
}

void named_watch::poll_step() {
  // Nothing else reaps here: a named killed while the daemon adopts
  // orphans would otherwise stay a zombie.
  while (os().reap_child() > 0) {
  }
  // Reaping happens even when no pid is watched, but the timer is re-armed only while one is.
  if (pid_ < 0) return;
  if (!os().runs_command(pid_, command_.c_str())) {
    named_ended();
    return;
  }
  poll_timer_.start();
}

void named_watch::restart() {
  TraceLog::instance()->printf("%s: restarting named (%d of %d)\n", kTag,
                               static_cast<int>(restarts_.size()), kMaxRestarts);
  os().log_notice(("named ended, starting it again (" + std::to_string(restarts_.size()) + " of " +
                   std::to_string(kMaxRestarts) + ")")
                      .c_str());
  // A failed restart gives up with tries_ reset, so its retry uses the first delay.
  int status = stop_and_start();
  if (status != 0) {
    tries_ = 0;
    give_up(command_ + " " + describe_status(status) + ": named is not running" +
            check_configuration());
    return;
  }
  set_running_(true);
  watch_and_probe();
}

// Whatever still runs as named goes first, as at activation: a named that
// was not the watched one, or that no longer answers, would keep the port
// from the new one.
int named_watch::stop_and_start() {
  os().run_command(stop_command_.c_str());
  // The old pid-file is removed before the start, so watch_pid only ever reads the new named's.
  os().unlink(kPidFile);
  return os().run_command(command_.c_str());
}

// Said three ways: the switch's application log for the operator, the trace
// for whoever debugs the daemon, stderr and syslog for whoever runs it.
int named_watch::recent_restarts() const {
  long now = now_seconds();
  return static_cast<int>(std::count_if(restarts_.begin(), restarts_.end(), [now](long when) {
    return now - when < kRestartWindowSeconds;
  }));
}

void named_watch::report(const std::string& what, unsigned int severity) {
  // Severities up to 3 are problems: they are kept in last_problem_ and sent to the error log,
  // while higher ones go to the notice log.
  if (severity <= 3) last_problem_ = what;
  TraceLog::instance()->printf("%s: %s\n", kTag, what.c_str());
  publish_.app_log(severity, publisher::kLogNamedWatch, "%s", what.c_str());
  if (severity <= 3) {
    os().log_error(what.c_str());
  } else {
    os().log_notice(what.c_str());
  }
}
