// SIGUSR1 and the re-check timer: new DHCP resolver files applied once the
// daemon can act on them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
    Kiv_Bus::instance().disarm(&comp->recheck_timer());  // one-shot: expired, no longer armed
    comp->recheck_timer().handle_timeout();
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
  EXPECT_FALSE(comp->recheck_timer().armed());
  for (int signal_number : {SIGUSR1, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    dhcp_files("192.0.2.54", "later.example");
    ASSERT_EQ(std::raise(signal_number), 0);    // taken by the loop, not fatal
    comp->recheck_timer().recheck_requested();  // what the loop's watch runs
    EXPECT_TRUE(comp->recheck_timer().recheck_wanted());
    EXPECT_TRUE(comp->recheck_timer().armed());
    expire();
    EXPECT_TRUE(activated());
    EXPECT_FALSE(comp->recheck_timer().recheck_wanted());
    EXPECT_FALSE(comp->recheck_timer().armed());
    expire();
    EXPECT_FALSE(comp->recheck_timer().armed());
  }
}

// Given SIGUSR1 before the first read, expect nothing until the read
// completes (and the timer not armed meanwhile), then the re-check at the
// next expiry.
TEST_F(RecheckTimerTest, WaitsForTheFirstRead) {
  dhcp_files("192.0.2.53", "dhcp.example");
  comp->recheck_timer().recheck_requested();
  EXPECT_FALSE(comp->recheck_timer().armed());
  expire();
  EXPECT_FALSE(activated());
  EXPECT_TRUE(comp->recheck_timer().recheck_wanted());

  read_config(dhcp_config());
  EXPECT_TRUE(comp->recheck_timer().armed());
  dhcp_files("192.0.2.54", "later.example");
  expire();
  EXPECT_TRUE(activated());
  EXPECT_FALSE(comp->recheck_timer().recheck_wanted());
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
  comp->recheck_timer().recheck_requested();
  EXPECT_FALSE(comp->recheck_timer().armed());
  expire();
  EXPECT_FALSE(activated());
  EXPECT_TRUE(comp->recheck_timer().recheck_wanted());
  EXPECT_FALSE(comp->recheck_timer().armed());
  EXPECT_TRUE(sys.exists("/etc/resolv.conf.tarvex"));

  read_config(dhcp_config());
  EXPECT_TRUE(comp->recheck_timer().armed());
  dhcp_files("192.0.2.54", "later.example");
  expire();
  EXPECT_TRUE(activated());
  EXPECT_FALSE(comp->recheck_timer().recheck_wanted());
  EXPECT_FALSE(comp->recheck_timer().armed());
}

// Given no DHCP files, expect the lists of the lease applied before kept and
// the flag kept until a client's file appears.
TEST_F(RecheckTimerTest, MissingFilesKeepTheFlag) {
  dhcp_files("192.0.2.53", "dhcp.example");
  read_config(dhcp_config());
  ASSERT_FALSE(comp->settings().servers.empty());
  sys.remove("/etc/resolv.conf.tarvex");
  sys.remove("/etc/resolv.conf.tarvex.v6");
  comp->recheck_timer().recheck_requested();
  expire();
  EXPECT_FALSE(activated());
  EXPECT_TRUE(comp->recheck_timer().recheck_wanted());
  ASSERT_FALSE(comp->settings().servers.empty());
  EXPECT_EQ(comp->settings().servers[0], "192.0.2.53");
  dhcp_files("192.0.2.60", "dhcp.example");
  expire();
  EXPECT_TRUE(activated());
  EXPECT_FALSE(comp->recheck_timer().recheck_wanted());
}

// Given SIGUSR1 during a read, expect nothing, and the timer left disarmed
// for the end of the read to arm.
TEST_F(RecheckTimerTest, NothingDuringARead) {
  read_config(dhcp_config());
  platform.deliver(kiv_class::kConfigRead, 96);
  pump();
  dhcp_files("192.0.2.53", "dhcp.example");
  comp->recheck_timer().recheck_requested();
  EXPECT_FALSE(comp->recheck_timer().armed());
  expire();
  EXPECT_FALSE(activated());
  EXPECT_TRUE(comp->recheck_timer().recheck_wanted());
  EXPECT_FALSE(comp->recheck_timer().armed());
}

// Given a re-check right after a re-read that changed nothing, expect the
// lists the DHCP clients just wrote to be applied before their files go.
TEST_F(RecheckTimerTest, RecheckAfterAnUnchangedReReadAppliesTheNewLists) {
  dhcp_files("192.0.2.53", "first.example");
  read_config(dhcp_config());
  read_config(dhcp_config());  // unchanged
  dhcp_files("192.0.2.77", "second.example");
  comp->recheck_timer().recheck_requested();
  expire();
  EXPECT_TRUE(activated());
  EXPECT_NE(sys.read("/etc/named.conf").find("192.0.2.77; "), std::string::npos);
  EXPECT_NE(sys.read("/etc/resolv.conf").find("second.example"), std::string::npos);
  EXPECT_TRUE(comp->named().running());
  EXPECT_FALSE(sys.exists("/etc/resolv.conf.tarvex"));
  EXPECT_FALSE(comp->recheck_timer().recheck_wanted());
}

// Given a lease applied by a re-check, whose files are then gone, expect its
// servers and domain still in effect after a read that changes the host name
// and after a restart of the daemon.
TEST_F(RecheckTimerTest, AppliedLeaseOutlivesItsFilesAndTheDaemon) {
  read_config(dhcp_config());
  dhcp_files("192.0.2.54", "lab.example");
  comp->recheck_timer().recheck_requested();
  expire();
  ASSERT_TRUE(activated());
  ASSERT_FALSE(sys.exists("/etc/resolv.conf.tarvex"));
  auto in_effect = [this](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_NE(sys.read("/etc/named.conf").find("192.0.2.54; "), std::string::npos);
    EXPECT_NE(sys.read("/etc/resolv.conf").find(" lab.example"), std::string::npos);
  };
  in_effect("after the re-check");

  std::vector<std::string> renamed = dhcp_config();
  renamed[3] = "3-sw2.corp.example";
  read_config(renamed);
  in_effect("after a read");

  comp.reset();
  platform.install();
  sys.remove("/etc/named.conf");
  sys.remove("/etc/resolv.conf");
  make_component();
  open_gate();
  read_config(renamed);
  in_effect("after a restart");
}

// Given a client's withdrawal (its file present with no nameserver or search
// line), expect the re-check to apply empty lists and end: flag cleared,
// timer disarmed, file and kept lease gone; and the next read to keep them
// empty.
TEST_F(RecheckTimerTest, WithdrawalEndsTheRecheck) {
  dhcp_files("192.0.2.53", "dhcp.example");
  read_config(dhcp_config());
  ASSERT_NE(sys.read("/etc/named.conf").find("192.0.2.53; "), std::string::npos);
  sys.write("/etc/resolv.conf.tarvex", "");
  comp->recheck_timer().recheck_requested();
  expire();
  EXPECT_TRUE(activated());
  EXPECT_FALSE(comp->recheck_timer().recheck_wanted());
  EXPECT_FALSE(comp->recheck_timer().armed());
  EXPECT_FALSE(sys.exists("/etc/resolv.conf.tarvex"));
  EXPECT_FALSE(sys.exists("/etc/resolv.conf.tarvex.applied"));
  EXPECT_TRUE(comp->settings().servers.empty());
  EXPECT_TRUE(comp->settings().search_list.empty());
  for (int read = 0; read < 2; ++read) {
    EXPECT_EQ(sys.read("/etc/named.conf").find("192.0.2.53"), std::string::npos);
    EXPECT_EQ(sys.read("/etc/resolv.conf").find("dhcp.example"), std::string::npos);
    std::vector<std::string> renamed = dhcp_config();
    renamed[3] = "3-sw2.corp.example";
    read_config(renamed);
  }
}

// Given lease files that are links (a device keeping them on a RAM disk):
// one to a lease, expect it applied and the link and its target left as
// they are; one to a FIFO, expect the re-check to end without waiting or
// applying anything, and the link left.
TEST_F(RecheckTimerTest, LeaseBehindALinkIsReadWhereItIs) {
  read_config(dhcp_config());
  ASSERT_EQ(::mkdir(sys.path("/tmp/ram").c_str(), 0755), 0);
  sys.write("/tmp/ram/lease", "nameserver 192.0.2.55\n");
  ASSERT_EQ(
      ::symlink(sys.path("/tmp/ram/lease").c_str(), sys.path("/etc/resolv.conf.tarvex").c_str()),
      0);
  comp->recheck_timer().recheck_requested();
  expire();
  EXPECT_TRUE(activated());
  EXPECT_NE(sys.read("/etc/named.conf").find("192.0.2.55; "), std::string::npos);
  EXPECT_TRUE(sys.is_symbolic_link("/etc/resolv.conf.tarvex"));
  EXPECT_EQ(sys.read("/tmp/ram/lease"), "nameserver 192.0.2.55\n");
  EXPECT_FALSE(comp->recheck_timer().recheck_wanted());

  sys.remove("/tmp/ram/lease");
  ASSERT_EQ(::mkfifo(sys.path("/tmp/ram/lease").c_str(), 0600), 0);
  comp->recheck_timer().recheck_requested();
  expire();
  EXPECT_FALSE(activated());
  EXPECT_FALSE(comp->recheck_timer().recheck_wanted());
  EXPECT_FALSE(comp->recheck_timer().armed());
  EXPECT_TRUE(sys.is_symbolic_link("/etc/resolv.conf.tarvex"));
  EXPECT_NE(sys.read("/etc/named.conf").find("192.0.2.55; "), std::string::npos);
}

// Given a lease that a daemon killed during a re-check left under its
// private name, expect the next start to take it back and apply it.
TEST_F(RecheckTimerTest, LeaseTakenByAKilledDaemonIsAppliedAtStart) {
  comp.reset();
  platform.install();
  sys.write("/etc/resolv.conf.tarvex.taken", "nameserver 192.0.2.56\nsearch taken.example\n");
  make_component();
  open_gate();
  read_config(dhcp_config());
  EXPECT_FALSE(sys.exists("/etc/resolv.conf.tarvex.taken"));
  EXPECT_NE(sys.read("/etc/named.conf").find("192.0.2.56; "), std::string::npos);
  EXPECT_NE(sys.read("/etc/resolv.conf").find("taken.example"), std::string::npos);
}
