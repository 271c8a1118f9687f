// The status report and its socket: what a request may ask, the report's
// JSON, where the lists came from, the values activation refused, and a
// control socket that no client can hold.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "kivbus/kiv_wire.h"
#include "support/component_fixture.h"
#include "vaskel/control/control_server.h"
#include "vaskel/core/status_report.h"

namespace {

// Given each request line, expect whether it is understood and what it asks.
TEST(StatusRequestTest, Words) {
  struct Case {
    const char* line;
    bool ok, json, probe;
  } cases[] = {
      {"status", true, false, false},
      {"status json", true, true, false},
      {"status probe json", true, true, true},
      {"  status   probe ", true, false, true},
      {"status json json", false, false, false},
      {"status xml", false, false, false},
      {"stat", false, false, false},
      {"", false, false, false},
      {"json status", false, false, false},
      {"status\tjson", false, false, false},
  };
  for (const Case& c : cases) {
    status_request asked;
    EXPECT_EQ(parse_status_request(c.line, &asked), c.ok) << '"' << c.line << '"';
    EXPECT_EQ(asked.json, c.json) << c.line;
    EXPECT_EQ(asked.probe, c.probe) << c.line;
  }
}

// Given a report with texts that JSON must escape and values never
// measured, expect one line with the documented keys, nulls for what is
// absent, and non-printable bytes shown as \xHH.
TEST(StatusReportTest, JsonKeysEscapesAndNulls) {
  status_report r;
  r.version = "1.2.3";
  r.uptime_s = 7;
  r.configured = true;
  r.hostname = "sw\"1";
  r.servers.push_back({"192.0.2.1", "dhcp", "unknown", -1, -1, 0, ""});
  r.servers.push_back({"fd00::1", "static", "up", 0.25, 3, 0, "NOERROR"});
  r.search_list.push_back({"lab", "dhcpv6"});
  r.refused.push_back({"K", "3-a\\x09b", "why"});
  EXPECT_EQ(status_json(r),
            "{\"version\":\"1.2.3\",\"uptime_s\":7,\"configured\":true,"
            "\"dns_client_enabled\":false,\"hostname\":\"sw\\\"1\",\"local_domain\":\"\","
            "\"servers\":[{\"address\":\"192.0.2.1\",\"source\":\"dhcp\",\"state\":\"unknown\","
            "\"rtt_ms\":null,\"last_answer_s_ago\":null,\"failures\":0,\"last_rcode\":null},"
            "{\"address\":\"fd00::1\",\"source\":\"static\",\"state\":\"up\",\"rtt_ms\":0.250,"
            "\"last_answer_s_ago\":3,\"failures\":0,\"last_rcode\":\"NOERROR\"}],"
            "\"search\":[{\"domain\":\"lab\",\"source\":\"dhcpv6\"}],"
            "\"named\":{\"running\":false,\"serving\":false,\"pid\":null,\"restarts_last_60s\":0,"
            "\"last_problem\":null},"
            "\"lookups\":{\"answered\":0,\"failed\":0,\"refused_at_bound\":0,\"cut\":0,"
            "\"malformed\":0,\"in_flight\":0,\"held\":0},\"activations\":0,\"rechecks\":0,"
            "\"alarm\":{\"raised\":false,\"since_s\":null},\"health_interval_s\":0,"
            "\"refused\":[{\"key\":\"K\",\"value\":\"3-a\\\\x09b\",\"why\":\"why\"}]}\n");
  r.hostname = std::string("a\x01\xff");
  EXPECT_NE(status_json(r).find("\"hostname\":\"a\\\\x01\\\\xff\""), std::string::npos);
}

class StatusTest : public ComponentTest {
 protected:
  void SetUp() override {
    ComponentTest::SetUp();
    make_component();
    open_gate();
  }
  std::vector<std::string> app_log() const {
    std::vector<std::string> out;
    for (const Kiv_Frame& f : platform.sent(kiv_code::kAppLog)) {
      Kiv_PayloadReader r(f.payload);
      r.u32();
      uint32_t id = r.u32();
      for (int i = 0; i < 5; ++i) r.u32();
      if (id == 0x8400009b) out.push_back(r.text_string());
    }
    return out;
  }
  std::vector<std::string> refused() const {
    std::vector<std::string> out;
    for (const status_report::refusal& r : comp->status().refused)
      out.push_back(r.key + "=" + r.value + " (" + r.why + ")");
    return out;
  }
};

// Given each value activation cannot use, expect an application-log record
// naming the attribute and the escaped value beside each trace line that
// says so, and the report's entry; a good value ends the entry. A commit
// that changes nothing adds no record, but a host name with a domain is set
// again at every read (its step compares the text it cut), and says so
// again, as its trace line does.
TEST_F(StatusTest, RefusedValuesAreReported) {
  struct Case {
    unsigned int id;
    const char* value;
    const char* shown;  // KEY=VALUE (WHY)
    size_t records;     // after two reads of the same configuration
  } cases[] = {
      {6, "1-999.1.1.1", "Global.Network.DNSServer.0.IPAddress=1-999.1.1.1 (not an address)", 1},
      {7, "3-ns.example", "Global.Network.DNSServer.1.IPAddress=3-ns.example (not an address)", 1},
      {11, "3-bad\tname",
       "Global.Network.DNSSearchList.0.DomainName=3-bad\\x09name (cannot stand in "
       "/etc/resolv.conf)",
       1},
      {3, "3-bad host.example",
       "Global.Network.DNSLocalHostname=3-bad host.example (not a plain host-name label)", 1},
      {3, "3-sw1.bad\xff\x0d",
       "Global.Network.DNSLocalHostname=3-sw1.bad\\xff\\x0d (its domain cannot stand in "
       "/etc/resolv.conf)",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    std::vector<std::string> values = sample_config();
    values[3] = "3-sw0.corp.example";  // a host name of its own in each case
    read_config(values);
    platform.clear_sent();
    values[c.id] = c.value;
    read_config(values);
    read_config(values);  // nothing changed
    std::string text = c.shown;
    std::string record = text.substr(0, text.find(" (")) + " refused: " +
                         text.substr(text.find(" (") + 2, text.size() - text.find(" (") - 3);
    EXPECT_EQ(app_log(), std::vector<std::string>(c.records, record));
    EXPECT_EQ(refused(), std::vector<std::string>{c.shown});
    read_config(sample_config());
    EXPECT_TRUE(refused().empty());
  }
}

// Given static servers and search domains from the DHCPv6 client's file,
// expect each entry's source; then the servers from the DHCP file.
TEST_F(StatusTest, SourcesOfTheListsInEffect) {
  sys.write("/etc/resolv.conf.tarvex", "nameserver 198.51.100.4\nsearch v4.example\n");
  sys.write("/etc/resolv.conf.tarvex.v6", "nameserver fd00::99\nsearch v6.example\n");
  std::vector<std::string> values = sample_config();
  values[9] = "Dhcpv6";
  read_config(values);
  auto lists = [this] {
    std::vector<std::string> out;
    status_report r = comp->status();
    for (const auto& s : r.servers) out.push_back(s.address + " " + s.source);
    for (const auto& s : r.search_list) out.push_back(s.domain + " " + s.source);
    return out;
  };
  EXPECT_EQ(lists(),
            (std::vector<std::string>{"192.0.2.1 static", "fd00::1 static", "v6.example dhcpv6"}));
  values[4] = "Dhcp";
  read_config(values);
  EXPECT_EQ(lists(), (std::vector<std::string>{"198.51.100.4 dhcp", "v6.example dhcpv6"}));
}

// The control socket in the fake root, with a client's end of a connection.
class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.open("/run/vaskel/control")) << std::strerror(errno); }
  int connect_client() {
    int fd = sys.connect_control("/run/vaskel/control");
    EXPECT_GE(fd, 0);
    server.accept_ready();
    return fd;
  }
  // What the server wrote to `fd` before it closed the connection; "(open)"
  // when it is still open.
  static std::string received(int fd) {
    std::string out;
    char buffer[256];
    for (;;) {
      ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n == 0) return out;
      if (n < 0) return out + "(open)";
      out.append(buffer, static_cast<size_t>(n));
    }
  }

  FakeSystem sys;
  std::vector<std::string> requests;
  control_server server{[this](const std::string& request, control_server::reply_fn answer) {
    requests.push_back(request);
    answer("report for " + request + "\n");
  }};
};

// Given a request line, expect the handler's answer and the connection
// closed; the socket mode 0600 in a folder of 0700.
TEST_F(ControlServerTest, OneRequestOneReply) {
  struct stat st;
  ASSERT_EQ(::stat(sys.path("/run/vaskel/control").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(sys.path("/run/vaskel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  int fd = connect_client();
  ASSERT_EQ(::send(fd, "status json\r\nmore\n", 18, 0), 18);
  server.readable(1);
  EXPECT_EQ(requests, std::vector<std::string>{"status json"});
  EXPECT_EQ(received(fd), "report for status json\n");
  EXPECT_EQ(server.connections(), 0u);
  ::close(fd);
}

// Given a client that says nothing, one that sends a line too long, and
// more clients than the bound, expect the first cut off when its time is
// up, the second refused, those beyond the bound closed at once, and the
// others still served.
TEST_F(ControlServerTest, NoClientHoldsTheDaemon) {
  int silent = connect_client();
  int chatty = connect_client();
  std::string line(control_server::kMaxRequestBytes + 1, 'x');
  ASSERT_EQ(::send(chatty, line.data(), line.size(), 0), static_cast<ssize_t>(line.size()));
  server.readable(2);
  EXPECT_EQ(received(chatty), "error: request too long\n");
  std::vector<int> crowd;
  for (size_t i = 0; i < control_server::kMaxConnections; ++i) crowd.push_back(connect_client());
  EXPECT_EQ(server.connections(), control_server::kMaxConnections);
  EXPECT_EQ(received(crowd.back()), "");  // beyond the bound: closed at once
  EXPECT_EQ(received(silent), "(open)");

  sys.now.tv_sec += control_server::kRequestMs / 1000 - 1;
  server.sweep();
  EXPECT_EQ(received(silent), "(open)");
  sys.now.tv_sec += 1;
  server.sweep();
  EXPECT_EQ(received(silent), "");
  EXPECT_EQ(server.connections(), 0u);
  EXPECT_TRUE(requests.empty());

  int next = connect_client();
  ASSERT_EQ(::send(next, "status\n", 7, 0), 7);
  for (uint64_t id = 1; id < 32; ++id) server.readable(id);  // as the loop would
  EXPECT_EQ(received(next), "report for status\n");
  for (int fd : crowd) ::close(fd);
  for (int fd : {silent, chatty, next}) ::close(fd);
}

}  // namespace
