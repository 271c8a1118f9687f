// Hostile values from the configuration store and the DHCP files: whatever
// they hold, resolv.conf keeps its two kinds of line, named.conf its shape
// and numeric forwarders, and no command runs but the daemon's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "support/component_fixture.h"
#include "vaskel/core/process_state.h"
#include "vaskel/resolver/resolv_timer.h"

namespace {

// The only commands a run may record in sys.commands; expect_safe_outcome fails on any other, so a
// token that reached a command line would show up as an unknown entry.
const std::set<std::string> kCommands = {
    "/usr/bin/cmp -s /etc/named.conf.tmp /etc/named.conf 2> /dev/null",
    "/usr/bin/cmp -s /etc/resolv.conf.tmp /etc/resolv.conf 2> /dev/null",
    "/usr/bin/killall -9 named 2> /dev/null",
    "named -c /etc/named.conf",
    "named -4 -c /etc/named.conf",
    "named -6 -c /etc/named.conf",
};

// Each token targets one rule: newlines aim at an extra resolv.conf line, and quotes, braces and
// semicolons at named.conf's structure. Shell forms aim at a command, and over-long names, scoped
// or ported addresses and bare or bad prefixes ("1-", "3-a b") test value checks. The last token
// keeps its embedded NUL only because the length 13 is passed explicitly.
std::vector<std::string> hostile_tokens() {
  return {
      "\n",
      "a\nnameserver 6.6.6.6",
      "1.2.3.4\nnameserver 6.6.6.6",
      "\"",
      ";",
      "{",
      "}",
      "#",
      "/*",
      "$(touch /tmp/canary)",
      "`touch /tmp/canary`",
      "|touch /tmp/canary",
      "1.2.3.4;};include \"/etc/x\";",
      "a.example;include",
      std::string(64, 'a') + ".example",
      std::string(254, 'b'),
      std::string(300, 'c'),
      "fe80::1%eth0",
      "1.2.3.4:5353",
      "[::1]:53",
      "1.2.3.4.5",
      "",
      "3",
      "0",
      "1-",
      "2-",
      "3-",
      "0-",
      "1-1.2.3.4\n",
      "2-::1 ::2",
      "3-a b",
      "3-a\tb",
      "3-a\rb",
      "\x7f",
      "..",
      "3-.",
      "1-999.1.1.1",
      "2-fd00::1%lo",
      "3-$(reboot)",
      "1-127.0.0.1 ; rm -rf /",
      "01.2.3.4",
      "::ffff:1.2.3.4",
      "x.example.\n}",
      std::string("1.2.3.4\0;evil", 13),
  };
}

class HostileInputTest : public ComponentTest {
 protected:
  // The base fixture must be set up first, before make_component and open_gate, so each test
  // starts from the same component state.
  void SetUp() override {
    ComponentTest::SetUp();
    make_component();
    open_gate();
  }
  void expect_safe_outcome(const std::string& what) {
    for (const std::string& command : sys.commands) {
      EXPECT_TRUE(kCommands.count(command)) << what << ": ran " << command;
    }
    // Every resolv.conf line must start with "search " or "nameserver ", carry no byte below a
    // space (such as newline, tab or CR) and be one of at most two lines.
    std::istringstream resolv(sys.read("/etc/resolv.conf"));
    std::string line;
    int lines = 0;
    while (std::getline(resolv, line)) {
      ++lines;
      EXPECT_TRUE(line.rfind("search ", 0) == 0 || line.rfind("nameserver ", 0) == 0)
          << what << ": resolv.conf line " << line;
      for (unsigned char c : line) EXPECT_GE(c, ' ') << what << ": control character in " << line;
    }
    EXPECT_LE(lines, 2) << what;

    std::string named = sys.read("/etc/named.conf");
    // The forwarders list is taken as the rest of the line after this marker, up to the next
    // newline, so an injected newline would push text out of the list and change the line count
    // below.
    std::string marker = "   forwarders {\n                ";
    size_t at = named.find(marker);
    ASSERT_NE(at, std::string::npos) << what;
    std::string forwarders =
        named.substr(at + marker.size(), named.find('\n', at + marker.size()) - at - marker.size());
    std::istringstream words(forwarders);
    std::string word;
    while (words >> word) {
      ASSERT_EQ(word.back(), ';') << what << ": " << forwarders;
      word.pop_back();
      // Sixteen bytes hold either address family's result.
      unsigned char buf[16];
      EXPECT_TRUE(inet_pton(AF_INET, word.c_str(), buf) == 1 ||
                  inet_pton(AF_INET6, word.c_str(), buf) == 1)
          << what << ": forwarder " << word;
    }
    // Nothing but the fixed texts and the forwarders line: the same number of
    // lines as a file without servers.
    EXPECT_EQ(std::count(named.begin(), named.end(), '\n'), expected_named_lines_) << what;
  }
  // Line count of named.conf from each test's baseline run, before any token; set by the test, not
  // by SetUp.
  long expected_named_lines_ = 0;
};

}  // namespace

// Given each hostile token as a static host name, server and search value,
// expect nothing of it outside its place.
TEST_F(HostileInputTest, StaticConfigurationValues) {
  std::vector<std::string> base = sample_config();
  read_config(base);
  std::string named = sys.read("/etc/named.conf");
  // Baseline line count: any token that adds a line to named.conf breaks this equality.
  expected_named_lines_ = std::count(named.begin(), named.end(), '\n');
  for (const std::string& token : hostile_tokens()) {
    std::vector<std::string> values = base;
    std::string c_token = token.c_str();  // the store's values are texts
    // The same token goes into six entries, with the prefixes "1-", "2-" and "3-" on some so that
    // both prefixed and bare forms are tried.
    values[3] = "3-" + c_token;
    values[6] = "1-" + c_token;
    values[7] = "2-" + c_token;
    values[8] = c_token;
    values[11] = "3-" + c_token;
    values[12] = c_token;
    // Cleared before each run, so only commands from this token's read are checked.
    sys.commands.clear();
    read_config(values);
    expect_safe_outcome("static " + c_token);
  }
}

// Given each hostile token in the DHCP files, expect the same.
TEST_F(HostileInputTest, DhcpFileTokens) {
  std::vector<std::string> values = sample_config();
  values[4] = "Dhcp";
  values[9] = "Dhcpv6";
  read_config(values);
  std::string named = sys.read("/etc/named.conf");
  expected_named_lines_ = std::count(named.begin(), named.end(), '\n');
  for (const std::string& token : hostile_tokens()) {
    // The whole std::string is written, embedded NUL included, with the token both as a server and
    // as a search entry.
    sys.write("/etc/resolv.conf.tarvex",
              "nameserver " + token + " 192.0.2.1\nsearch " + token + "\n");
    sys.write("/etc/resolv.conf.tarvex.v6", "search x " + token + "\nnameserver " + token + "\n");
    sys.commands.clear();
    // The recheck is requested and then the timeout is fired directly, so the files are reread at
    // once with no waiting.
    comp->recheck_timer().recheck_requested();
    comp->recheck_timer().handle_timeout();
    expect_safe_outcome("dhcp " + token);
  }
}
