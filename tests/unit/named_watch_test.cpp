// Watching named: restarts after named ends on its own, within the limit,
// never after the daemon stopped it; the probe's reports.
#include "vaskel/resolver/named_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "support/component_fixture.h"

namespace {

const char kStart[] = "named -c /etc/named.conf";

class NamedWatchTest : public ComponentTest {
 protected:
  void SetUp() override {
    ComponentTest::SetUp();
    make_component();
    open_gate();
    read_config(sample_config());
    ASSERT_TRUE(comp->named_running);
    watch = comp->named_watcher;
    named_writes_pid(100);
  }
  // An activation that changes something, so that it starts named again.
  void activate_again(const char* client_enable = "True") {
    std::vector<std::string> values = sample_config();
    values[2] = client_enable;
    values[12] = "3-c" + std::to_string(++activations_) + ".example";
    read_config(values);
  }
  // What named does once started: writes its pid-file and answers.
  void named_writes_pid(int pid) {
    sys.write("/var/named/named.pid", std::to_string(pid) + "\n");
    watch->probe_readable();
  }
  int starts() const {
    return static_cast<int>(std::count(sys.commands.begin(), sys.commands.end(), kStart));
  }
  bool said(const std::string& part) const {
    for (const std::string& e : sys.errors) {
      if (e.find(part) != std::string::npos) return true;
    }
    return false;
  }

  named_watch* watch = nullptr;
  int activations_ = 0;
};

// Given named ending again and again, `apart` seconds apart, expect it
// started again each time until the sixth end within 60 s, then given up
// until the next activation, which starts it and counts afresh.
TEST_F(NamedWatchTest, RestartsAtMostFiveTimesInSixtySeconds) {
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
      watch->named_ended();
      if (watch->wanted()) named_writes_pid(101 + end);
    }
    EXPECT_EQ(starts(), c.restarts);
    EXPECT_EQ(watch->wanted(), !c.gave_up);
    EXPECT_EQ(comp->named_running, !c.gave_up);
    EXPECT_EQ(said("not started again until the next activation"), c.gave_up);
  }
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
    EXPECT_FALSE(sys.exists("/var/named/named.pid")) << "a stale pid-file could be watched";
    sys.commands.clear();
    watch->named_ended();
    EXPECT_EQ(starts(), 0);
    if (comp->stop_requested) break;
    // The next start is watched again.
    activate_again();
    named_writes_pid(100);
    EXPECT_TRUE(watch->wanted());
  }
}

// What named-checkconf says of a zone file that named cannot load.
const char kBadZone[] =
    "zone 0.0.127.in-addr.arpa/IN: loaded serial 1\n"
    "localhost:1: unknown RR type 'here'\n"
    "zone localhost/IN: loading from master file localhost failed: unknown class/type\n";

// Given a probe that gets no answer for all its steps, expect one report
// naming named and the cause that can be seen, with named-checkconf's first
// complaint where named runs without its zone or does not run at all.
TEST_F(NamedWatchTest, ReportsANamedThatDoesNotServe) {
  struct Case {
    System::ProbeResult result;
    bool pid_file;
    const char* check;  // named-checkconf's output, null when it passes
    const char* cause;
  } cases[] = {
      {System::kProbeRefused, true, nullptr, "named is not listening on 127.0.0.1 port 53"},
      {System::kProbeNothing, true, nullptr,
       "named does not answer on 127.0.0.1 port 53 (another program may hold the port)"},
      {System::kProbeNothing, false, nullptr,
       "named is not running (no live process in /var/named/named.pid)"},
      {System::kProbeNothing, false, "/etc/named.conf:39: unknown option 'bogus'\n",
       "named is not running (no live process in /var/named/named.pid); "
       "named-checkconf: /etc/named.conf:39: unknown option 'bogus'"},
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
    if (c.pid_file) sys.write("/var/named/named.pid", "100\n");
    for (int step = 0; step < named_watch::kProbeSteps; ++step) {
      EXPECT_TRUE(watch->probing());
      watch->probe_readable();
      watch->probe_step();
    }
    EXPECT_FALSE(watch->probing());
    EXPECT_FALSE(watch->serving());
    EXPECT_EQ(sys.errors, std::vector<std::string>{c.cause});
    auto lines = trace_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), std::string("named_watch: ") + c.cause),
              lines.end());
  }
}

// Given a named command that fails, expect it said with named-checkconf's
// complaint, and nothing watched.
TEST_F(NamedWatchTest, ReportsAFailedStart) {
  sys.command_results[kStart] = 1 << 8;
  sys.command_results["named-checkconf"] = 1 << 8;
  sys.command_outputs["named-checkconf"] = "/etc/named.conf:39: 'options' redefined\n";
  activate_again();
  EXPECT_FALSE(comp->named_running);
  EXPECT_FALSE(watch->wanted());
  EXPECT_FALSE(watch->probing());
  EXPECT_EQ(sys.errors,
            std::vector<std::string>{std::string(kStart) +
                                     " exited with status 1: named is not running; "
                                     "named-checkconf: /etc/named.conf:39: 'options' redefined"});
}

}  // namespace
