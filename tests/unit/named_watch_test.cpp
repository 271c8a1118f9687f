// Watching named: restarts after named ends on its own, within the limit,
// never after the daemon stopped it; giving up and trying again; which
// process is watched, and how, by what the kernel offers; the probe's
// reports.
#include "vaskel/resolver/named_watch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "kivbus/kiv_wire.h"
#include "support/component_fixture.h"
#include "vaskel/config/publisher.h"
#include "vaskel/platform/rk_client.h"

namespace {

const char kStart[] = "named -c /etc/named.conf";
const char kPidFile[] = "/var/named/named.pid";
const char kNextTry[] = "; trying again in 1 min and at each commit, SIGHUP or SIGUSR1";

using Mode = named_watch::Mode;

// Sets the fake kernel's switches so that it offers `mode` and no better.
void offer(FakeSystem& sys, Mode mode) {
  sys.process_fd_error = mode == Mode::kProcessFd ? 0 : ENOSYS;
  sys.adopt_error = mode == Mode::kPolling ? EINVAL : 0;
}

class NamedWatchTest : public ComponentTest {
 protected:
  void SetUp() override {
    ComponentTest::SetUp();
    offer(sys, mode_);
    make_component();
    open_gate();
    values_ = sample_config();
    read_config(values_);
    ASSERT_TRUE(comp->named().running());
    watch = &comp->named().watch();
    ASSERT_EQ(watch->mode(), mode_);
    named_writes_pid(100);
  }
  // An activation that changes something, so that it starts named again.
  void activate_again(const char* client_enable = "True") {
    values_[2] = client_enable;
    values_[12] = "3-c" + std::to_string(++activations_) + ".example";
    read_config(values_);
  }
  // A commit of the configuration in effect.
  void commit_unchanged() { read_config(values_); }
  // What named does once started: writes its pid-file and answers.
  void named_writes_pid(int pid) {
    sys.ended_pids.erase(std::remove(sys.ended_pids.begin(), sys.ended_pids.end(), pid),
                         sys.ended_pids.end());
    sys.write(kPidFile, std::to_string(pid) + "\n");
    watch->probe_readable();
  }
  // Named `pid` ends, seen as the kernel on offer tells it.
  void named_ends(pid_t pid) {
    switch (mode_) {
      case Mode::kProcessFd:
        watch->named_ended();  // its descriptor became readable
        break;
      case Mode::kChildren:
        sys.exited_children = {pid + 1000, pid};  // another child ended too
        watch->children_ended();
        break;
      case Mode::kPolling:
        sys.ended_pids.push_back(pid);
        watch->poll_step();
        break;
    }
  }
  // Ends named six times in a row: the daemon gives up.
  void give_up_by_ends() {
    for (int end = 0; watch->wanted(); ++end) {
      ASSERT_LT(end, 6);
      pid_t pid = watch->watched_pid();
      ASSERT_GT(pid, 0);
      named_ends(pid);
      if (watch->wanted()) named_writes_pid(pid + 1);
    }
    ASSERT_TRUE(watch->given_up());
    named_pid_ = 500;
  }
  int count(const std::string& command) const {
    return static_cast<int>(std::count(sys.commands.begin(), sys.commands.end(), command));
  }
  int starts() const { return count(kStart); }
  int stops() const { return count(named_supervisor::kKillCommand); }
  bool said(const std::string& part) const {
    for (const std::string& e : sys.errors) {
      if (e.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // The texts of the application log's records, in order.
  std::vector<std::string> app_log() const {
    std::vector<std::string> out;
    for (const Kiv_Frame& f : platform.sent(kiv_code::kAppLog)) {
      Kiv_PayloadReader r(f.payload);
      for (int i = 0; i < 7; ++i) r.u32();
      out.push_back(r.text_string());
    }
    return out;
  }

  Mode mode_ = Mode::kProcessFd;
  named_watch* watch = nullptr;
  std::vector<std::string> values_;
  int activations_ = 0;
  int named_pid_ = 0;
};

class NamedWatchKernelTest : public NamedWatchTest, public testing::WithParamInterface<Mode> {
 protected:
  void SetUp() override {
    mode_ = GetParam();
    NamedWatchTest::SetUp();
  }
};

INSTANTIATE_TEST_SUITE_P(Kernels, NamedWatchKernelTest,
                         testing::Values(Mode::kProcessFd, Mode::kChildren, Mode::kPolling),
                         [](const testing::TestParamInfo<Mode>& info) {
                           switch (info.param) {
                             case Mode::kProcessFd:
                               return "ProcessFd";
                             case Mode::kChildren:
                               return "Children";
                             case Mode::kPolling:
                               return "Polling";
                           }
                           return "";
                         });

// Given named ending again and again, `apart` seconds apart, seen however
// the kernel tells it, expect it stopped for good and started again each
// time until the sixth end within 60 s, then given up; the next activation
// starts it and counts afresh.
TEST_P(NamedWatchKernelTest, RestartsAtMostFiveTimesInSixtySeconds) {
  struct Case {
    int apart;
    int ends;
    int restarts;
    bool gave_up;
  } cases[] = {{0, 6, 5, true}, {11, 6, 5, true}, {13, 8, 8, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("apart " + std::to_string(c.apart));
    activate_again();  // a fresh start, a fresh count
    named_writes_pid(100);
    sys.commands.clear();
    sys.errors.clear();
    for (int end = 0; end < c.ends; ++end) {
      sys.now.tv_sec += c.apart;
      ASSERT_EQ(watch->watched_pid(), 100 + end);
      named_ends(100 + end);
      if (watch->wanted()) named_writes_pid(101 + end);
    }
    EXPECT_EQ(starts(), c.restarts);
    EXPECT_EQ(stops(), c.restarts) << "a named still there would keep the port";
    EXPECT_EQ(watch->given_up(), c.gave_up);
    EXPECT_EQ(comp->named().running(), !c.gave_up);
    EXPECT_EQ(said(std::string("named ended 6 times within 60 s") + kNextTry), c.gave_up);
  }
}

// Given what is not the end of the watched named (another child's end, a
// look that finds it running), expect no restart.
TEST_P(NamedWatchKernelTest, OnlyTheWatchedNamedsEndCounts) {
  sys.commands.clear();
  if (mode_ == Mode::kChildren) {
    sys.exited_children = {4242};
    watch->children_ended();
  } else if (mode_ == Mode::kPolling) {
    watch->poll_step();
  }
  EXPECT_EQ(starts(), 0);
  EXPECT_EQ(watch->watched_pid(), 100);
  named_ends(100);
  EXPECT_EQ(starts(), 1);
}

// Given a kernel without process descriptors (ENOSYS, or a filter that
// refuses the call), expect orphans adopted and children's ends watched;
// where adopting fails too (before Linux 3.4), looks every kPollSeconds.
TEST(NamedWatchKernel, ChoosesTheWatchByWhatTheKernelOffers) {
  struct Case {
    int process_fd_error;
    int adopt_error;
    Mode mode;
    bool adopted;
  } cases[] = {
      {0, 0, Mode::kProcessFd, false},
      {ENOSYS, 0, Mode::kChildren, true},
      {EPERM, 0, Mode::kChildren, true},
      {ENOSYS, EINVAL, Mode::kPolling, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.process_fd_error) + " " + std::to_string(c.adopt_error));
    FakeSystem sys;
    sys.process_fd_error = c.process_fd_error;
    sys.adopt_error = c.adopt_error;
    rkClient store;
    publisher publish(store, nullptr);
    named_watch watch(publish, "stop", [](bool) {});
    EXPECT_EQ(watch.mode(), c.mode);
    EXPECT_EQ(sys.adopted_orphans, c.adopted);
  }
}

// Given named given up on, expect each prompt to start it again (stopping
// whatever runs as named first, and only once when the commit starts it
// itself), one application-log record for the give-up and one for the
// return, and a fresh count of restarts after it.
TEST_F(NamedWatchTest, GivenUpIsTriedAgainAtEachPrompt) {
  auto nothing = [] {};
  auto recheck = [this] {
    comp->activate_dhcp_recheck();  // restarts named: servers are static
    named_writes_pid(150);
  };
  struct Case {
    const char* prompt;
    std::function<void()> before;  // before giving up
    std::function<void()> act;
  } cases[] = {
      {"the back-off", nothing, [this] { watch->retry_due(); }},
      {"an unchanged commit", nothing, [this] { commit_unchanged(); }},
      {"an unchanged commit after a re-check restarted named", recheck,
       [this] { commit_unchanged(); }},
      {"a commit that restarts named", nothing, [this] { activate_again(); }},
      {"SIGHUP or SIGUSR1", nothing, [this] { watch->try_again(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    c.before();
    platform.clear_sent();
    give_up_by_ends();
    EXPECT_EQ(watch->retry_delay(), 60);
    EXPECT_EQ(app_log(),
              std::vector<std::string>{std::string("named ended 6 times within 60 s") + kNextTry});
    platform.clear_sent();
    sys.commands.clear();
    c.act();
    EXPECT_EQ(starts(), 1);
    EXPECT_EQ(stops(), 1);
    named_writes_pid(named_pid_);
    EXPECT_TRUE(watch->wanted());
    EXPECT_TRUE(comp->named().running());
    EXPECT_EQ(watch->retry_delay(), 0);
    EXPECT_EQ(app_log(), std::vector<std::string>{"named serves again on 127.0.0.1"});
    // Counted afresh: the next end is restarted.
    named_ends(named_pid_);
    EXPECT_EQ(starts(), 2);
    named_writes_pid(named_pid_ + 1);
    EXPECT_EQ(app_log().size(), 1u) << "one record per return";
  }
}

// Given tries that fail in each way, expect the back-off to double up to
// 10 min, nothing in the application log until named serves again, and
// the daemon's own stop to end the tries.
TEST_F(NamedWatchTest, BackOffDoublesUpToTenMinutesAndTriesAreQuiet) {
  struct Failure {
    const char* what;
    std::function<void()> fail;
  } failures[] = {
      {"the start fails",
       [this] {
         sys.command_results[kStart] = 1 << 8;
         watch->retry_due();
         sys.command_results.erase(kStart);
       }},
      {"named ends before it answers",
       [this] {
         watch->retry_due();
         sys.write(kPidFile, "300\n");
         watch->probe_step();
         ASSERT_EQ(watch->watched_pid(), 300);
         named_ends(300);
       }},
      {"no named when the probe ends",
       [this] {
         sys.probe_result = System::kProbeNothing;
         watch->retry_due();
         for (int step = 0; step < named_watch::kProbeSteps; ++step) watch->probe_step();
         sys.probe_result = System::kProbeAnswered;
       }},
  };
  give_up_by_ends();
  platform.clear_sent();
  sys.errors.clear();
  const int delays[] = {120, 240, 480, 600, 600, 600};
  for (int i = 0; i < 6; ++i) {
    const Failure& f = failures[i % 3];
    SCOPED_TRACE(f.what);
    f.fail();
    EXPECT_TRUE(watch->given_up());
    EXPECT_FALSE(comp->named().running());
    EXPECT_EQ(watch->retry_delay(), delays[i]);
  }
  EXPECT_EQ(app_log(), std::vector<std::string>{});
  EXPECT_EQ(sys.errors, std::vector<std::string>{});
  watch->retry_due();
  named_writes_pid(400);
  EXPECT_EQ(app_log(), std::vector<std::string>{"named serves again on 127.0.0.1"});

  // The DNS client disabled while given up: no more tries.
  give_up_by_ends();
  activate_again("False");
  EXPECT_FALSE(watch->given_up());
  EXPECT_EQ(watch->retry_delay(), 0);
  sys.commands.clear();
  watch->retry_due();
  watch->try_again();
  EXPECT_EQ(starts(), 0);
}

// Given each way the daemon stops named itself, expect no restart when
// named then ends.
TEST_F(NamedWatchTest, NoRestartAfterTheDaemonsOwnStops) {
  struct Case {
    const char* what;
    std::function<void()> stop;
  } cases[] = {
      {"checkpoint",
       [this] {
         platform.deliver_event(2, 2, {0, 0, 0, 0});
       }},
      {"shutdown", [this] { platform.deliver_event(2, 4, {}); }},
      {"DNS client disabled", [this] { activate_again("False"); }},
      {"clean stop", [this] { comp->stop_cleanly(15); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(watch->watched_pid(), 100);
    c.stop();
    pump();
    EXPECT_EQ(watch->watched_pid(), -1);
    EXPECT_FALSE(sys.exists(kPidFile)) << "a stale pid-file could be watched";
    sys.commands.clear();
    watch->named_ended();
    EXPECT_EQ(starts(), 0);
    if (comp->stop_requested()) break;
    // The next start is watched again.
    activate_again();
    named_writes_pid(100);
    EXPECT_TRUE(watch->wanted());
  }
}

// Given named given up on, expect a checkpoint or a shutdown to end the
// tries without a command (no named runs) and to acknowledge with 0.
TEST_F(NamedWatchTest, MonitorsStopsEndTheTriesAfterGivingUp) {
  struct Case {
    const char* what;
    int event;
    std::vector<uint8_t> data;
  } cases[] = {{"checkpoint", 2, {0, 0, 0, 0}}, {"shutdown", 4, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!watch->wanted()) {
      activate_again();
      named_writes_pid(100);
    }
    give_up_by_ends();
    sys.commands.clear();
    platform.deliver_event(2, c.event, c.data);
    pump();
    EXPECT_TRUE(sys.commands.empty());
    EXPECT_FALSE(watch->given_up());
    EXPECT_EQ(watch->retry_delay(), 0);
    watch->retry_due();
    watch->try_again();
    EXPECT_EQ(starts(), 0);
  }
}

// Given each kind of thing at named's pid-file, expect only a regular file
// holding the PID of the named started to be watched, and the reading
// never to wait (a FIFO would hold the loop for good).
TEST_F(NamedWatchTest, WatchesOnlyThePidOfTheNamedStarted) {
  std::string path = sys.path(kPidFile);
  auto text = [this](const std::string& content) {
    return [this, content] { sys.write(kPidFile, content); };
  };
  struct Case {
    const char* what;
    std::function<void()> make;
    pid_t watched;
  } cases[] = {
      {"a PID and a line end", text("321\n"), 321},
      {"a PID alone", text("321"), 321},
      {"empty", text(""), -1},
      {"not a number", text("321abc\n"), -1},
      {"a sign", text("-321\n"), -1},
      {"zero", text("0\n"), -1},
      {"past any PID", text("99999999999\n"), -1},
      {"two lines", text("321\n322\n"), -1},
      {"longer than a PID file", text("321\n" + std::string(64, ' ')), -1},
      {"huge", text(std::string(1 << 20, '1')), -1},
      {"a FIFO", [&path] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, -1},
      {"a link to a PID file",
       [this, &path] {
         sys.write("/var/named/other.pid", "321\n");
         ASSERT_EQ(::symlink(sys.path("/var/named/other.pid").c_str(), path.c_str()), 0);
       },
       -1},
      {"another program's PID",
       [this] {
         sys.decoys = {321};
         sys.write(kPidFile, "321\n");
       },
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    activate_again();
    sys.decoys.clear();
    ASSERT_FALSE(sys.exists(kPidFile));
    c.make();
    watch->probe_readable();
    EXPECT_EQ(watch->watched_pid(), c.watched);
  }
  auto lines = trace_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "named_watch: /var/named/named.pid names PID 321, not a live named of "
                      "named -c /etc/named.conf: not watched"),
            lines.end());
}

// What named-checkconf says of a zone file that named cannot load.
const char kBadZone[] =
    "zone 0.0.127.in-addr.arpa/IN: loaded serial 1\n"
    "localhost:1: unknown RR type 'here'\n"
    "zone localhost/IN: loading from master file localhost failed: unknown class/type\n";

// Given a probe that gets no answer for all its steps, expect one report
// naming named and the cause that can be seen, with named-checkconf's first
// complaint where named runs without its zone or does not run at all; a
// named that does not run is given up on, to be tried again.
TEST_F(NamedWatchTest, ReportsANamedThatDoesNotServe) {
  struct Case {
    System::ProbeResult result;
    bool pid_file;
    const char* check;  // named-checkconf's output, null when it passes
    std::string cause;
  } cases[] = {
      {System::kProbeRefused, true, nullptr, "named is not listening on 127.0.0.1 port 53"},
      {System::kProbeNothing, true, nullptr,
       "named does not answer on 127.0.0.1 port 53 (another program may hold the port)"},
      {System::kProbeNothing, false, nullptr,
       std::string("named is not running (no live process in /var/named/named.pid)") + kNextTry},
      {System::kProbeNothing, false, "/etc/named.conf:39: unknown option 'bogus'\n",
       std::string("named is not running (no live process in /var/named/named.pid); "
                   "named-checkconf: /etc/named.conf:39: unknown option 'bogus'") +
           kNextTry},
      {System::kProbeFailed, true, kBadZone,
       "named answers on 127.0.0.1 port 53, but not for localhost; "
       "named-checkconf: localhost:1: unknown RR type 'here'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    sys.errors.clear();
    sys.probe_result = c.result;
    sys.command_results.erase("named-checkconf");
    if (c.check != nullptr) {
      sys.command_results["named-checkconf"] = 1 << 8;
      sys.command_outputs["named-checkconf"] = c.check;
    }
    activate_again();
    if (c.pid_file) sys.write(kPidFile, "100\n");
    for (int step = 0; step < named_watch::kProbeSteps; ++step) {
      EXPECT_TRUE(watch->probing());
      watch->probe_readable();
      watch->probe_step();
    }
    EXPECT_FALSE(watch->probing());
    EXPECT_FALSE(watch->serving());
    EXPECT_EQ(watch->given_up(), !c.pid_file);
    EXPECT_EQ(sys.errors, std::vector<std::string>{c.cause});
    auto lines = trace_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "named_watch: " + c.cause), lines.end());
  }
}

// Given a named command that fails, expect it said with named-checkconf's
// complaint, nothing watched, and named tried again after the back-off,
// not at once by the commit that failed to start it.
TEST_F(NamedWatchTest, ReportsAFailedStart) {
  sys.command_results[kStart] = 1 << 8;
  sys.command_results["named-checkconf"] = 1 << 8;
  sys.command_outputs["named-checkconf"] = "/etc/named.conf:39: 'options' redefined\n";
  sys.commands.clear();
  activate_again();
  EXPECT_FALSE(comp->named().running());
  EXPECT_FALSE(watch->wanted());
  EXPECT_FALSE(watch->probing());
  EXPECT_EQ(sys.errors,
            std::vector<std::string>{std::string(kStart) +
                                     " exited with status 1: named is not running; "
                                     "named-checkconf: /etc/named.conf:39: 'options' redefined" +
                                     kNextTry});
  EXPECT_EQ(starts(), 1);
  EXPECT_TRUE(watch->given_up());
  EXPECT_EQ(watch->retry_delay(), 60);
}

}  // namespace
