// Servers and search domains read from the DHCP clients' resolver files.
#include "vaskel/resolver/dhcp_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/component_fixture.h"
#include "vaskel/config/attr_table.h"

namespace {

const char kV4File[] = "/etc/resolv.conf.tarvex";
const char kV6File[] = "/etc/resolv.conf.tarvex.v6";
const char kV4Kept[] = "/etc/resolv.conf.tarvex.applied";
const char kV6Kept[] = "/etc/resolv.conf.tarvex.v6.applied";
const char kKeptHeader[] =
    "# The DHCP lease vaskel applied last: in effect until the DHCP client\n"
    "# replaces or withdraws it. Written by the daemon; do not edit.\n";

class DhcpFilesTest : public ComponentTest {
 protected:
  void SetUp() override {
    ComponentTest::SetUp();
    make_component();
  }

  void TearDown() override {
    for (char* value : config.values) std::free(value);
    ComponentTest::TearDown();
  }

  void set_value(unsigned int id, const char* text) {
    std::free(config.values[id]);
    config.values[id] = owned_copy(text);
  }
  // Both lists start with one entry, which only a static list keeps.
  void configure(bool v4, bool v6, const char* server_discovery, const char* search_discovery) {
    settings.ipv4_enabled = v4;
    settings.ipv6_enabled = v6;
    set_value(kAttrServerDiscovery, server_discovery);
    set_value(kAttrSearchListDiscovery, search_discovery);
    settings.servers_static = std::string(server_discovery) == "Static";
    settings.search_list_static = std::string(search_discovery) == "Static";
    settings.servers = {"198.51.100.9"};
    settings.search_list = {"static.example"};
  }
  int read_resolv_conf() { return leases.read_resolv_conf(config, settings); }
  // No DHCP client's file and no kept lease.
  void no_leases() {
    for (const char* path : {kV4File, kV6File, kV4Kept, kV6Kept}) {
      std::string cmd = "rm -rf " + sys.path(path);
      ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
  }
  std::vector<std::string> servers() const { return settings.servers; }
  std::vector<std::string> searches() const { return settings.search_list; }

  ConfigSnapshot config;
  dns_settings settings;
  dhcp_lease_files leases;
};

// Given the families, the discovery values and the two files, expect the
// lists, the result and the trace lines.
TEST_F(DhcpFilesTest, ReadsTheFileOfEachDiscoveryValue) {
  const std::string long_label(248, 'x');
  struct Case {
    const char* name;
    bool v4, v6;
    const char* server_discovery;
    const char* search_discovery;
    const char* v4_file;  // null: absent
    const char* v6_file;
    std::vector<std::string> servers;
    std::vector<std::string> searches;
    int result;
    std::vector<std::string> trace;  // after "read_resolv_conf: init"
  };
  const std::string long_line =
      "search " + long_label + "nameserver 192.0.2.7" + std::string(25, ' ') + "\n";
  const std::string exact_label(248, 'y');
  const std::string exact_line = "search " + exact_label + "\nnameserver 192.0.2.8";
  // clang-format off
  const Case cases[] = {
      {"two servers on a line, tab after the keyword, leading blanks", true, false, "Dhcp",
       "Static", "nameserver\t192.0.2.9\n   nameserver 192.0.2.1 192.0.2.2\nsearch a.example\n",
       nullptr, {"192.0.2.1", "192.0.2.2"}, {"static.example"}, 1,
       {"read_resolv_conf: server=192.0.2.1", "read_resolv_conf: server=192.0.2.2"}},
      {"four nameserver lines", true, false, "Dhcp", "Dhcp",
       "nameserver 192.0.2.1\nnameserver 192.0.2.2\nnameserver 192.0.2.3\nnameserver 192.0.2.4\n",
       nullptr, {"192.0.2.1", "192.0.2.2", "192.0.2.3"}, {}, 1,
       {"read_resolv_conf: server=192.0.2.1", "read_resolv_conf: server=192.0.2.2",
        "read_resolv_conf: server=192.0.2.3"}},
      {"six search domains, tabs between them", true, false, "Static", "Dhcp",
       "search a.example\tb.example c.example d.example e.example f.example\n", nullptr,
       {"198.51.100.9"}, {"a.example", "b.example", "c.example", "d.example", "e.example"}, 1,
       {"read_resolv_conf: searchlist=a.example", "read_resolv_conf: searchlist=b.example",
        "read_resolv_conf: searchlist=c.example", "read_resolv_conf: searchlist=d.example",
        "read_resolv_conf: searchlist=e.example"}},
      {"servers from DHCPv6, search domains from DHCP", true, true, "Dhcpv6", "Dhcp",
       "nameserver 192.0.2.1\nsearch v4.example\n", "nameserver fd00::53\nsearch v6.example\n",
       {"fd00::53"}, {"v4.example"}, 1,
       {"read_resolv_conf: searchlist=v4.example", "read_resolv_conf: server=fd00::53"}},
      {"servers from DHCP, search domains from DHCPv6", true, true, "Dhcp", "Dhcpv6",
       "nameserver 192.0.2.1\nsearch v4.example\n", "nameserver fd00::53\nsearch v6.example\n",
       {"192.0.2.1"}, {"v6.example"}, 1,
       {"read_resolv_conf: server=192.0.2.1", "read_resolv_conf: searchlist=v6.example"}},
      {"DHCP with IPv4 disabled", false, true, "Dhcp", "Dhcp", "nameserver 192.0.2.1\n",
       "nameserver fd00::53\n", {}, {}, 0, {}},
      {"DHCPv6 with IPv6 disabled", true, false, "Dhcpv6", "Dhcpv6", "nameserver 192.0.2.1\n",
       "nameserver fd00::53\n", {}, {}, 0, {}},
      {"both files missing", true, true, "Dhcp", "Dhcpv6", nullptr, nullptr, {}, {}, 0, {}},
      {"a line of 300 characters is passed over whole", true, false, "Dhcp", "Dhcp",
       long_line.c_str(), nullptr, {}, {}, 1,
       {"read_resolv_conf: ignored a line longer than 255 characters in /etc/resolv.conf.tarvex",
        "read_resolv_conf: /etc/resolv.conf.tarvex withdraws the lease"}},
      {"a line of exactly 255 characters, then one without a line end", true, false, "Dhcp",
       "Dhcp", exact_line.c_str(), nullptr, {"192.0.2.8"}, {exact_label}, 1,
       {"read_resolv_conf: searchlist=" + exact_label, "read_resolv_conf: server=192.0.2.8"}},
      {"other keywords", true, false, "Dhcp", "Dhcp",
       "Nameserver 192.0.2.1\nnameservers 192.0.2.1\n#nameserver 192.0.2.1\nnameserver\n"
       "domain a.example\n\n   \n",
       nullptr, {}, {}, 1, {"read_resolv_conf: /etc/resolv.conf.tarvex withdraws the lease"}},
      {"a file of the family and discovery not in use", true, true, "Dhcp", "Static",
       "nameserver 192.0.2.1\n", "nameserver fd00::53\n", {"192.0.2.1"}, {"static.example"}, 1,
       {"read_resolv_conf: server=192.0.2.1"}},
      {"search tokens are stored as read", true, false, "Dhcp", "Dhcp",
       "search Corp.Example. x;y $(z)\n", nullptr, {}, {"Corp.Example.", "x;y", "$(z)"}, 1,
       {"read_resolv_conf: searchlist=Corp.Example.", "read_resolv_conf: searchlist=x;y",
        "read_resolv_conf: searchlist=$(z)"}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraceLog::reset_for_tests();
    no_leases();
    if (c.v4_file != nullptr) sys.write(kV4File, c.v4_file);
    if (c.v6_file != nullptr) sys.write(kV6File, c.v6_file);
    configure(c.v4, c.v6, c.server_discovery, c.search_discovery);

    EXPECT_EQ(read_resolv_conf(), c.result);

    EXPECT_EQ(settings.servers, c.servers);
    EXPECT_EQ(settings.search_list, c.searches);
    std::vector<std::string> trace{"read_resolv_conf: init"};
    trace.insert(trace.end(), c.trace.begin(), c.trace.end());
    EXPECT_EQ(trace_lines(), trace);
  }
}

// Given server tokens that are not plain numeric addresses, expect each one
// traced and left out, the numeric ones stored, and tokens past the third
// server passed over silently.
TEST_F(DhcpFilesTest, StoresOnlyNumericServerAddresses) {
  const std::vector<std::string> rejected = {
      "1.2.3.4;};include\"/etc/x\"",
      "1.2.3.4.5",
      "::1%eth0",
      "1.2.3.4:53",
      "1.2.3.4/24",
      "01.2.3.4",
      "1.2.3",
      "dns.example",
      "$(touch${IFS}/tmp/x)",
      "`id`",
      "{",
      "\"",
  };
  std::string line = "nameserver";
  for (const std::string& token : rejected) line += " " + token;
  line += " 192.0.2.1 FD00::1 ::ffff:192.0.2.3 1.2.3.4;};include 192.0.2.4\n";
  sys.write(kV4File, line);
  configure(true, false, "Dhcp", "Dhcp");

  EXPECT_EQ(read_resolv_conf(), 1);

  EXPECT_EQ(settings.servers,
            (std::vector<std::string>{"192.0.2.1", "fd00::1", "::ffff:192.0.2.3"}));
  std::vector<std::string> trace{"read_resolv_conf: init"};
  for (const std::string& token : rejected) {
    trace.push_back("read_resolv_conf: ignored server " + token + ": not a numeric address");
  }
  trace.push_back("read_resolv_conf: server=192.0.2.1");
  trace.push_back("read_resolv_conf: server=FD00::1");
  trace.push_back("read_resolv_conf: server=::ffff:192.0.2.3");
  EXPECT_EQ(trace_lines(), trace);
}

// Given lease files as a hostile peer or local user (or a device that keeps
// them on a RAM disk) would make them, expect nothing but regular files
// read, through links too, never waiting on a FIFO, at most 64 KiB of each,
// addresses stored in their canonical text, a file of refused tokens
// counted as read (so that a re-check does not try it for ever), a link to
// something else reported as such (a re-check cannot remove it), and outside
// text escaped in the trace.
TEST_F(DhcpFilesTest, HostileLeaseFiles) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;  // at the rooted path
    std::vector<std::string> servers;
    int result;
    std::vector<std::string> trace;  // after "read_resolv_conf: init"
  };
  const std::string v4 = kV4File;
  auto text = [this](const std::string& content) {
    return [this, content](const std::string&) { sys.write(kV4File, content); };
  };
  std::string big;
  while (big.size() < 64 * 1024) big += "# " + std::string(70, 'x') + "\n";
  const Case cases[] = {
      {"three 45-character tokens",
       text("nameserver 0000:0000:0000:0000:0000:ffff:192.168.100.201 "
            "0000:0000:0000:0000:0000:ffff:192.168.100.202\n"
            "nameserver 0000:0000:0000:0000:0000:ffff:192.168.100.203\n"),
       {"::ffff:192.168.100.201", "::ffff:192.168.100.202", "::ffff:192.168.100.203"},
       1,
       {"read_resolv_conf: server=0000:0000:0000:0000:0000:ffff:192.168.100.201",
        "read_resolv_conf: server=0000:0000:0000:0000:0000:ffff:192.168.100.202",
        "read_resolv_conf: server=0000:0000:0000:0000:0000:ffff:192.168.100.203"}},
      {"only refused tokens",
       text("nameserver dns.example\n"),
       {},
       1,
       {"read_resolv_conf: ignored server dns.example: not a numeric address"}},
      {"control characters",
       text("nameserver 1.2.3.4\x1b[2J\x07\nsearch a\x1b]0;x\x07"
            "b\n"),
       {},
       1,
       {"read_resolv_conf: ignored server 1.2.3.4\\x1b[2J\\x07: not a numeric address",
        "read_resolv_conf: ignored search domain: not a plain name"}},
      {"a link to /dev/zero",
       [](const std::string& path) { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); },
       {},
       kDhcpUnreadable,
       {"read_resolv_conf: ignored " + v4 + ": not a regular file"}},
      {"a link to a lease on a RAM disk",
       [this](const std::string& path) {
         sys.write("/tmp/lease", "nameserver 192.0.2.1\n");
         ASSERT_EQ(::symlink(sys.path("/tmp/lease").c_str(), path.c_str()), 0);
       },
       {"192.0.2.1"},
       kDhcpLeaseRead,
       {"read_resolv_conf: server=192.0.2.1"}},
      {"a relative link to a relative link to a lease",
       [this](const std::string& path) {
         sys.write("/tmp/lease", "nameserver 192.0.2.2\n");
         ASSERT_EQ(::symlink("../tmp/lease", sys.path("/etc/lease").c_str()), 0);
         ASSERT_EQ(::symlink("lease", path.c_str()), 0);
       },
       {"192.0.2.2"},
       kDhcpLeaseRead,
       {"read_resolv_conf: server=192.0.2.2"}},
      {"a link to a FIFO without a writer",
       [this](const std::string& path) {
         ASSERT_EQ(::mkfifo(sys.path("/tmp/fifo").c_str(), 0600), 0);
         ASSERT_EQ(::symlink(sys.path("/tmp/fifo").c_str(), path.c_str()), 0);
       },
       {},
       kDhcpUnreadable,
       {"read_resolv_conf: ignored " + v4 + ": not a regular file"}},
      {"a link that leads nowhere (yet)",
       [](const std::string& path) { ASSERT_EQ(::symlink("missing", path.c_str()), 0); },
       {},
       kDhcpNothing,
       {}},
      {"a loop of links",
       [](const std::string& path) { ASSERT_EQ(::symlink("resolv.conf.tarvex", path.c_str()), 0); },
       {},
       kDhcpUnreadable,
       {"read_resolv_conf: ignored " + v4 + ": not a regular file"}},
      {"a FIFO",
       [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       {},
       0,
       {"read_resolv_conf: ignored " + v4 + ": not a regular file"}},
      {"a directory",
       [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); },
       {},
       0,
       {"read_resolv_conf: ignored " + v4 + ": not a regular file"}},
      {"a server past 64 KiB",
       text("nameserver 192.0.2.1\n" + big + "nameserver 192.0.2.2\n"),
       {"192.0.2.1"},
       1,
       {"read_resolv_conf: server=192.0.2.1",
        "read_resolv_conf: ignored what follows the first 65536 bytes of " + v4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraceLog::reset_for_tests();
    no_leases();
    for (const char* other : {"/etc/lease", "/tmp/lease", "/tmp/fifo"}) sys.remove(other);
    c.make(sys.path(kV4File));
    configure(true, false, "Dhcp", "Dhcp");

    EXPECT_EQ(read_resolv_conf(), c.result);

    EXPECT_EQ(settings.servers, c.servers);
    std::vector<std::string> trace{"read_resolv_conf: init"};
    trace.insert(trace.end(), c.trace.begin(), c.trace.end());
    EXPECT_EQ(trace_lines(), trace);
  }
}

// Given a DHCP client's lease file that comes, goes, changes and is
// withdrawn, expect the lease kept by the daemon to stand in for it while it
// is gone: written (synced, in place at once) only when what it supplies
// changed, replaced by a newer lease, and gone when a file holds no
// "nameserver" or "search" line, after which the lists stay empty.
TEST_F(DhcpFilesTest, KeptLeaseStandsUntilReplacedOrWithdrawn) {
  struct Step {
    const char* what;
    const char* file;  // null: absent
    std::vector<std::string> servers, searches;
    int result;
    const char* kept;  // the kept lease's lines after the header; null: none
    bool written;      // the kept lease was (re)written
  };
  const Step steps[] = {
      {"a lease",
       "nameserver 192.0.2.1 192.0.2.2 dns.example\nsearch a.example\n",
       {"192.0.2.1", "192.0.2.2"},
       {"a.example"},
       kDhcpLeaseRead,
       "nameserver 192.0.2.1 192.0.2.2\nsearch a.example\n",
       true},
      {"the same lease, renewed",
       "search a.example\nnameserver 192.0.2.1\nnameserver 192.0.2.2\n",
       {"192.0.2.1", "192.0.2.2"},
       {"a.example"},
       kDhcpLeaseRead,
       "nameserver 192.0.2.1 192.0.2.2\nsearch a.example\n",
       false},
      {"its file removed",
       nullptr,
       {"192.0.2.1", "192.0.2.2"},
       {"a.example"},
       kDhcpNothing,
       "nameserver 192.0.2.1 192.0.2.2\nsearch a.example\n",
       false},
      {"a newer lease without domains",
       "nameserver 192.0.2.3\n",
       {"192.0.2.3"},
       {},
       kDhcpLeaseRead,
       "nameserver 192.0.2.3\n",
       true},
      {"its file removed again",
       nullptr,
       {"192.0.2.3"},
       {},
       kDhcpNothing,
       "nameserver 192.0.2.3\n",
       false},
      {"withdrawn", "# lease lost\n", {}, {}, kDhcpLeaseRead, nullptr, false},
      {"the withdrawal removed", nullptr, {}, {}, kDhcpNothing, nullptr, false},
      {"a lease of nothing usable",
       "nameserver dns.example\n",
       {},
       {},
       kDhcpLeaseRead,
       nullptr,
       false},
  };
  no_leases();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    sys.remove(kV4File);
    if (step.file != nullptr) sys.write(kV4File, step.file);
    configure(true, false, "Dhcp", "Dhcp");
    sys.syncs.clear();

    EXPECT_EQ(read_resolv_conf(), step.result);

    EXPECT_EQ(servers(), step.servers);
    EXPECT_EQ(searches(), step.searches);
    if (step.kept == nullptr) {
      EXPECT_FALSE(sys.exists(kV4Kept));
    } else {
      EXPECT_EQ(sys.read(kV4Kept), kKeptHeader + std::string(step.kept));
    }
    std::vector<std::string> synced;
    if (step.written) {
      synced = {"file /etc/resolv.conf.tarvex.applied.tmp", "directory /etc"};
    }
    EXPECT_EQ(sys.syncs, synced);
    EXPECT_FALSE(sys.exists("/etc/resolv.conf.tarvex.applied.tmp"));
  }
}

// Given servers from DHCPv6 and search domains from DHCP, expect each
// client's withdrawal to take only the list it supplied, and each kept lease
// to hold only what was taken from its file.
TEST_F(DhcpFilesTest, WithdrawalTakesOnlyItsClientsList) {
  no_leases();
  sys.write(kV4File, "nameserver 192.0.2.1\nsearch v4.example\n");
  sys.write(kV6File, "nameserver fd00::53\nsearch v6.example\n");
  configure(true, true, "Dhcpv6", "Dhcp");
  read_resolv_conf();
  EXPECT_EQ(sys.read(kV4Kept), kKeptHeader + std::string("search v4.example\n"));
  EXPECT_EQ(sys.read(kV6Kept), kKeptHeader + std::string("nameserver fd00::53\n"));

  sys.write(kV4File, "");
  sys.remove(kV6File);
  configure(true, true, "Dhcpv6", "Dhcp");
  EXPECT_EQ(read_resolv_conf(), kDhcpLeaseRead);
  EXPECT_EQ(servers(), (std::vector<std::string>{"fd00::53"}));
  EXPECT_EQ(searches(), (std::vector<std::string>{}));
  EXPECT_FALSE(sys.exists(kV4Kept));
  EXPECT_TRUE(sys.exists(kV6Kept));
}

// Given kept leases and the discovery values of a new configuration, expect
// the part of each that fed a list whose discovery no longer names its file
// dropped (not to come back when the discovery does), the rest kept.
TEST_F(DhcpFilesTest, KeptLeaseFollowsTheDiscoveryValues) {
  struct Case {
    const char* server_discovery;
    const char* search_discovery;
    const char* v4_kept;  // after the header; null: none
    const char* v6_kept;
  };
  const Case cases[] = {
      {"Dhcpv6", "Dhcp", "search v4.example\n", "nameserver fd00::53\n"},
      {"Dhcp", "Dhcp", "search v4.example\n", nullptr},
      {"Static", "Static", nullptr, nullptr},
  };
  no_leases();
  sys.write(kV4Kept, kKeptHeader + std::string("nameserver 192.0.2.1\nsearch v4.example\n"));
  sys.write(kV6Kept, kKeptHeader + std::string("nameserver fd00::53\nsearch v6.example\n"));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.server_discovery) + " " + c.search_discovery);
    configure(true, true, c.server_discovery, c.search_discovery);
    leases.forget_lists_of_other_discovery(config);
    for (const auto& [path, kept] :
         {std::pair{kV4Kept, c.v4_kept}, std::pair{kV6Kept, c.v6_kept}}) {
      if (kept == nullptr) {
        EXPECT_FALSE(sys.exists(path)) << path;
      } else {
        EXPECT_EQ(sys.read(path), kKeptHeader + std::string(kept)) << path;
      }
    }
  }
}

// Given the kept lease that cannot be written, expect the lease applied all
// the same, the failure traced and no temporary file left.
TEST_F(DhcpFilesTest, KeptLeaseThatCannotBeWritten) {
  no_leases();
  sys.write(kV4File, "nameserver 192.0.2.1\n");
  sys.fail_write["/etc/resolv.conf.tarvex.applied.tmp"] = {4, ENOSPC, false};
  configure(true, false, "Dhcp", "Dhcp");
  TraceLog::reset_for_tests();
  EXPECT_EQ(read_resolv_conf(), kDhcpLeaseRead);
  EXPECT_EQ(servers(), (std::vector<std::string>{"192.0.2.1"}));
  EXPECT_FALSE(sys.exists(kV4Kept));
  EXPECT_FALSE(sys.exists("/etc/resolv.conf.tarvex.applied.tmp"));
  auto lines = trace_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "keep_lease: cannot keep the lease in "
                      "/etc/resolv.conf.tarvex.applied: No space left on device"),
            lines.end());
}

// Given what a daemon killed during a re-check leaves (a lease under its
// private name, perhaps a newer one under the public name), expect the
// start to give the lease back unless a newer one is there.
TEST_F(DhcpFilesTest, StartGivesBackALeaseTakenByAnEarlierRun) {
  const char kTaken[] = "/etc/resolv.conf.tarvex.taken";
  struct Case {
    const char* what;
    const char* taken;  // null: absent
    const char* public_file;
    const char* after;  // the public file afterwards; null: absent
  };
  const Case cases[] = {
      {"a taken lease", "nameserver 192.0.2.1\n", nullptr, "nameserver 192.0.2.1\n"},
      {"a taken lease and a newer one", "nameserver 192.0.2.1\n", "nameserver 192.0.2.2\n",
       "nameserver 192.0.2.2\n"},
      {"nothing taken", nullptr, "nameserver 192.0.2.2\n", "nameserver 192.0.2.2\n"},
      {"nothing at all", nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    no_leases();
    sys.remove(kTaken);
    if (c.taken != nullptr) sys.write(kTaken, c.taken);
    if (c.public_file != nullptr) sys.write(kV4File, c.public_file);
    leases.restore_taken();
    EXPECT_FALSE(sys.exists(kTaken));
    if (c.after == nullptr) {
      EXPECT_FALSE(sys.exists(kV4File));
    } else {
      EXPECT_EQ(sys.read(kV4File), c.after);
    }
  }
}

}  // namespace
