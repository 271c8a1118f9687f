// SIGUSR1 and the re-check timer: new DHCP resolver files applied once the
// daemon can act on them.
#include <gtest/gtest.h>

#include <csignal>

#include "support/component_fixture.h"
#include "vaskel/core/process_state.h"
#include "vaskel/resolver/resolv_timer.h"

namespace {

class RecheckTimerTest : public ComponentTest {
 protected:
  void SetUp() override {
    ComponentTest::SetUp();
    make_component();
    open_gate();
  }
  // Configuration with servers and search domains from the IPv4 DHCP file.
  std::vector<std::string> dhcp_config() {
    std::vector<std::string> values = sample_config();
    values[4] = "Dhcp";
    values[9] = "Dhcp";
    return values;
  }
  void dhcp_files(const std::string& server, const std::string& domain) {
    sys.write("/etc/resolv.conf.tarvex", "nameserver " + server + "\nsearch " + domain + "\n");
    sys.write("/etc/resolv.conf.tarvex.v6", "nameserver fd00::53\n");
  }
  // One expiry of the timer, as the bus would run it.
  void expire() {
    sys.commands.clear();
    TraceLog::reset_for_tests();
    Kiv_Bus::instance().disarm(comp->timer);  // one-shot: expired, no longer armed
    comp->timer->handle_timeout();
  }
  bool activated() const {
    for (const std::string& line : trace_lines()) {
      if (line.rfind("activate_config (first_config=0)", 0) == 0) return true;
    }
    return false;
  }
};

}  // namespace

// Given SIGUSR1 or SIGHUP, expect the flag set and the timer armed, once;
// after the re-check, the timer stays disarmed: idle, nothing wakes the daemon.
TEST_F(RecheckTimerTest, ArmedOnlyWhileARecheckWaits) {
  read_config(dhcp_config());
  EXPECT_FALSE(comp->timer->armed());
  for (int signal_number : {SIGUSR1, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    dhcp_files("192.0.2.54", "later.example");
    ASSERT_EQ(std::raise(signal_number), 0);  // taken by the loop, not fatal
    comp->timer->recheck_requested();         // what the loop's watch runs
    EXPECT_TRUE(sigusr1_received);
    EXPECT_TRUE(comp->timer->armed());
    expire();
    EXPECT_TRUE(activated());
    EXPECT_FALSE(sigusr1_received);
    EXPECT_FALSE(comp->timer->armed());
    expire();
    EXPECT_FALSE(comp->timer->armed());
  }
}

// Given SIGUSR1 before the first read, expect nothing until the read
// completes (and the timer not armed meanwhile), then the re-check at the
// next expiry.
TEST_F(RecheckTimerTest, WaitsForTheFirstRead) {
  dhcp_files("192.0.2.53", "dhcp.example");
  comp->timer->recheck_requested();
  EXPECT_FALSE(comp->timer->armed());
  expire();
  EXPECT_FALSE(activated());
  EXPECT_TRUE(sigusr1_received);

  read_config(dhcp_config());
  EXPECT_TRUE(comp->timer->armed());
  dhcp_files("192.0.2.54", "later.example");
  expire();
  EXPECT_TRUE(activated());
  EXPECT_FALSE(sigusr1_received);
  EXPECT_FALSE(sys.exists("/etc/resolv.conf.tarvex"));
  EXPECT_FALSE(sys.exists("/etc/resolv.conf.tarvex.v6"));
  EXPECT_NE(sys.read("/etc/named.conf").find("192.0.2.54; "), std::string::npos);
}

// Given SIGUSR1 with both lists static, expect the flag kept with the timer
// disarmed (nothing can be re-checked, so nothing wakes the daemon), until a
// configuration makes a list non-static: then the re-check follows.
TEST_F(RecheckTimerTest, BothListsStaticLeavesTheFlagSet) {
  read_config(sample_config());
  dhcp_files("192.0.2.53", "dhcp.example");
  comp->timer->recheck_requested();
  EXPECT_FALSE(comp->timer->armed());
  expire();
  EXPECT_FALSE(activated());
  EXPECT_TRUE(sigusr1_received);
  EXPECT_FALSE(comp->timer->armed());
  EXPECT_TRUE(sys.exists("/etc/resolv.conf.tarvex"));

  read_config(dhcp_config());
  EXPECT_TRUE(comp->timer->armed());
  dhcp_files("192.0.2.54", "later.example");
  expire();
  EXPECT_TRUE(activated());
  EXPECT_FALSE(sigusr1_received);
  EXPECT_FALSE(comp->timer->armed());
}

// Given no DHCP files, expect the non-static lists emptied and the flag kept
// until a file with a matching line appears.
TEST_F(RecheckTimerTest, MissingFilesKeepTheFlag) {
  dhcp_files("192.0.2.53", "dhcp.example");
  read_config(dhcp_config());
  ASSERT_NE(comp->servers[0], nullptr);
  sys.remove("/etc/resolv.conf.tarvex");
  sys.remove("/etc/resolv.conf.tarvex.v6");
  sigusr1_received = 1;
  expire();
  EXPECT_FALSE(activated());
  EXPECT_TRUE(sigusr1_received);
  EXPECT_EQ(comp->servers[0], nullptr);
  dhcp_files("192.0.2.60", "dhcp.example");
  expire();
  EXPECT_TRUE(activated());
  EXPECT_FALSE(sigusr1_received);
}

// Given SIGUSR1 during a read, expect nothing, and the timer left disarmed
// for the end of the read to arm.
TEST_F(RecheckTimerTest, NothingDuringARead) {
  read_config(dhcp_config());
  platform.deliver(kiv_class::kConfigRead, 96);
  pump();
  dhcp_files("192.0.2.53", "dhcp.example");
  comp->timer->recheck_requested();
  EXPECT_FALSE(comp->timer->armed());
  expire();
  EXPECT_FALSE(activated());
  EXPECT_TRUE(sigusr1_received);
  EXPECT_FALSE(comp->timer->armed());
}

// Given a re-check right after a re-read that changed nothing, expect the
// lists the DHCP clients just wrote to be applied before their files go.
TEST_F(RecheckTimerTest, RecheckAfterAnUnchangedReReadAppliesTheNewLists) {
  dhcp_files("192.0.2.53", "first.example");
  read_config(dhcp_config());
  read_config(dhcp_config());  // unchanged
  dhcp_files("192.0.2.77", "second.example");
  sigusr1_received = 1;
  expire();
  EXPECT_TRUE(activated());
  EXPECT_NE(sys.read("/etc/named.conf").find("192.0.2.77; "), std::string::npos);
  EXPECT_NE(sys.read("/etc/resolv.conf").find("second.example"), std::string::npos);
  EXPECT_TRUE(comp->named_running);
  EXPECT_FALSE(sys.exists("/etc/resolv.conf.tarvex"));
  EXPECT_FALSE(sigusr1_received);
}
