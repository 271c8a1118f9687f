// Activation: the host name, the zone link, the lists, the files and named.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "support/component_fixture.h"
#include "vaskel/config/settings.h"
#include "vaskel/core/process_state.h"
#include "vaskel/platform/oxa.h"

namespace {

class ActivationTest : public ComponentTest {
 protected:
  void SetUp() override {
    ComponentTest::SetUp();
    for (const char* zone : {"v4.forward", "v6.forward", "dualstack.forward"}) {
      sys.write(std::string("/var/named/localhost.") + zone, zone);
    }
    make_component();
    open_gate();
    platform.clear_sent();
  }
  std::vector<std::string> config(
      std::initializer_list<std::pair<unsigned int, const char*>> changes) {
    std::vector<std::string> values = sample_config();
    for (const auto& [id, value] : changes) values[id] = value;
    return values;
  }
  void apply(const std::vector<std::string>& values) {
    sys.commands.clear();
    platform.clear_sent();
    TraceLog::reset_for_tests();
    read_config(values);
  }
  bool traced(const std::string& line) const {
    auto lines = trace_lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::vector<uint8_t> hostname_event_data() const {
    auto announced = platform.sent(kiv_code::kAnnounce);
    EXPECT_EQ(announced.size(), 1u);
    if (announced.empty()) return {};
    Kiv_Frame f = announced[0];
    Kiv_Message msg(f);
    Oxa_Event event(&msg);
    EXPECT_EQ(event.category(), 90);
    EXPECT_EQ(event.scope, 2u);
    EXPECT_EQ(event.data_valid, 1);
    const uint8_t* data = static_cast<const uint8_t*>(event.data());
    return std::vector<uint8_t>(data, data + event.data_size());
  }
  std::string linked_zone() const {
    if (!sys.exists("/var/named/localhost")) return "";
    return sys.read("/var/named/localhost");
  }
};

std::string padded(const std::string& text) {
  std::string out = text.substr(0, 256);
  out.resize(256, '\0');
  return out;
}

}  // namespace

// Given the first configuration, expect rndc.conf, the host-name event,
// the operational attribute, the host name and the local domain.
TEST_F(ActivationTest, FirstActivationSetsTheHostName) {
  apply(config({{3, "3-sw1.corp.example."}}));
  EXPECT_TRUE(traced("activate_config (first_config=1)"));
  ASSERT_TRUE(sys.exists("/etc/rndc.conf"));
  EXPECT_NE(sys.read("/etc/rndc.conf").find("default-server  locserver;"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(sys.path("/etc/rndc.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto data = hostname_event_data();
  EXPECT_EQ(std::string(data.begin(), data.end()), padded("sw1.corp.example."));
  auto attrs = platform.set_attrs();
  ASSERT_FALSE(attrs.empty());
  EXPECT_EQ(attrs[0], "Oper.System.Eth.0.AssignedHostname=3-sw1.corp.example.");
  EXPECT_EQ(sys.host_names, (std::vector<std::string>{"sw1"}));
  EXPECT_EQ(comp->settings().local_domain, "corp.example");
  EXPECT_STREQ(comp->config().current().values[3], "3-sw1");
  EXPECT_EQ(sys.read("/etc/resolv.conf"),
            "search corp.example a.example b.example\nnameserver 127.0.0.1\n");
}

// Given each shape of host-name value, expect the host name, the event data
// and the local domain.
TEST_F(ActivationTest, HostNameTable) {
  const std::string long_name = std::string(63, 'h') + "." + std::string(240, 'd');
  struct Case {
    std::string value;
    std::vector<std::string> host_names;
    std::string event;
    const char* domain;  // null: none
  };
  const Case cases[] = {
      {"3-sw1", {"sw1"}, padded("sw1"), nullptr},
      {"3-", {"switch"}, padded(""), nullptr},
      {"3", {"switch"}, padded(""), nullptr},
      {"", {"switch"}, padded(""), nullptr},
      {"3-...", {}, padded("..."), nullptr},
      {"3-sw1.corp.example..", {"sw1"}, padded("sw1.corp.example.."), "corp.example."},
      {"3-sw1..", {"sw1"}, padded("sw1.."), nullptr},
      {"3-.sw1.corp", {"sw1"}, padded(".sw1.corp"), "corp"},
      {"3-" + long_name, {std::string(63, 'h')}, long_name.substr(0, 256), long_name.c_str() + 64},
      // A domain that cannot stand in resolv.conf is announced as configured
      // and left out of the search list only.
      {"3-sw1.bad\ndomain", {"sw1"}, padded("sw1.bad\ndomain"), nullptr},
      {"3-sw1.bad domain", {"sw1"}, padded("sw1.bad domain"), nullptr},
  };
  for (const Case& c : cases) {
    sys.host_names.clear();
    comp->settings_for_tests().local_domain.clear();
    // Without a host name in the snapshot that becomes previous, each case
    // takes the first-activation road.
    char*& host_name = comp->config().current_for_activation().values[3];
    std::free(host_name);
    host_name = nullptr;
    apply(config({{3, c.value.c_str()}}));
    EXPECT_EQ(sys.host_names, c.host_names) << c.value;
    auto data = hostname_event_data();
    EXPECT_EQ(std::string(data.begin(), data.end()), c.event) << c.value;
    auto attrs = platform.set_attrs();
    ASSERT_FALSE(attrs.empty()) << c.value;
    EXPECT_EQ(attrs[0], "Oper.System.Eth.0.AssignedHostname=" + c.value) << c.value;
    EXPECT_EQ(sys.read("/etc/resolv.conf").find("bad"), std::string::npos) << c.value;
    if (c.domain == nullptr) {
      EXPECT_EQ(comp->settings().local_domain, "") << c.value;
    } else {
      EXPECT_EQ(comp->settings().local_domain, c.domain) << c.value;
    }
  }
}

// Given a host name whose first label is not a plain host-name label, expect
// it refused whole: traced, no host name set, nothing announced or recorded,
// no local domain; the files are still written. Plain labels at the limits
// are taken.
TEST_F(ActivationTest, HostNameLabelTable) {
  struct Case {
    std::string value;
    bool taken;
  };
  const Case cases[] = {
      {"3-ev$(id)il\nx;rm -rf /.corp.example", false},
      {"3-" + std::string(64, 'h') + ".corp.example", false},
      {"3--sw1.corp.example", false},
      {"3-sw1-", false},
      {"3-sw_1.corp.example", true},
      {"3-_sw_.corp.example", true},
      {"3-sw$1.corp.example", false},
      {"3-sw/1", false},
      {"3-sw\xc3\xa9"
       "1",
       false},
      {"3-sw\x1b"
       "1",
       false},
      {"3-..sw 1.corp", false},
      {"3-" + std::string(63, 'h') + ".corp.example", true},
      {"3-0-Sw-9.corp.example", true},
      {"3-a", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    sys.host_names.clear();
    comp->settings_for_tests().local_domain.clear();
    char*& host_name = comp->config().current_for_activation().values[3];
    std::free(host_name);
    host_name = nullptr;
    apply(config({{3, c.value.c_str()}}));
    EXPECT_EQ(traced("activate_config: ignored host name: not a plain host-name label"), !c.taken);
    EXPECT_EQ(sys.host_names.size(), c.taken ? 1u : 0u);
    EXPECT_EQ(platform.sent(kiv_code::kAnnounce).size(), c.taken ? 1u : 0u);
    auto attrs = platform.set_attrs();
    bool recorded = std::any_of(attrs.begin(), attrs.end(), [](const std::string& a) {
      return a.rfind("Oper.System.Eth.0.AssignedHostname=", 0) == 0;
    });
    EXPECT_EQ(recorded, c.taken);
    if (!c.taken) {
      EXPECT_EQ(comp->settings().local_domain, "");
    }
    EXPECT_TRUE(sys.exists("/etc/resolv.conf"));
  }
}

TEST_F(ActivationTest, FailedSetHostNameIsTraced) {
  sys.fail_sethostname = EPERM;
  apply(config({{3, "3-sw1.corp"}}));
  EXPECT_TRUE(
      traced(std::string("activate_config: sethostname(sw1, 3) failed: ") + std::strerror(EPERM)));
  EXPECT_EQ(comp->settings().local_domain, "corp");
}

// Given each pair of enabled families, with and without a user for named,
// expect the zone link, the named command line and the name-server line.
TEST_F(ActivationTest, ZoneLinkAndCommandTable) {
  struct Case {
    const char* v4;
    const char* v6;
    std::string zone;
    const char* command;  // null: named is not started
    const char* user;
  };
  const Case cases[] = {
      {"True", "True", "dualstack.forward", "named -c /etc/named.conf", ""},
      {"True", "False", "v4.forward", "named -4 -c /etc/named.conf", ""},
      {"False", "True", "v6.forward", "named -6 -c /etc/named.conf", ""},
      {"False", "False", "", nullptr, ""},
      {"True", "True", "dualstack.forward", "named -u bind -c /etc/named.conf", "bind"},
      {"True", "False", "v4.forward", "named -u bind -4 -c /etc/named.conf", "bind"},
      {"False", "True", "v6.forward", "named -u bind -6 -c /etc/named.conf", "bind"},
      {"False", "False", "", nullptr, "bind"},
  };
  sys.users["bind"] = {101, 102};
  struct UserReset {
    ~UserReset() { set_named_user(""); }
  } reset;
  for (const Case& c : cases) {
    ASSERT_TRUE(set_named_user(c.user));
    apply(config({{0, c.v4}, {1, c.v6}, {7, "0-"}}));
    EXPECT_EQ(linked_zone(), c.zone) << c.v4 << c.v6;
    std::vector<std::string> expected = {"/usr/bin/killall -9 named 2> /dev/null"};
    if (c.command != nullptr) expected.push_back(c.command);
    std::vector<std::string> named_commands;
    for (const std::string& cmd : sys.commands) {
      if (cmd.rfind("/usr/bin/cmp", 0) != 0) named_commands.push_back(cmd);
    }
    EXPECT_EQ(named_commands, expected) << c.v4 << c.v6 << c.user;
    EXPECT_EQ(comp->named().running(), c.command != nullptr);
    EXPECT_TRUE(traced("stopping named"));
    EXPECT_TRUE(traced("restarting named"));
  }
}

// Given a user for named, expect named's folder handed over to that user and
// named.conf readable by its group (still by no one else) before each start;
// given a user the system does not know, expect that traced and named still
// started; given none again, both root's again; given a cache size, expect
// named.conf to carry it.
TEST_F(ActivationTest, NamedGetsItsFilesAndItsCacheBound) {
  struct Reset {
    ~Reset() {
      set_named_user("");
      set_named_cache_size("");
    }
  } reset;
  sys.users["bind"] = {101, 102};
  ASSERT_TRUE(set_named_user("bind"));
  ASSERT_TRUE(set_named_cache_size("32M"));
  apply(sample_config());
  EXPECT_EQ(sys.ownerships, (std::vector<std::string>{"set_owner /etc/named.conf -:102 0640",
                                                      "hand_over_directory /var/named 101:102"}));
  EXPECT_NE(sys.read("/etc/named.conf")
                .find("   pid-file \"/var/named/named.pid\";\n   max-cache-size 32M;\n"),
            std::string::npos);
  apply(sample_config());  // nothing to do: named not started, nothing handed over
  EXPECT_EQ(sys.ownerships.size(), 2u);

  sys.users.clear();
  sys.ownerships.clear();
  apply(config({{6, "1-192.0.2.7"}}));
  EXPECT_TRUE(sys.ownerships.empty());
  EXPECT_TRUE(traced("activate_config: no user bind for named"));
  EXPECT_TRUE(comp->named().running());

  // No user any more: root's again, or named run as root could not write
  // its folder.
  ASSERT_TRUE(set_named_user(""));
  apply(config({{6, "1-192.0.2.8"}}));
  EXPECT_EQ(sys.ownerships, (std::vector<std::string>{"set_owner /etc/named.conf -:0 0600",
                                                      "hand_over_directory /var/named 0:0"}));
}

// Given commits, a re-check and a disabled DNS client, expect one system-log
// line and one status for the service manager per activation that applied
// something, naming what is in effect; nothing for a commit that changed
// nothing or a re-check whose lists stayed the same.
TEST_F(ActivationTest, SaysWhatIsInEffectOnce) {
  auto said = [this] {
    std::vector<std::string> lines = sys.notices;
    if (!sys.notifications.empty()) lines.push_back(sys.notifications.back());
    sys.notices.clear();
    sys.notifications.clear();
    return lines;
  };
  said();
  apply(sample_config());
  EXPECT_EQ(said(), (std::vector<std::string>{
                        "configuration applied: servers 192.0.2.1 fd00::1; search domains "
                        "a.example b.example",
                        "STATUS=configured: 2 servers, 2 search domains"}));
  apply(sample_config());
  EXPECT_EQ(said(), std::vector<std::string>{});

  sys.write("/etc/resolv.conf.tarvex", "nameserver 192.0.2.60\n");
  apply(config({{4, "Dhcp"}}));
  EXPECT_EQ(said(), (std::vector<std::string>{
                        "configuration applied: servers 192.0.2.60; search domains a.example "
                        "b.example",
                        "STATUS=configured: 1 server, 2 search domains"}));
  sys.write("/etc/resolv.conf.tarvex", "nameserver 192.0.2.60\n");
  comp->activate_dhcp_recheck();
  EXPECT_EQ(said(), std::vector<std::string>{});
  sys.write("/etc/resolv.conf.tarvex", "nameserver 192.0.2.61\nnameserver 192.0.2.62\n");
  comp->activate_dhcp_recheck();
  EXPECT_EQ(said(), (std::vector<std::string>{
                        "DHCP leases applied: servers 192.0.2.61 192.0.2.62; search domains "
                        "a.example b.example",
                        "STATUS=configured: 2 servers, 2 search domains"}));

  apply(config({{2, "False"}}));
  EXPECT_EQ(said(),
            (std::vector<std::string>{"configuration applied: DNS client disabled, named stopped",
                                      "STATUS=configured: DNS client disabled"}));
}

TEST_F(ActivationTest, FailedZoneLinkRaisesTheAlarmAndStillStartsNamed) {
  sys.fail_link["/var/named/localhost"] = EROFS;
  apply(sample_config());
  std::string line =
      "activate_config: Link of /var/named/localhost.dualstack.forward failed, errno=" +
      std::to_string(EROFS);
  EXPECT_TRUE(traced(line));
  EXPECT_EQ(
      platform.alarms(),
      (std::vector<std::string>{"System resource error - contact technical support", line + "\n"}));
  EXPECT_TRUE(comp->named().running());
}

// Given static server and search values, expect only the usable ones, in order.
TEST_F(ActivationTest, StaticListsTakeUsableValues) {
  apply(config({{1, "False"},
                {6, "0-"},
                {7, "3-dns.corp.example"},
                {8, "1-192.0.2.53"},
                {11, "3-a.example"},
                {12, ""},
                {13, "0-"},
                {14, "1-x.example"},
                {15, "3-c.example"}}));
  EXPECT_EQ(comp->settings().servers, (std::vector<std::string>{"192.0.2.53"}));
  EXPECT_TRUE(traced("activate_config: servers=1"));
  EXPECT_EQ(comp->settings().search_list,
            (std::vector<std::string>{"a.example", "x.example", "c.example"}));
  EXPECT_TRUE(traced("activate_config: searches=3"));

  apply(config(
      {{1, "False"}, {6, "2-fd00::35"}, {7, "0-"}, {11, "3-"}, {12, "3-bad domain"}, {13, "3"}}));
  EXPECT_TRUE(comp->settings().servers.empty());
  EXPECT_EQ(comp->settings().search_list, std::vector<std::string>{});
  apply(config({{6, "2-fd00::35"}, {7, "1-not-an-address"}}));
  EXPECT_EQ(comp->settings().servers, (std::vector<std::string>{"fd00::35"}));
}

// Given the decision table's rows, expect named stopped, restarted or left alone.
TEST_F(ActivationTest, NamedDecisionTable) {
  apply(sample_config());
  EXPECT_TRUE(comp->named().running());

  // Static servers: restarted even though named.conf did not change.
  apply(config({{11, "3-other.example"}}));
  EXPECT_EQ(std::count(sys.commands.begin(), sys.commands.end(), "named -c /etc/named.conf"), 1);

  // Servers from DHCP, named.conf unchanged, flag clear: left alone.
  apply(config({{4, "Dhcp"}}));  // named.conf changes (no servers): restart
  EXPECT_TRUE(traced("restarting named"));
  apply(config({{4, "Dhcp"}, {11, "3-third.example"}}));
  EXPECT_FALSE(traced("stopping named"));
  EXPECT_TRUE(comp->named().running());

  // named fails to start: not running, flag cleared.
  sys.command_results["named "] = 1 << 8;
  apply(config({{4, "Dhcp"}, {6, "1-192.0.2.99"}, {0, "True"}, {11, "3-fourth.example"}}));
  apply(config({{6, "1-192.0.2.99"}}));
  EXPECT_FALSE(comp->named().running());
  EXPECT_FALSE(comp->settings().named_conf_changed);

  // DNS client disabled: files still generated, then named killed and the
  // resolver files removed.
  sys.command_results.clear();
  sys.write("/etc/resolv.conf.tarvex", "nameserver 192.0.2.1\n");
  sys.write("/etc/resolv.conf.tarvex.v6", "nameserver fd00::1\n");
  apply(config({{2, "False"}}));
  EXPECT_TRUE(traced("stopping named"));
  EXPECT_FALSE(traced("restarting named"));
  EXPECT_FALSE(comp->named().running());
  EXPECT_FALSE(sys.exists("/etc/resolv.conf"));
  EXPECT_FALSE(sys.exists("/etc/resolv.conf.tarvex"));
  EXPECT_FALSE(sys.exists("/etc/resolv.conf.tarvex.v6"));
  EXPECT_TRUE(sys.exists("/etc/named.conf"));
}

// Given a re-read that changed nothing, expect the early end and no command;
// with a host name that has a domain, the host-name step runs again first.
TEST_F(ActivationTest, UnchangedConfigurationEndsEarly) {
  apply(sample_config());
  apply(sample_config());
  EXPECT_TRUE(traced("activate_config: sending hostname event"));
  EXPECT_TRUE(traced("activate_config: nothing to do, config didn't change"));
  EXPECT_TRUE(sys.commands.empty());

  apply(config({{3, "3-sw1"}}));
  apply(config({{3, "3-sw1"}}));
  EXPECT_FALSE(traced("activate_config: sending hostname event"));
  EXPECT_TRUE(traced("activate_config: nothing to do, config didn't change"));
  EXPECT_EQ(comp->settings().local_domain, "");
}

// Given a change of the local domain alone, expect it applied to resolv.conf.
TEST_F(ActivationTest, DomainOnlyChangeReachesResolvConf) {
  apply(config({{3, "3-sw1.a.example"}}));
  EXPECT_EQ(sys.read("/etc/resolv.conf"), "search a.example b.example\nnameserver 127.0.0.1\n");
  apply(config({{3, "3-sw1.b.example"}}));
  EXPECT_FALSE(traced("activate_config: nothing to do, config didn't change"));
  EXPECT_EQ(sys.read("/etc/resolv.conf"), "search b.example a.example\nnameserver 127.0.0.1\n");
  apply(config({{3, "3-sw1.b.example"}}));
  EXPECT_TRUE(traced("activate_config: nothing to do, config didn't change"));
}

// Given /etc/rndc.conf failing at each step of its writing, expect the old
// file kept whole, no temporary file left, the failure traced, and the
// activation carried on.
TEST_F(ActivationTest, RndcConfIsWrittenWholeOrNotAtAll) {
  const char* kTmp = "/etc/rndc.conf.tmp";
  struct Fault {
    const char* step;
    int error;
  };
  const Fault faults[] = {{"open", ENOSPC}, {"open", EROFS},   {"write", ENOSPC}, {"write", EIO},
                          {"close", EIO},   {"close", ENOSPC}, {"rename", EROFS}, {"rename", EIO}};
  for (const Fault& f : faults) {
    std::string what = std::string(f.step) + " " + std::strerror(f.error);
    sys.write("/etc/rndc.conf", "old key\n");
    std::string step = f.step;
    if (step == "open") sys.fail_open[kTmp] = f.error;
    if (step == "write") sys.fail_write[kTmp] = {5, f.error, false};
    if (step == "close") sys.fail_write[kTmp] = {0, f.error, true};
    if (step == "rename") sys.fail_rename[kTmp] = f.error;
    char*& host_name = comp->config().current_for_activation().values[3];
    std::free(host_name);  // first-activation road
    host_name = nullptr;
    apply(sample_config());
    sys.fail_open.clear();
    sys.fail_write.clear();
    sys.fail_rename.clear();
    EXPECT_EQ(sys.read("/etc/rndc.conf"), "old key\n") << what;
    EXPECT_FALSE(sys.exists(kTmp)) << what;
    EXPECT_TRUE(traced(std::string("activate_config:") + std::strerror(f.error))) << what;
    EXPECT_TRUE(comp->named().running()) << what;
  }
}

// Given files that could not be installed, expect the next read of the same
// configuration to write them again instead of ending early.
TEST_F(ActivationTest, FailedInstallIsRetriedByTheNextRead) {
  apply(sample_config());
  std::vector<std::string> changed = config({{12, "3-new.example"}});
  sys.fail_write["/etc/resolv.conf.tmp"] = {0, ENOSPC, false};
  apply(changed);
  sys.fail_write.clear();
  EXPECT_EQ(sys.read("/etc/resolv.conf").find("new.example"), std::string::npos);
  apply(changed);
  EXPECT_FALSE(traced("activate_config: nothing to do, config didn't change"));
  EXPECT_NE(sys.read("/etc/resolv.conf").find("new.example"), std::string::npos);
  apply(changed);
  EXPECT_TRUE(traced("activate_config: nothing to do, config didn't change"));
}

// Given a daemon started anew with servers from DHCP and an unchanged
// named.conf on disk, expect named started all the same: it may not run, or
// run unknown to this process.
TEST_F(ActivationTest, FirstActivationAlwaysStartsNamed) {
  std::vector<std::string> dhcp = config({{4, "Dhcp"}});
  apply(dhcp);
  std::string named_conf = sys.read("/etc/named.conf");
  ASSERT_FALSE(named_conf.empty());

  // The next process: the same files on disk, a fresh component.
  comp.reset();
  platform.install();
  make_component();
  open_gate();
  apply(dhcp);
  EXPECT_EQ(sys.read("/etc/named.conf"), named_conf);
  EXPECT_TRUE(traced("restarting named"));
  EXPECT_TRUE(comp->named().running());
}

// Given a lease kept from DHCP, expect each list to lose its part of it when
// its discovery stops being Dhcp (not to get it back when it returns), and
// the DNS client disabled to remove the kept lease and the client's file,
// but not a link the device keeps there.
TEST_F(ActivationTest, KeptLeaseEndsWithItsDiscoveryAndTheDnsClient) {
  sys.write("/etc/resolv.conf.tarvex", "nameserver 192.0.2.60\nsearch dhcp.example\n");
  apply(config({{4, "Dhcp"}, {9, "Dhcp"}}));
  sys.remove("/etc/resolv.conf.tarvex");  // as a re-check does
  auto servers_and_search = [this]() {
    bool server = sys.read("/etc/named.conf").find("192.0.2.60; ") != std::string::npos;
    bool search = sys.read("/etc/resolv.conf").find(" dhcp.example") != std::string::npos;
    return std::pair{server, search};
  };
  EXPECT_EQ(servers_and_search(), std::pair(true, true));

  apply(config({{4, "Static"}, {9, "Dhcp"}}));
  EXPECT_EQ(servers_and_search(), std::pair(false, true));
  apply(config({{4, "Dhcp"}, {9, "Dhcp"}}));
  EXPECT_EQ(servers_and_search(), std::pair(false, true));

  ASSERT_EQ(::symlink("../tmp/lease", sys.path("/etc/resolv.conf.tarvex").c_str()), 0);
  sys.write("/etc/resolv.conf.tarvex.v6", "nameserver fd00::60\n");
  apply(config({{4, "Dhcp"}, {9, "Dhcp"}, {2, "False"}}));
  EXPECT_FALSE(sys.exists("/etc/resolv.conf.tarvex.applied"));
  EXPECT_FALSE(sys.exists("/etc/resolv.conf.tarvex.v6"));
  EXPECT_TRUE(sys.is_symbolic_link("/etc/resolv.conf.tarvex"));
  apply(config({{4, "Dhcp"}, {9, "Dhcp"}}));
  EXPECT_EQ(servers_and_search(), std::pair(false, false));
}

// Given 1,000 random configurations and DHCP files through activation,
// expect BIND's own checker to accept every named.conf produced (each
// distinct text checked once; root only, as it runs chrooted in the fake root).
TEST_F(ActivationTest, BindAcceptsNamedConfOfRandomConfigurations) {
  if (::geteuid() != 0 || std::system("command -v named-checkconf >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs root and named-checkconf";
  }
  std::string copy = "cp " VASKEL_SOURCE_DIR "/zones/localhost.* " + sys.path("/var/named/");
  ASSERT_EQ(std::system(copy.c_str()), 0);
  const std::vector<std::string> values = {"1-192.0.2.1",
                                           "2-fd00::1",
                                           "1-198.51.100.7",
                                           "2-2001:db8::53",
                                           "0-",
                                           "",
                                           "3-x.example",
                                           "1-1.2.3.4;};",
                                           "2-::ffff:192.0.2.9",
                                           "1-",
                                           "2-fe80::1%eth0",
                                           "1-0000:0000:0000:0000:0000:ffff:1.2.3.4"};
  const std::vector<std::string> tokens = {
      "192.0.2.3",  "fd00::3",   "0000:0000:0000:0000:0000:ffff:192.168.100.201",
      "1.2.3.4;};", "x",         "$(touch /tmp/canary)",
      "::1",        "127.0.0.2", "2001:db8::1:2:3:4:5"};
  const char* discovery[] = {"Static", "Dhcp", "Dhcpv6", ""};
  uint32_t seed = 2026;
  auto pick = [&seed](size_t n) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  };
  std::set<std::string> checked;
  for (int round = 0; round < 1000; ++round) {
    std::vector<std::string> v = sample_config();
    v[0] = pick(3) ? "True" : "False";
    v[1] = pick(3) ? "True" : "False";
    v[4] = discovery[pick(4)];
    for (int id = 6; id <= 8; ++id) v[id] = values[pick(values.size())];
    std::string dhcp;
    for (size_t n = pick(5); n > 0; --n) dhcp += "nameserver " + tokens[pick(tokens.size())] + "\n";
    sys.write("/etc/resolv.conf.tarvex", dhcp);
    sys.write("/etc/resolv.conf.tarvex.v6", dhcp);
    apply(v);
    std::string text = sys.read("/etc/named.conf");
    if (!checked.insert(text).second) continue;
    bool v4 = comp->settings().ipv4_enabled, v6 = comp->settings().ipv6_enabled;
    const char* zone = v4 && v6 ? "dualstack" : v4 ? "v4" : "v6";
    sys.remove("/var/named/localhost");
    sys.write("/var/named/localhost",
              sys.read(std::string("/var/named/localhost.") + zone + ".forward"));
    std::string check = "named-checkconf -t " + sys.root() + " -z /etc/named.conf >/dev/null 2>&1";
    EXPECT_EQ(std::system(check.c_str()), 0) << "round " << round << ":\n" << text;
  }
  EXPECT_GT(checked.size(), 20u);
}
