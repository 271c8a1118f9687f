#include "vaskel/resolver/named_watch.h"

#include <sys/wait.h>

#include "vaskel/platform/log_event.h"
#include "vaskel/platform/system.h"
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
    if (line.empty() || line.find(": loaded serial ") != std::string::npos) continue;
    return "; named-checkconf: " + line;
  }
  return "";
}

}  // namespace

named_watch::named_watch(Kiv_Component* component, std::function<void(bool)> set_running)
    : component_(component), set_running_(std::move(set_running)), timer_(this) {}

named_watch::~named_watch() {
  unwatch_pid();
  end_probe();
}

int named_watch::step_timer::timeout() {
  owner_->probe_step();
  return 0;
}

void named_watch::started(const std::string& command, bool ipv6_only) {
  command_ = command;
  ipv6_only_ = ipv6_only;
  wanted_ = true;
  restarts_.clear();
  watch_and_probe();
}

void named_watch::start_failed(const std::string& command, int status) {
  stopped();
  report(command + " " + describe_status(status) + ": named is not running" +
         check_configuration());
}

void named_watch::stopped() {
  wanted_ = false;
  serving_ = false;
  unwatch_pid();
  end_probe();
  // The pid-file of a named killed outright stays behind; the next start
  // writes its own, and only that one may be watched.
  os().unlink(kPidFile);
}

void named_watch::watch_and_probe() {
  serving_ = false;
  watch_pid();
  send_probe();
  probe_steps_ = 1;
  probe_refused_ = false;
  probe_failed_ = false;
  timer_.set(timeval{0, kProbeStepMs * 1000}, false);
  timer_.start();
}

void named_watch::watch_pid() {
  if (pid_fd_ >= 0) return;
  pid_t pid = os().read_pid_file(kPidFile);
  if (pid <= 0) return;
  int fd = os().open_process_fd(pid, "named");
  if (fd < 0) return;
  pid_ = pid;
  pid_fd_ = fd;
  pid_watch_ = Kiv_Bus::instance().watch_readable(fd, [this] { named_ended(); });
}

void named_watch::unwatch_pid() {
  Kiv_Bus::instance().unwatch(pid_watch_);
  pid_watch_ = nullptr;
  os().close_fd(pid_fd_);
  pid_fd_ = -1;
  pid_ = -1;
}

void named_watch::send_probe() {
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
  Kiv_Bus::instance().disarm(&timer_);
  Kiv_Bus::instance().unwatch(probe_watch_);
  probe_watch_ = nullptr;
  os().close_fd(probe_fd_);
  probe_fd_ = -1;
}

void named_watch::probe_readable() {
  switch (os().receive_probe(probe_fd_)) {
    case System::kProbeAnswered:
      serving_ = true;
      end_probe();
      // named may write its pid-file only after it answers.
      watch_pid();
      TraceLog::instance()->printf("%s: named serves on %s\n", kTag,
                                   ipv6_only_ ? "::1" : "127.0.0.1");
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
  if (probe_steps_ < kProbeSteps) {
    ++probe_steps_;
    probe_refused_ = false;
    probe_failed_ = false;
    send_probe();
    timer_.start();
    return;
  }
  end_probe();
  const char* address = ipv6_only_ ? "::1" : "127.0.0.1";
  std::string cause;
  if (pid_fd_ < 0) {
    cause = std::string("named is not running (no live process in ") + kPidFile + ")" +
            check_configuration();
  } else if (probe_failed_) {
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
  if (!wanted_) return;
  TraceLog::instance()->printf("%s: named ended\n", kTag);
  long now = now_seconds();
  while (!restarts_.empty() && now - restarts_.front() >= kRestartWindowSeconds) {
    restarts_.pop_front();
  }
  if (static_cast<int>(restarts_.size()) >= kMaxRestarts) {
    wanted_ = false;
    set_running_(false);
    report("named ended " + std::to_string(kMaxRestarts + 1) + " times within " +
           std::to_string(kRestartWindowSeconds) +
           " s: not started again until the next activation");
    return;
  }
  restarts_.push_back(now);
  restart();
}

void named_watch::restart() {
  TraceLog::instance()->printf("%s: restarting named (%d of %d)\n", kTag,
                               static_cast<int>(restarts_.size()), kMaxRestarts);
  os().unlink(kPidFile);
  int status = os().run_command(command_.c_str());
  if (status != 0) {
    wanted_ = false;
    set_running_(false);
    report(command_ + " " + describe_status(status) + ": named is not running" +
           check_configuration());
    return;
  }
  set_running_(true);
  watch_and_probe();
}

// Said three ways: the switch's application log for the operator, the trace
// for whoever debugs the daemon, stderr and syslog for whoever runs it.
void named_watch::report(const std::string& what) {
  TraceLog::instance()->printf("%s: %s\n", kTag, what.c_str());
  app_log(3, 0x84000098, -1, -1, -1, -1, 8, component_, "%s", what.c_str());
  os().log_error(what.c_str());
}
