// The forwarders' health: the query and how replies are read, the back-off,
// a round's tries and states, the alarm (once per outage, cleared by an
// answer), what calls for a round, and no timer left when all answer.
#include "vaskel/resolver/forwarder_health.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cstring>
#include <string>
#include <vector>

#include "kivbus/kiv_wire.h"
#include "kivbus/lookup_records.h"
#include "support/component_fixture.h"
#include "vaskel/resolver/health_query.h"

namespace {

using bytes = std::vector<unsigned char>;

// A reply to health_query(id) as a server writes it: the query echoed with
// the response bit, recursion available and `rcode`.
bytes reply_to(const bytes& query, int rcode = 0) {
  bytes reply = query;
  reply[2] |= 0x80;
  reply[3] = static_cast<unsigned char>(0x80 | rcode);
  return reply;
}

// Given the query for id 0xbeef, expect the root's NS question with
// recursion desired, byte for byte.
TEST(HealthQueryTest, AsksForTheRootsServersWithRecursion) {
  EXPECT_EQ(health_query(0xbeef),
            (bytes{0xbe, 0xef, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1}));
}

// Given each reply, expect its RCODE when it answers our query, else -1.
TEST(HealthQueryTest, ReadsOnlyWellFormedRepliesToOurQuery) {
  const bytes query = health_query(0x1234);
  const bytes good = reply_to(query);
  auto with = [&good](size_t at, unsigned char value) {
    bytes b = good;
    b[at] = value;
    return b;
  };
  bytes no_question = good;
  no_question.resize(12);
  no_question[5] = 0;
  bytes error_without_question = no_question;
  error_without_question[3] = 0x84;  // NOTIMP, the question left out
  struct Case {
    const char* name;
    bytes reply;
    int rcode;
  } cases[] = {
      {"an answer", good, 0},
      {"SERVFAIL", reply_to(query, 2), 2},
      {"REFUSED", reply_to(query, 5), 5},
      {"truncated in the header", bytes(good.begin(), good.begin() + 11), -1},
      {"truncated in the question", bytes(good.begin(), good.end() - 1), -1},
      {"empty", bytes{}, -1},
      {"wrong id", with(1, 0x35), -1},
      {"the query itself, not a response", query, -1},
      {"another opcode", with(2, 0x80 | (4 << 3)), -1},
      {"wrong question type", with(14, 1), -1},
      {"wrong question class", with(16, 3), -1},
      {"wrong question name", with(12, 3), -1},
      {"two questions", with(5, 2), -1},
      {"FORMERR", with(3, 0x81), 1},
      {"no question, with an error", error_without_question, 4},
      {"no question, NOERROR", no_question, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(health_reply_rcode(c.reply.data(), c.reply.size(), 0x1234), c.rcode) << c.name;
  }
}

// Given rounds in a row with a forwarder down, expect waits of 2, 4, 8, 16,
// 32, then 60 seconds for good.
TEST(HealthBackoffTest, DoublesUpToAMinute) {
  const int expected[] = {2, 4, 8, 16, 32, 60, 60, 60};
  for (int rounds = 0; rounds < 8; ++rounds) {
    EXPECT_EQ(forwarder_health::backoff_seconds(rounds), expected[rounds]) << rounds;
  }
}

class ForwarderHealthTest : public ComponentTest {
 protected:
  void SetUp() override {
    ComponentTest::SetUp();
    make_component();
    open_gate();
    read_config(sample_config());  // forwarders 192.0.2.1 and fd00::1
    health = &comp->health();
  }
  // The datagrams sent to `address`.
  std::vector<bytes> sent_to(const std::string& address) const {
    std::vector<bytes> out;
    for (const FakeSystem::Datagram& d : sys.datagrams) {
      if (d.address == address) out.push_back(d.bytes);
    }
    return out;
  }
  size_t index_of(const std::string& address) const {
    const auto& list = health->forwarders();
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].address == address) return i;
    }
    ADD_FAILURE() << "no forwarder " << address;
    return 0;
  }
  const forwarder_health::forwarder& of(const std::string& address) const {
    return health->forwarders()[index_of(address)];
  }
  // `address` answers its last query with `rcode`, `ms` after it was sent.
  void answers(const std::string& address, int rcode = 0, int ms = 0) {
    std::vector<bytes> queries = sent_to(address);
    ASSERT_FALSE(queries.empty());
    int fd = -1;
    for (const auto& [socket, to] : sys.dns_sockets) {
      if (to == address) fd = socket;
    }
    ASSERT_GE(fd, 0) << "no open socket to " << address;
    sys.now.tv_usec += ms * 1000;
    sys.inbox[fd].push_back(reply_to(queries.back(), rcode));
    health->reply_readable(index_of(address));
  }
  // Both tries pass without an answer.
  void silence() {
    health->try_expired();
    health->try_expired();
  }
  void later(int seconds) { sys.now.tv_sec += seconds; }
  // The forwarders' alarm records: "KIND TEXT".
  std::vector<std::string> alarms() const {
    std::vector<std::string> out;
    for (const Kiv_Frame& f : platform.sent(kiv_code::kAlarm)) {
      Kiv_PayloadReader r(f.payload);
      uint32_t kind = r.u32();
      uint32_t id = r.u32();
      for (int i = 0; i < 4; ++i) r.i32();
      if (id == 0x10050035) out.push_back(std::to_string(kind) + " " + r.text_string());
    }
    return out;
  }

  forwarder_health* health = nullptr;
};

// Given one forwarder that answers in 3 ms and one that never does, expect
// the first up with its round trip and RCODE, the second asked once more
// after 2 s (with a new id) and down after 4 s; no alarm, since one answers;
// the back-off armed, every socket closed.
TEST_F(ForwarderHealthTest, RoundOfTwoTries) {
  ASSERT_TRUE(health->probing());
  ASSERT_EQ(sent_to("192.0.2.1").size(), 1u);
  ASSERT_EQ(sent_to("fd00::1").size(), 1u);
  answers("192.0.2.1", 0, 3);
  EXPECT_EQ(of("192.0.2.1").health, forwarder_health::state::kUp);
  EXPECT_EQ(of("192.0.2.1").rtt_us, 3000);
  EXPECT_EQ(of("192.0.2.1").last_rcode, 0);
  health->try_expired();
  EXPECT_EQ(sent_to("192.0.2.1").size(), 1u);
  ASSERT_EQ(sent_to("fd00::1").size(), 2u);
  EXPECT_NE(sent_to("fd00::1")[0], sent_to("fd00::1")[1]);
  EXPECT_EQ(of("fd00::1").health, forwarder_health::state::kUnknown);
  health->try_expired();
  EXPECT_EQ(of("fd00::1").health, forwarder_health::state::kDown);
  EXPECT_EQ(of("fd00::1").failures, 1u);
  EXPECT_FALSE(health->probing());
  EXPECT_TRUE(sys.dns_sockets.empty());
  EXPECT_TRUE(alarms().empty());
  EXPECT_EQ(health->next_round_seconds(), 2);
}

// Given both forwarders silent for three rounds, expect one raise naming
// both (and its application-log record and syslog line), the back-off
// doubling; then an answer clears it; once both answer, no timer is left.
TEST_F(ForwarderHealthTest, AlarmOncePerOutage) {
  silence();
  EXPECT_EQ(alarms(),
            (std::vector<std::string>{"0 DNS forwarders do not answer: 192.0.2.1, fd00::1"}));
  EXPECT_TRUE(health->alarm_raised());
  EXPECT_EQ(sys.notices.back(), "DNS forwarders do not answer: 192.0.2.1, fd00::1");
  EXPECT_EQ(health->next_round_seconds(), 2);
  health->round_due();
  silence();
  EXPECT_EQ(health->next_round_seconds(), 4);
  health->round_due();
  silence();
  EXPECT_EQ(health->next_round_seconds(), 8);
  EXPECT_EQ(of("fd00::1").failures, 3u);
  EXPECT_EQ(alarms().size(), 1u);

  health->round_due();
  answers("fd00::1", 5);  // REFUSED is an answer all the same
  silence();
  EXPECT_FALSE(health->alarm_raised());
  EXPECT_EQ(alarms().back(), "1 DNS forwarders answer again (fd00::1): alarm cleared");
  EXPECT_EQ(of("fd00::1").failures, 0u);
  EXPECT_EQ(health->next_round_seconds(), 16);  // 192.0.2.1 is still down

  health->round_due();
  answers("192.0.2.1");
  answers("fd00::1");
  EXPECT_FALSE(health->probing());
  EXPECT_EQ(health->next_round_seconds(), 0);
  EXPECT_EQ(alarms().size(), 2u);
}

// Given lookups that fail for want of an answer, expect a round at most
// once per 5 s; a lookup that fails for another reason calls for none.
TEST_F(ForwarderHealthTest, FailedLookupsCallForRoundsAtMostEveryFiveSeconds) {
  answers("192.0.2.1");
  answers("fd00::1");
  comp->config().set_reading_for_tests(false);
  sys.resolver = [](const char* node, const struct addrinfo*, struct addrinfo**) {
    return std::string(node) == "missing.example" ? EAI_NONAME : EAI_AGAIN;
  };
  auto lookup = [this](const char* name) {
    LookupRequest r{};
    std::strncpy(r.name, name, sizeof(r.name) - 1);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&r);
    platform.deliver(kiv_class::kLookup, 1, std::vector<uint8_t>(p, p + sizeof(r)),
                     Kiv_Address{kKivComponentNode, 100, 0});
    pump();
  };
  size_t sent = sys.datagrams.size();
  lookup("missing.example");
  EXPECT_EQ(sys.datagrams.size(), sent);
  lookup("slow.example");
  EXPECT_EQ(sys.datagrams.size(), sent + 2);
  answers("192.0.2.1");
  answers("fd00::1");
  later(4);
  lookup("slow.example");
  EXPECT_EQ(sys.datagrams.size(), sent + 2);
  later(1);
  lookup("slow.example");
  EXPECT_EQ(sys.datagrams.size(), sent + 4);
}

// Given an outage, then the DNS client disabled, expect the alarm cleared
// and nothing asked; enabled again, a round.
TEST_F(ForwarderHealthTest, DisabledClientClearsTheAlarmAndAsksNothing) {
  silence();
  ASSERT_TRUE(health->alarm_raised());
  std::vector<std::string> values = sample_config();
  values[2] = "False";
  size_t sent = sys.datagrams.size();
  read_config(values);
  EXPECT_FALSE(health->alarm_raised());
  EXPECT_EQ(alarms().back(), "1 DNS forwarders alarm cleared: the DNS client is disabled");
  EXPECT_FALSE(health->probing());
  EXPECT_EQ(health->next_round_seconds(), 0);
  EXPECT_EQ(sys.datagrams.size(), sent);
  EXPECT_EQ(of("fd00::1").health, forwarder_health::state::kUnknown);
  read_config(sample_config());
  EXPECT_EQ(sys.datagrams.size(), sent + 2);
}

// Given a status request that asks for a fresh probe, expect its answer
// only once the round has ended.
TEST_F(ForwarderHealthTest, ProbeWaitsForTheRoundsEnd) {
  answers("192.0.2.1");
  answers("fd00::1");
  std::vector<std::string> answered;
  comp->control_request("status json probe",
                        [&answered](const std::string& reply) { answered.push_back(reply); });
  ASSERT_TRUE(answered.empty());
  answers("192.0.2.1");
  ASSERT_TRUE(answered.empty());
  silence();
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_NE(answered[0].find("\"address\":\"fd00::1\",\"source\":\"static\",\"state\":\"down\""),
            std::string::npos)
      << answered[0];
}

}  // namespace
