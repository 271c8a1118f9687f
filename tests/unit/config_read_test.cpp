// The configuration snapshots, the value callbacks and the store's replies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>

#include "support/component_fixture.h"
#include "vaskel/config/attr_table.h"
#include "vaskel/core/process_state.h"

namespace {

// Copies each given text with strdup into its own ConfigSnapshot, so two Snapshots built from the
// same literals hold equal bytes at different addresses. A null entry stays null, and entries past
// kAttrCount are dropped. The destructor frees every slot.
struct Snapshot {
  ConfigSnapshot s;
  explicit Snapshot(const std::vector<const char*>& values) {
    for (size_t i = 0; i < values.size() && i < kAttrCount; ++i) {
      s.values[i] = values[i] ? ::strdup(values[i]) : nullptr;
    }
  }
  ~Snapshot() {
    for (char* v : s.values) std::free(v);
  }
};

// Fills all kAttrCount slots with "v" and then sets only slots 0 and 15, so a case can differ in
// the first or last slot alone. For example, full(nullptr) differs from full() only in slot 15.
std::vector<const char*> full(const char* last = "x", const char* first = "a") {
  std::vector<const char*> v(kAttrCount, "v");
  v[0] = first;
  v[15] = last;
  return v;
}

}  // namespace

namespace {

// The cases show how config_equal compares. It goes by content, not by pointer. Any null slot
// makes the snapshots unequal, even when the same slot is null in both. Empty texts are equal, and
// case matters.
TEST(ConfigEqual, ComparesAllSixteenSlotsBytewise) {
  struct Case {
    const char* what;
    std::vector<const char*> a, b;
    bool equal;
  };
  const Case cases[] = {
      {"equal texts, other allocations", full(), full(), true},
      {"both entirely null", std::vector<const char*>(kAttrCount, nullptr),
       std::vector<const char*>(kAttrCount, nullptr), false},
      {"slot 15 null in one", full(nullptr), full(), false},
      {"slot 15 null in both", full(nullptr), full(nullptr), false},
      {"empty texts", full(""), full(""), true},
      {"letter case", full("True"), full("true"), false},
      {"first slot differs", full("x", "a"), full("x", "b"), false},
  };
  // Each pass builds fresh copies and frees them when the iteration ends, so no case sees
  // another's allocations.
  for (const Case& c : cases) {
    Snapshot a(c.a), b(c.b);
    EXPECT_EQ(config_equal(a.s, b.s), c.equal) << c.what;
  }
}

class ConfigReadTest : public ComponentTest {
 protected:
  // Clearing the sent frames after the gate opens means later counts cover only what the test
  // itself sends.
  void SetUp() override {
    ComponentTest::SetUp();
    make_component();
    open_gate();
    platform.clear_sent();
  }
  size_t acks() const { return platform.sent(kiv_code::kConfReadAck).size(); }
  // Matches a whole trace line exactly, not a substring, so a line that only contains the text
  // does not count.
  bool traced(const std::string& line) const {
    auto lines = trace_lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

}  // namespace

// Given a read request, expect the 16 requests with their keys, then each
// value traced by its callback and stored as delivered, then the ack.
TEST_F(ConfigReadTest, ReadsAllAttributesAndAcknowledges) {
  platform.deliver(kiv_class::kConfigRead, 96);
  pump();
  // One GetAttr request goes out per id, in id order. Each payload holds the id as a u32 followed
  // by that id's key.
  auto requests = platform.sent(kiv_code::kGetAttr);
  ASSERT_EQ(requests.size(), 16u);
  for (unsigned int id = 0; id < 16; ++id) {
    Kiv_PayloadReader r(requests[id].payload);
    EXPECT_EQ(r.u32(), id);
    EXPECT_EQ(r.text_string(), kAttrKeys[id]);
    EXPECT_TRUE(
        traced("rk_read_conf: getAttrReq(" + std::to_string(id) + ", " + kAttrKeys[id] + ")"));
  }
  EXPECT_TRUE(comp->config().reading());

  // Slot 2 gets leading and trailing spaces, to show that values are traced and stored exactly as
  // delivered, without trimming.
  std::vector<std::string> values = sample_config();
  values[2] = " odd value ";
  for (unsigned int id = 0; id < 16; ++id) platform.deliver_value(id, values[id]);
  pump();
  EXPECT_TRUE(traced("rk_ipv4_enable:True"));
  EXPECT_TRUE(traced("rk_dns_enable: odd value "));
  EXPECT_TRUE(traced("rk_search_list5:0-"));
  EXPECT_TRUE(traced("rk_recv_msg: got RK response (id=6, val 1-192.0.2.1)"));
  EXPECT_STREQ(comp->config().current().values[2], " odd value ");
  EXPECT_EQ(acks(), 1u);
  EXPECT_TRUE(traced("sent conf_read_ack"));
  EXPECT_FALSE(comp->config().reading());
  // The first complete read activates with first_config=1 and acknowledges it.
  EXPECT_TRUE(comp->config().configured_once());
  EXPECT_TRUE(traced("activate_config (first_config=1)"));

  // The next read passes first_config false and keeps the old texts as previous.
  char* old_dns = comp->config().current().values[2];
  read_config(sample_config());
  EXPECT_TRUE(traced("activate_config (first_config=0)"));
  EXPECT_EQ(comp->config().previous().values[2], old_dns);
  for (int i = 0; i < kAttrCount; ++i) {
    EXPECT_NE(comp->config().current().values[i], comp->config().previous().values[i]) << i;
  }
}

// Given each kind of store reply, expect its trace lines and effect.
TEST_F(ConfigReadTest, StoreReplyKinds) {
  struct Case {
    const char* what;
    std::function<void(FakePlatform&)> send;
    // The trace is reset before each case, so the expected lines are the whole trace for that one
    // reply.
    std::vector<std::string> lines;  // after "rk_recv_msg: got a msg"
  };
  // A failed read of row 4 still calls that row's callback with an empty value, leaving slot 4
  // holding "" (checked below). A value that arrives with a failed status is still stored, as slot
  // 5 shows. No case starts a read, so none sends an acknowledgement.
  const std::vector<Case> cases = {
      {"status ok", [](FakePlatform& p) { p.deliver_status(1002, 0); }, {}},
      {"failed read of an unknown id",
       [](FakePlatform& p) { p.deliver_status(999, 7); },
       {"rk_recv_msg: read of id = 999 failed, status=0x7",
        "rk_resp_callback: response id = 999 not found"}},
      {"failed write",
       [](FakePlatform& p) { p.deliver_status(1000, 7); },
       {"rk_recv_msg: write of id = 1000 failed, status=0x7"}},
      {"failed read of a row",
       [](FakePlatform& p) { p.deliver_status(4, 2); },
       {"rk_recv_msg: read of id = 4 failed, status=0x2", "rk_server_discovery:"}},
      {"value for id 16",
       [](FakePlatform& p) { p.deliver_value(16, "zz"); },
       {"rk_recv_msg: got RK response (id=16, val zz)",
        "rk_resp_callback: response id = 16 not found"}},
      {"value with a failed status",
       [](FakePlatform& p) { p.deliver_value(5, "3", 9); },
       {"rk_recv_msg: got RK response (id=5, val 3)", "rk_server_count:3"}},
      {"unexpected code",
       [](FakePlatform& p) { p.deliver(kiv_class::kStoreReply, 3, {}, kKivStore); },
       {"rk_recv_msg: got a msg with unexpected msg code (3)"}},
      {"malformed status",
       [](FakePlatform& p) {
         // A two-byte payload is too short to parse as a status. It is traced and dropped here,
         // whereas a malformed value reply throws out of pump.
         p.deliver(kiv_class::kStoreReply, 1, {1, 2}, kKivStore);
       },
       {"rk_recv_msg: unable to parse RK status"}},
  };
  for (const Case& c : cases) {
    TraceLog::reset_for_tests();
    c.send(platform);
    pump();
    std::vector<std::string> expected = {"rk_recv_msg: got a msg"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(trace_lines(), expected) << c.what;
  }
  EXPECT_STREQ(comp->config().current().values[4], "");
  EXPECT_STREQ(comp->config().current().values[5], "3");
  EXPECT_EQ(acks(), 0u);
}

TEST_F(ConfigReadTest, MalformedValueReplyThrows) {
  platform.deliver(kiv_class::kStoreReply, 2, {1, 2, 3}, kKivStore);
  EXPECT_THROW(pump(), std::exception);
  EXPECT_TRUE(traced("rk_recv_msg: unable to parse RK response"));
}

// Reading is forced off and sends are refused. The first GetAttr send then throws, but the reading
// flag is already set. The trace names the first key it could not request.
TEST_F(ConfigReadTest, UnsendableRequestThrowsAndStaysReading) {
  comp->config().set_reading_for_tests(false);
  platform.bus->refuse_sends = true;
  platform.deliver(kiv_class::kConfigRead, 96);
  EXPECT_THROW(pump(), std::exception);
  EXPECT_TRUE(traced("rk_read_conf: can't get Global.Network.IPv4Enable"));
  EXPECT_TRUE(comp->config().reading());
}

// Given reads in which values failed (the first read answered only in part,
// one row, the last row, every row as while another process holds the
// store's database), expect none applied: no command run, the files and
// the local domain in effect kept (a DHCP re-check still writes them), the
// acknowledgement's result 1, and the trace and the application log naming
// the first attribute that failed; then a whole read applied as usual.
TEST_F(ConfigReadTest, FailedReadKeepsTheConfigurationInEffect) {
  struct Case {
    const char* what;
    std::function<void(FakePlatform&, const std::vector<std::string>&)> replies;
    std::string failure;
  };
  // Builds replies that answer the listed rows with status 0x20 plus the id and every other row
  // with its value. For example, row 4 gives 0x24 and row 15 gives 0x2f, which match the failure
  // texts below.
  auto failing = [](std::set<unsigned int> rows) {
    return [rows](FakePlatform& p, const std::vector<std::string>& values) {
      for (unsigned int id = 0; id < 16; ++id) {
        if (rows.count(id) != 0) {
          p.deliver_status(id, 0x20 + static_cast<int>(id));
        } else {
          p.deliver_value(id, values[id]);
        }
      }
    };
  };
  std::set<unsigned int> every_row;
  for (unsigned int id = 0; id < 16; ++id) every_row.insert(id);
  // In the first case ids 0 to 4 never arrive. The message names the first of them and counts 5 in
  // all, while the every-row case counts 16.
  const Case cases[] = {
      {"the first read, answered from id 5 on",
       [](FakePlatform& p, const std::vector<std::string>& values) {
         for (unsigned int id = 5; id < 16; ++id) p.deliver_value(id, values[id]);
       },
       "Global.Network.IPv4Enable was not answered, 5 attributes in all"},
      {"one row", failing({4}),
       "Global.Network.DNSServerDiscovery could not be read (status 0x24)"},
      {"the last row", failing({15}),
       "Global.Network.DNSSearchList.4.DomainName could not be read (status 0x2f)"},
      {"every row", failing(every_row),
       "Global.Network.IPv4Enable could not be read (status 0x20), 16 attributes in all"},
  };
  // in_effect differs from sample_config in slot 3, and changed adds a new slot 11. If a rejected
  // read were applied by mistake, changed.example would show up in the files.
  std::vector<std::string> in_effect = sample_config();
  in_effect[3] = "3-sw1.corp.example";
  std::vector<std::string> changed = in_effect;
  changed[11] = "3-changed.example";
  // The cases run in order on one component. Only the first runs before any configuration exists.
  // Its follow-up read_config(in_effect) sets up the configuration that the later cases must keep.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool first = !comp->config().configured_once();
    std::string resolv_conf = sys.read("/etc/resolv.conf");
    std::string named_conf = sys.read("/etc/named.conf");
    sys.commands.clear();
    platform.clear_sent();
    TraceLog::reset_for_tests();

    platform.deliver(kiv_class::kConfigRead, 96);
    c.replies(platform, changed);
    pump();

    EXPECT_TRUE(traced("rk_resp_callback: " + c.failure + ": the configuration in effect stays"));
    auto logs = platform.sent(kiv_code::kAppLog);
    ASSERT_EQ(logs.size(), 1u);
    Kiv_PayloadReader log(logs[0].payload);
    // Skips the seven u32 fields that come before the log text.
    for (int i = 0; i < 7; ++i) log.u32();
    EXPECT_EQ(log.text_string(), "DNS configuration not applied: " + c.failure +
                                     "; the configuration in effect stays");
    auto ack = platform.sent(kiv_code::kConfReadAck);
    ASSERT_EQ(ack.size(), 1u);
    // The acknowledgement's first i32 is the result: 1 when the read is rejected, 0 when it is
    // applied, as checked at the end.
    EXPECT_EQ(Kiv_PayloadReader(ack[0].payload).i32(), 1);
    EXPECT_TRUE(traced("sent conf_read_ack, result=1"));
    EXPECT_FALSE(traced("activate_config (first_config=" + std::to_string(first ? 1 : 0) + ")"));
    EXPECT_TRUE(sys.commands.empty());
    EXPECT_FALSE(comp->config().reading());
    EXPECT_EQ(sys.read("/etc/resolv.conf"), resolv_conf);
    EXPECT_EQ(sys.read("/etc/named.conf"), named_conf);
    // After a rejected read, current and previous point to the same texts slot by slot. The
    // rejected texts are gone, and the configuration in effect stays in both.
    for (int i = 0; i < kAttrCount; ++i) {
      EXPECT_EQ(comp->config().current().values[i], comp->config().previous().values[i]) << i;
    }
    if (first) {
      EXPECT_FALSE(comp->config().configured_once());
      read_config(in_effect);
      ASSERT_TRUE(traced("activate_config (first_config=1)"));
      // The expected file uses the local domain corp.example, which the later cases check in
      // settings.
      ASSERT_EQ(sys.read("/etc/resolv.conf"),
                "search corp.example a.example b.example\nnameserver 127.0.0.1\n");
      continue;
    }
    EXPECT_EQ(comp->settings().local_domain, "corp.example");
    // A DHCP re-check writes the files again from the settings. Since they come out unchanged, the
    // rejected read did not reach the settings.
    comp->activate_dhcp_recheck();
    EXPECT_EQ(sys.read("/etc/resolv.conf"), resolv_conf);
  }

  TraceLog::reset_for_tests();
  platform.clear_sent();
  // A whole read of the changed values is then applied as a later configuration, with result 0,
  // and its new domain reaches resolv.conf.
  read_config(changed);
  EXPECT_TRUE(traced("activate_config (first_config=0)"));
  EXPECT_TRUE(traced("sent conf_read_ack"));
  EXPECT_EQ(Kiv_PayloadReader(platform.sent(kiv_code::kConfReadAck).at(0).payload).i32(), 0);
  EXPECT_NE(sys.read("/etc/resolv.conf").find("changed.example"), std::string::npos);
}

// Given id 15 first in a later read, expect the read to complete at once with
// the slots not yet answered holding the configuration in effect, and the
// later replies to land without a second ack.
TEST_F(ConfigReadTest, LastRowFirstCompletesWithWhatIsThere) {
  read_config(sample_config());
  platform.clear_sent();
  platform.deliver(kiv_class::kConfigRead, 96);
  // Id 15 alone completes the read, so slots 0 to 14 keep the configuration in effect; for
  // example, slot 0 stays "True".
  platform.deliver_value(15, "3-late.example");
  pump();
  EXPECT_EQ(acks(), 1u);
  EXPECT_EQ(Kiv_PayloadReader(platform.sent(kiv_code::kConfReadAck)[0].payload).i32(), 0);
  EXPECT_STREQ(comp->config().current().values[0], "True");
  EXPECT_NE(sys.read("/etc/resolv.conf").find("late.example"), std::string::npos);
  // This late reply still updates its slot, but no read is in progress, so no second
  // acknowledgement follows.
  platform.deliver_value(0, "False");
  pump();
  EXPECT_STREQ(comp->config().current().values[0], "False");
  EXPECT_EQ(acks(), 1u);
}
