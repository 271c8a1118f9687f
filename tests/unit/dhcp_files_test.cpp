// Servers and search domains read from the DHCP clients' resolver files.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/component_fixture.h"
#include "vaskel/config/attr_table.h"
#include "vaskel/core/process_state.h"
#include "vaskel/resolver/resolver.h"

namespace {

const char kV4File[] = "/etc/resolv.conf.tarvex";
const char kV6File[] = "/etc/resolv.conf.tarvex.v6";

std::vector<std::string> list_of(char* const* entries, int size) {
  std::vector<std::string> out;
  for (int i = 0; i < size && entries[i] != nullptr; ++i) out.emplace_back(entries[i]);
  return out;
}

class DhcpFilesTest : public ComponentTest {
 protected:
  void SetUp() override {
    ComponentTest::SetUp();
    make_component();
  }

  void set_value(unsigned int id, const char* text) {
    std::free(comp->current_config.values[id]);
    comp->current_config.values[id] = owned_copy(text);
  }
  // Both lists start with one entry, which only a static list keeps.
  void configure(bool v4, bool v6, const char* server_discovery, const char* search_discovery) {
    ipv4_enabled = v4;
    ipv6_enabled = v6;
    set_value(kAttrServerDiscovery, server_discovery);
    set_value(kAttrSearchListDiscovery, search_discovery);
    servers_static = std::string(server_discovery) == "Static";
    search_list_static = std::string(search_discovery) == "Static";
    comp->free_server_list();
    comp->free_search_list();
    comp->servers[0] = owned_copy("198.51.100.9");
    comp->search_list[0] = owned_copy("static.example");
  }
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
       long_line.c_str(), nullptr, {}, {}, 0,
       {"read_resolv_conf: ignored a line longer than 255 characters in /etc/resolv.conf.tarvex"}},
      {"a line of exactly 255 characters, then one without a line end", true, false, "Dhcp",
       "Dhcp", exact_line.c_str(), nullptr, {"192.0.2.8"}, {exact_label}, 1,
       {"read_resolv_conf: searchlist=" + exact_label, "read_resolv_conf: server=192.0.2.8"}},
      {"other keywords", true, false, "Dhcp", "Dhcp",
       "Nameserver 192.0.2.1\nnameservers 192.0.2.1\n#nameserver 192.0.2.1\nnameserver\n"
       "domain a.example\n\n   \n",
       nullptr, {}, {}, 0, {}},
      {"search tokens are stored as read", true, false, "Dhcp", "Dhcp",
       "search Corp.Example. x;y $(z)\n", nullptr, {}, {"Corp.Example.", "x;y", "$(z)"}, 1,
       {"read_resolv_conf: searchlist=Corp.Example.", "read_resolv_conf: searchlist=x;y",
        "read_resolv_conf: searchlist=$(z)"}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraceLog::reset_for_tests();
    sys.remove(kV4File);
    sys.remove(kV6File);
    if (c.v4_file != nullptr) sys.write(kV4File, c.v4_file);
    if (c.v6_file != nullptr) sys.write(kV6File, c.v6_file);
    configure(c.v4, c.v6, c.server_discovery, c.search_discovery);

    EXPECT_EQ(read_resolv_conf(comp.get()), c.result);

    EXPECT_EQ(list_of(comp->servers, kMaxServers), c.servers);
    EXPECT_EQ(list_of(comp->search_list, kMaxSearchDomains), c.searches);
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

  EXPECT_EQ(read_resolv_conf(comp.get()), 1);

  EXPECT_EQ(list_of(comp->servers, kMaxServers),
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

// Given lease files as a hostile peer or local user would make them, expect
// nothing but regular files read, at most 64 KiB of each, addresses stored in
// their canonical text, a file of refused tokens counted as read (so that a
// re-check does not try it for ever), and outside text escaped in the trace.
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
       0,
       {"read_resolv_conf: ignored " + v4 + ": not a regular file"}},
      {"a link to a lease file",
       [this](const std::string& path) {
         sys.write("/etc/lease", "nameserver 192.0.2.1\n");
         ASSERT_EQ(::symlink(sys.path("/etc/lease").c_str(), path.c_str()), 0);
       },
       {},
       0,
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
    std::string cmd = "rm -rf " + sys.path(kV4File);
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    c.make(sys.path(kV4File));
    configure(true, false, "Dhcp", "Dhcp");

    EXPECT_EQ(read_resolv_conf(comp.get()), c.result);

    EXPECT_EQ(list_of(comp->servers, kMaxServers), c.servers);
    std::vector<std::string> trace{"read_resolv_conf: init"};
    trace.insert(trace.end(), c.trace.begin(), c.trace.end());
    EXPECT_EQ(trace_lines(), trace);
  }
}

}  // namespace
