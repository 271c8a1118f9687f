// The lookup service: requests from other components, answered with every
// address the resolver finds, or held during a configuration read.
#include "vaskel/lookup/lookup.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "support/component_fixture.h"
#include "vaskel/core/process_state.h"
#include "vaskel/lookup/app_log_limit.h"

namespace {

const Kiv_Address kRequester{kKivComponentNode, 42, 0};

// Another component asking, the n-th.
Kiv_Address requester(uint32_t n) { return Kiv_Address{kKivComponentNode, 100 + n, 0}; }

std::vector<uint8_t> request_payload(const std::string& name, int32_t id, bool hints = false,
                                     int32_t family = 0, int32_t socktype = 0,
                                     int32_t protocol = 0) {
  LookupRequest r{};
  std::strncpy(r.name, name.c_str(), sizeof(r.name) - 1);
  r.id = id;
  r.use_hints = hints ? 1 : 0;
  r.family = family;
  r.socktype = socktype;
  r.protocol = protocol;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&r);
  return std::vector<uint8_t>(p, p + sizeof(r));
}

struct Reply {
  Kiv_Address to;
  int16_t code;
  size_t size;
  LookupReply header;
  std::vector<LookupAddress> addresses;
};

class LookupTest : public ComponentTest {
 protected:
  void SetUp() override {
    ComponentTest::SetUp();
    make_component();
    comp->config().set_reading_for_tests(false);
    comp->named().set_running_for_tests(true);
    comp->settings_for_tests().ipv4_enabled = comp->settings_for_tests().ipv6_enabled = true;
    sys.resolver = [this](const char* node, const struct addrinfo* hints, struct addrinfo** out) {
      asked_name = node;
      asked_hints = *hints;
      if (std::string(node) == "two.example") {
        *out = fake_addrinfo_list({"192.0.2.7", "2001:db8::7"});
        return 0;
      }
      return EAI_NONAME;
    };
    platform.clear_sent();
  }
  void send(const std::vector<uint8_t>& payload, const Kiv_Address& from = kRequester) {
    platform.deliver(kiv_class::kLookup, 1, payload, from);
    pump();
  }
  // Starts a configuration read, which holds the requests that follow.
  void begin_read() {
    open_gate();
    platform.deliver(kiv_class::kConfigRead, 96);
    pump();
  }
  // Answers the read's 16 values and completes it.
  void complete_read(std::vector<std::string> values = sample_config()) {
    for (unsigned int id = 0; id < 16; ++id) platform.deliver_value(id, values[id]);
    pump();
  }
  std::vector<Reply> replies() const {
    std::vector<Reply> out;
    for (const Kiv_Frame& f : platform.bus->sent) {
      if (f.msg_class != kiv_class::kLookup) continue;
      Reply r{f.to, f.msg_code, f.payload.size(), {}, {}};
      EXPECT_GE(f.payload.size(), sizeof(LookupReply));
      std::memcpy(&r.header, f.payload.data(), sizeof(LookupReply));
      for (size_t off = sizeof(LookupReply); off + sizeof(LookupAddress) <= f.payload.size();
           off += sizeof(LookupAddress)) {
        LookupAddress a;
        std::memcpy(&a, f.payload.data() + off, sizeof(a));
        r.addresses.push_back(a);
      }
      out.push_back(r);
    }
    return out;
  }
  size_t app_logs() const { return platform.sent(kiv_code::kAppLog).size(); }

  std::string asked_name;
  struct addrinfo asked_hints {};
};

}  // namespace

// Given one IPv4 and one IPv6 address, expect a 300-byte reply in the
// resolver's order with each socket address's family field set.
TEST_F(LookupTest, ReplyCarriesEveryAddress) {
  send(request_payload("two.example", 77));
  auto got = replies();
  ASSERT_EQ(got.size(), 1u);
  const Reply& r = got[0];
  EXPECT_EQ(r.to, kRequester);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.size, 300u);
  EXPECT_EQ(r.header.id, 77);
  EXPECT_EQ(r.header.result, 0);
  EXPECT_EQ(r.header.count, 2);
  ASSERT_EQ(r.addresses.size(), 2u);
  EXPECT_EQ(r.addresses[0].family, AF_INET);
  EXPECT_EQ(r.addresses[0].socktype, 2);
  EXPECT_EQ(r.addresses[0].protocol, 17);
  sockaddr_in v4;
  std::memcpy(&v4, r.addresses[0].address, sizeof(v4));
  EXPECT_EQ(v4.sin_family, AF_INET);
  EXPECT_EQ(ntohl(v4.sin_addr.s_addr), 0xC0000207u);
  for (size_t i = sizeof(sockaddr_in); i < 128; ++i) EXPECT_EQ(r.addresses[0].address[i], 0) << i;
  sockaddr_in6 v6;
  std::memcpy(&v6, r.addresses[1].address, sizeof(v6));
  EXPECT_EQ(v6.sin6_family, AF_INET6);
  EXPECT_EQ(r.addresses[1].family, AF_INET6);
  EXPECT_EQ(trace_lines().back(),
            "lookup request for two.example (id 77, hints no) returned 2 addresses");
}

// Given each row of the hints table, expect the hints the resolver was asked with.
TEST_F(LookupTest, HintsTable) {
  struct Case {
    const char* what;
    bool use_hints, v4, v6;
    int family, socktype, protocol;
    bool resolves;
  };
  const Case cases[] = {
      {"explicit, IPv6 while disabled", true, true, false, AF_INET6, 1, 6, true},
      {"explicit, nothing enabled", true, false, false, AF_INET, 2, 17, true},
      {"both families", false, true, true, AF_UNSPEC, 2, 0, true},
      {"IPv4 only", false, true, false, AF_INET, 2, 0, true},
      {"IPv6 only", false, false, true, AF_INET6, 2, 0, true},
      {"neither", false, false, false, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    platform.clear_sent();
    sys.resolver_calls = 0;
    comp->settings_for_tests().ipv4_enabled = c.v4;
    comp->settings_for_tests().ipv6_enabled = c.v6;
    send(request_payload("two.example", 5, c.use_hints, c.family, c.socktype, c.protocol));
    auto got = replies();
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(got[0].header.id, 5) << c.what;
    if (!c.resolves) {
      EXPECT_EQ(sys.resolver_calls, 0) << c.what;
      EXPECT_EQ(got[0].header.result, 1) << c.what;
      EXPECT_EQ(got[0].header.count, 0) << c.what;
      EXPECT_EQ(app_logs(), 0u) << c.what;
      continue;
    }
    EXPECT_EQ(sys.resolver_calls, 1) << c.what;
    EXPECT_EQ(asked_hints.ai_family, c.family) << c.what;
    EXPECT_EQ(asked_hints.ai_socktype, c.socktype) << c.what;
    EXPECT_EQ(asked_hints.ai_protocol, c.protocol) << c.what;
    EXPECT_EQ(asked_hints.ai_flags, 0) << c.what;
  }
}

// Given a name that does not resolve, expect the error code, no addresses,
// one application log entry and the failure trace before the request trace.
TEST_F(LookupTest, FailedLookup) {
  send(request_payload("nowhere.example", 9));
  auto got = replies();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size, 12u);
  EXPECT_EQ(got[0].header.id, 9);
  EXPECT_EQ(got[0].header.result, EAI_NONAME);
  EXPECT_EQ(got[0].header.count, 0);
  auto logs = platform.sent(kiv_code::kAppLog);
  ASSERT_EQ(logs.size(), 1u);
  Kiv_PayloadReader r(logs[0].payload);
  EXPECT_EQ(r.u32(), 4u);
  EXPECT_EQ(r.u32(), 0x84000097u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(r.i32(), -1);
  EXPECT_EQ(r.u32(), 8u);
  EXPECT_EQ(r.text_string(), "DNS lookup for \"nowhere.example\" failed");
  auto lines = trace_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2],
            "do_lookup: DNS lookup for \"nowhere.example\" failed (getaddrinfo returned " +
                std::to_string(EAI_NONAME) + ")");
  EXPECT_EQ(lines.back(),
            "lookup request for nowhere.example (id 9, hints no) returned 0 addresses");
}

TEST_F(LookupTest, NamedNotRunningAnswersWithoutResolving) {
  comp->named().set_running_for_tests(false);
  send(request_payload("two.example", 3));
  auto got = replies();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header.result, -1);
  EXPECT_EQ(got[0].header.count, 0);
  EXPECT_EQ(got[0].header.id, 3);
  EXPECT_EQ(sys.resolver_calls, 0);
  EXPECT_EQ(app_logs(), 0u);
}

TEST_F(LookupTest, SendFailureIsTraced) {
  platform.bus->refuse_sends = true;
  send(request_payload("two.example", 3));
  EXPECT_EQ(trace_lines().back(), "process_lookup: Error sending response");
}

// Given requests during a read, expect no reply until the read completes,
// then all of them right after the acknowledgement, oldest first.
TEST_F(LookupTest, RequestsDuringAReadWaitForIt) {
  open_gate();
  platform.deliver(kiv_class::kConfigRead, 96);
  pump();
  for (int id : {11, 12, 13}) send(request_payload("two.example", id));
  EXPECT_TRUE(replies().empty());
  EXPECT_EQ(comp->lookups().held(), 3u);

  std::vector<std::string> values = sample_config();
  values[2] = "False";  // named stays down: the held requests get the empty reply
  for (unsigned int id = 0; id < 16; ++id) platform.deliver_value(id, values[id]);
  pump();
  auto got = replies();
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i].header.id, 11 + i);
  EXPECT_EQ(comp->lookups().held(), 0u);
  size_t ack_at = 0, first_reply_at = 0;
  for (size_t i = 0; i < platform.bus->sent.size(); ++i) {
    const Kiv_Frame& f = platform.bus->sent[i];
    if (f.msg_class == kiv_class::kPlatform && f.msg_code == kiv_code::kConfReadAck) ack_at = i;
    if (f.msg_class == kiv_class::kLookup && first_reply_at == 0) first_reply_at = i;
  }
  EXPECT_LT(ack_at, first_reply_at);
  auto lines = trace_lines();
  auto ack_line = std::find(lines.begin(), lines.end(), "sent conf_read_ack");
  ASSERT_NE(ack_line, lines.end());
  EXPECT_EQ(*(ack_line + 1),
            "lookup request for two.example (id 11, hints no) returned 0 addresses");
}

// Given requests too short to hold a whole record, or a name without its
// end, expect nothing read past the payload and a refusal at once, carrying
// the id whenever the payload holds it whole.
TEST_F(LookupTest, ShortAndUnterminatedRequests) {
  std::vector<uint8_t> whole = request_payload("two.example", 21);
  std::vector<uint8_t> unterminated = whole;
  std::memset(unterminated.data(), 'a', 256);
  struct Case {
    const char* what;
    std::vector<uint8_t> payload;
    int32_t id;
  };
  const Case cases[] = {
      {"empty", {}, 0},
      {"one byte", {'a'}, 0},
      {"without the id", std::vector<uint8_t>(whole.begin(), whole.begin() + 272), 0},
      {"id cut", std::vector<uint8_t>(whole.begin(), whole.begin() + 275), 0},
      {"name without its end", unterminated, 21},
  };
  for (const Case& c : cases) {
    platform.clear_sent();
    sys.resolver_calls = 0;
    send(c.payload);
    auto got = replies();
    EXPECT_EQ(sys.resolver_calls, 0) << c.what;
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(got[0].header.id, c.id) << c.what;
    EXPECT_EQ(got[0].header.result, EAI_FAIL) << c.what;
    EXPECT_EQ(got[0].header.count, 0) << c.what;
    EXPECT_EQ(got[0].size, 12u) << c.what;
  }
  // A longer payload than the record is read as the record.
  std::vector<uint8_t> longer = whole;
  longer.resize(400, 0xee);
  platform.clear_sent();
  send(longer);
  ASSERT_EQ(replies().size(), 1u);
  EXPECT_EQ(replies()[0].header.count, 2);
}

// Given more requests during a read than may be held (from requesters each
// within its share), expect those beyond the bound answered at once with
// EAI_AGAIN (and traced), and every held one answered in arrival order once
// the read completes.
TEST_F(LookupTest, HeldRequestsAreBounded) {
  const int held = static_cast<int>(lookup_service::kMaxHeld);
  const int share = static_cast<int>(lookup_service::kShare);
  begin_read();
  for (int id = 0; id < held + 3; ++id)
    platform.deliver(kiv_class::kLookup, 1, request_payload("two.example", id),
                     requester(static_cast<uint32_t>(id / share)));
  pump();
  EXPECT_EQ(comp->lookups().held(), lookup_service::kMaxHeld);
  auto refused = replies();
  ASSERT_EQ(refused.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(refused[i].header.id, held + i);
    EXPECT_EQ(refused[i].header.result, EAI_AGAIN);
    EXPECT_EQ(refused[i].header.count, 0);
  }
  EXPECT_EQ(trace_lines().back(), "lookup request for two.example (id " + std::to_string(held + 2) +
                                      ", hints no) returned 0 addresses");
  EXPECT_EQ(trace_lines().end()[-2],
            "lookup_recv_msg: too many lookups held during the read, "
            "two.example (id " +
                std::to_string(held + 2) + ") refused");
  platform.clear_sent();
  complete_read();
  auto got = replies();
  ASSERT_EQ(got.size(), lookup_service::kMaxHeld);
  for (int i = 0; i < held; ++i) ASSERT_EQ(got[i].header.id, i);
  for (int i = 0; i < held; ++i) ASSERT_EQ(got[i].header.count, 2);
  EXPECT_EQ(comp->lookups().held(), 0u);
  EXPECT_EQ(comp->lookups().outstanding(), 0u);
}

// Given a rogue component sending every class with payloads of every
// awkward size and random contents, expect no crash and a reply to each
// lookup request.
TEST_F(LookupTest, RogueComponentTraffic) {
  open_gate();
  read_config(sample_config());
  platform.clear_sent();
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  const size_t sizes[] = {0, 1, 275, 277, 65536, 12, 143, 145};
  int lookups = 0;
  for (int i = 0; i < 20000; ++i) {
    int16_t msg_class = static_cast<int16_t>(i % 120);
    std::vector<uint8_t> payload(sizes[next() % 8]);
    for (uint8_t& b : payload) b = static_cast<uint8_t>(next());
    if (msg_class == kiv_class::kLookup) ++lookups;
    platform.deliver(msg_class, static_cast<int16_t>(next()), std::move(payload), kRequester);
    if (i % 500 == 0) pump();
  }
  pump();
  EXPECT_EQ(replies().size(), static_cast<size_t>(lookups));
}

namespace {

// The replies by request id, and the trace lines of the lookups, sorted: what
// must not depend on when or in which order resolutions end.
struct Outcome {
  std::map<int32_t, std::vector<uint8_t>> payloads;
  std::vector<std::string> lines;
  size_t app_logs;
};

}  // namespace

// Given requests of every kind (addresses, a failure, explicit hints, an
// identical pair sharing a resolution), expect the same reply bytes, trace
// lines and log entries whether each resolution ends at once or all end
// later in any order.
TEST_F(LookupTest, ResultsInAnyOrderGiveTheSameReplies) {
  sys.resolver = [](const char* node, const struct addrinfo* hints, struct addrinfo** out) {
    std::string name = node;
    if (name == "nowhere.example") return EAI_NONAME;
    if (name == "again.example") return EAI_AGAIN;
    *out = fake_addrinfo_list(name == "one.example"
                                  ? std::vector<std::string>{"192.0.2.1"}
                                  : std::vector<std::string>{"192.0.2.7", "2001:db8::7"},
                              hints->ai_socktype, hints->ai_protocol);
    return 0;
  };
  const std::vector<std::vector<uint8_t>> requests = {
      request_payload("two.example", 1),
      request_payload("nowhere.example", 2),
      request_payload("one.example", 3, true, AF_INET, 1, 6),
      request_payload("again.example", 4),
      request_payload("two.example", 5),  // shares the resolution of id 1
      request_payload("one.example", 6),
  };
  auto run = [&](const std::vector<size_t>& order) {
    platform.clear_sent();
    comp->lookups().failure_log().end_window();  // each run logs as if alone
    size_t first_line = trace_lines().size();
    resolver.started.clear();
    resolver.by_hand = !order.empty();
    // Each from a requester of its own: only the resolutions' order differs.
    for (size_t i = 0; i < requests.size(); ++i)
      send(requests[i], requester(static_cast<uint32_t>(i)));
    if (!order.empty()) {
      EXPECT_TRUE(replies().empty());
      EXPECT_EQ(resolver.open(), order.size());
      for (size_t i : order) resolver.end_through_os(i);
    }
    Outcome o;
    for (const Kiv_Frame& f : platform.bus->sent) {
      if (f.msg_class != kiv_class::kLookup) continue;
      int32_t id;
      std::memcpy(&id, f.payload.data(), sizeof(id));
      EXPECT_EQ(o.payloads.count(id), 0u) << "a second reply to " << id;
      o.payloads[id] = f.payload;
    }
    auto lines = trace_lines();
    o.lines.assign(lines.begin() + static_cast<long>(first_line), lines.end());
    std::sort(o.lines.begin(), o.lines.end());
    o.app_logs = app_logs();
    EXPECT_EQ(comp->lookups().outstanding(), 0u);
    return o;
  };
  const Outcome at_once = run({});
  ASSERT_EQ(at_once.payloads.size(), requests.size());
  const std::vector<std::vector<size_t>> orders = {{4, 3, 2, 1, 0}, {2, 0, 4, 1, 3}};
  for (const auto& order : orders) {
    const Outcome later = run(order);
    EXPECT_EQ(later.payloads, at_once.payloads);
    EXPECT_EQ(later.lines, at_once.lines);
    EXPECT_EQ(later.app_logs, at_once.app_logs);
  }
}

// Given the bound of requests waiting for an answer reached (by requesters
// each within its share), expect the next one answered at once with
// EAI_AGAIN and traced, and room again once a reply has left.
TEST_F(LookupTest, RequestBeyondTheBoundIsRefusedAtOnce) {
  resolver.by_hand = true;
  const int bound = static_cast<int>(lookup_service::kMaxOutstanding);
  const int share = static_cast<int>(lookup_service::kShare);
  for (int id = 0; id < bound; ++id)
    send(request_payload("n" + std::to_string(id), id),
         requester(static_cast<uint32_t>(id / share)));
  EXPECT_TRUE(replies().empty());
  EXPECT_EQ(resolver.started.size(), lookup_service::kMaxResolving);
  const Kiv_Address late = requester(static_cast<uint32_t>(bound / share));
  send(request_payload("n0", bound), late);  // even one that would share a resolution
  auto got = replies();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header.id, bound);
  EXPECT_EQ(got[0].header.result, EAI_AGAIN);
  EXPECT_EQ(got[0].size, 12u);
  EXPECT_EQ(trace_lines().end()[-2],
            "lookup_recv_msg: too many lookups waiting for an answer, n0 (id " +
                std::to_string(bound) + ") refused");

  resolver.end(0, EAI_NONAME, nullptr);  // the oldest of its requester: its reply leaves
  platform.clear_sent();
  send(request_payload("later.example", bound + 1), late);
  EXPECT_TRUE(replies().empty());
  EXPECT_EQ(comp->lookups().outstanding(), lookup_service::kMaxOutstanding);
}

// Given a resolver with no room (no thread can be made), expect the request
// answered at once with EAI_AGAIN and traced.
TEST_F(LookupTest, ResolverWithoutRoomRefusesAtOnce) {
  resolver.by_hand = true;
  resolver.full = true;
  send(request_payload("full.example", 3));
  auto got = replies();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header.id, 3);
  EXPECT_EQ(got[0].header.result, EAI_AGAIN);
  EXPECT_EQ(got[0].header.count, 0);
  EXPECT_EQ(trace_lines().end()[-2],
            "lookup_recv_msg: too many lookups being resolved, full.example (id 3) refused");
  EXPECT_EQ(comp->lookups().outstanding(), 0u);
}

// Given a resolver that answers with more addresses than one message holds,
// expect the reply to carry as many as fit, the count to match, and a trace
// that it was cut; at exactly the limit nothing is cut.
TEST_F(LookupTest, OversizedReplyIsCutToFit) {
  struct Case {
    size_t addresses;
    size_t sent;
    bool cut;
  };
  const Case cases[] = {{kMaxReplyAddresses, kMaxReplyAddresses, false},
                        {kMaxReplyAddresses + 1, kMaxReplyAddresses, true},
                        {2000, kMaxReplyAddresses, true}};
  for (const Case& c : cases) {
    sys.resolver = [&c](const char*, const struct addrinfo*, struct addrinfo** out) {
      std::vector<std::string> many;
      for (size_t i = 0; i < c.addresses; ++i)
        many.push_back("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
      *out = fake_addrinfo_list(many);
      return 0;
    };
    platform.clear_sent();
    send(request_payload("many.example", 31));
    auto got = replies();
    ASSERT_EQ(got.size(), 1u) << c.addresses;
    EXPECT_LE(got[0].size, kKivMaxPayload) << c.addresses;
    EXPECT_EQ(got[0].header.count, static_cast<int32_t>(c.sent)) << c.addresses;
    EXPECT_EQ(got[0].size, lookup_reply_size(c.sent)) << c.addresses;
    sockaddr_in last;
    std::memcpy(&last, got[0].addresses.back().address, sizeof(last));
    EXPECT_EQ(ntohl(last.sin_addr.s_addr) & 0xff, (c.sent - 1) % 250 + 1) << c.addresses;
    auto lines = trace_lines();
    std::string cut = "do_lookup: reply for many.example (id 31) cut to " +
                      std::to_string(kMaxReplyAddresses) + " of " + std::to_string(c.addresses) +
                      " addresses";
    EXPECT_EQ(lines.end()[-2] == cut, c.cut) << c.addresses;
  }
}

// Given a resolution still running when named is stopped, expect its
// requester answered with what the resolver returned, not as named not
// running, and a request (from another requester) after the stop answered
// at once with -1.
TEST_F(LookupTest, ResolutionThatEndsAfterNamedStopped) {
  resolver.by_hand = true;
  send(request_payload("two.example", 40));
  comp->named().set_running_for_tests(false);
  send(request_payload("two.example", 41), requester(1));
  EXPECT_EQ(replies().size(), 1u);
  resolver.end_through_os(0);
  auto got = replies();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].header.id, 41);
  EXPECT_EQ(got[0].header.result, -1);
  EXPECT_EQ(got[1].header.id, 40);
  EXPECT_EQ(got[1].header.result, 0);
  EXPECT_EQ(got[1].header.count, 2);
}

// Given requests from one requester whose resolutions end out of order,
// held during a read or not, expect its replies in arrival order, each as
// soon as the older ones have left, and another requester's reply as soon
// as its own resolution ends. Held requests start in arrival order right
// after the acknowledgement.
TEST_F(LookupTest, RepliesLeaveInArrivalOrderPerRequester) {
  resolver.by_hand = true;
  for (bool during_read : {true, false}) {
    SCOPED_TRACE(during_read ? "held during a read" : "not reading");
    platform.clear_sent();
    resolver.started.clear();
    if (during_read) begin_read();
    for (int id : {1, 2, 3}) send(request_payload("h" + std::to_string(id) + ".example", id));
    send(request_payload("other.example", 9), requester(1));
    if (during_read) {
      EXPECT_TRUE(resolver.started.empty());
      complete_read();
      EXPECT_EQ(trace_lines().back(), "sent conf_read_ack");
    }
    ASSERT_EQ(resolver.started.size(), 4u);
    auto started = [this](const std::string& name) {
      for (size_t i = 0; i < resolver.started.size(); ++i)
        if (resolver.started[i].name == name) return i;
      ADD_FAILURE() << name << " never started";
      return resolver.started.size();
    };
    EXPECT_LT(started("h1.example"), started("h2.example"));
    EXPECT_LT(started("h2.example"), started("h3.example"));
    auto ids = [this] {
      std::vector<int32_t> out;
      for (const Reply& r : replies()) out.push_back(r.header.id);
      return out;
    };
    EXPECT_TRUE(ids().empty());
    resolver.end(started("other.example"), EAI_NONAME, nullptr);
    EXPECT_EQ(ids(), std::vector<int32_t>({9}));
    resolver.end(started("h3.example"), EAI_NONAME, nullptr);  // waits for ids 1 and 2
    EXPECT_EQ(ids(), std::vector<int32_t>({9}));
    resolver.end(started("h1.example"), EAI_NONAME, nullptr);
    EXPECT_EQ(ids(), std::vector<int32_t>({9, 1}));
    resolver.end(started("h2.example"), EAI_NONAME, nullptr);
    EXPECT_EQ(ids(), std::vector<int32_t>({9, 1, 2, 3}));
    EXPECT_EQ(comp->lookups().outstanding(), 0u);
  }
}

// Given one requester with more slow names than its share, expect its share
// taken (kResolvingPerRequester of them resolving), the rest answered at
// once with EAI_AGAIN and no addresses under one trace line; another
// requester's name resolved and answered at once meanwhile; and once the
// first one's oldest reply has left, a line with the count refused and
// room for its next request.
TEST_F(LookupTest, ASlowRequesterKeepsToItsShare) {
  resolver.by_hand = true;
  const int share = static_cast<int>(lookup_service::kShare);
  const int beyond = 10;
  const Kiv_Address flooder = requester(1);
  const size_t first_line = trace_lines().size();
  for (int id = 0; id < share + beyond; ++id)
    send(request_payload("slow" + std::to_string(id) + ".example", id), flooder);
  auto got = replies();
  ASSERT_EQ(got.size(), static_cast<size_t>(beyond));
  for (int i = 0; i < beyond; ++i) {
    EXPECT_EQ(got[i].to, flooder);
    EXPECT_EQ(got[i].header.id, share + i);
    EXPECT_EQ(got[i].header.result, EAI_AGAIN);
    EXPECT_EQ(got[i].size, 12u);
  }
  EXPECT_EQ(resolver.started.size(), lookup_service::kResolvingPerRequester);
  auto lines = trace_lines();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(first_line), lines.end()),
            std::vector<std::string>({"lookup_recv_msg: 1.101.0 has 64 lookups unanswered, "
                                      "slow64.example (id 64) refused"}));

  platform.clear_sent();
  send(request_payload("two.example", 500));
  ASSERT_EQ(resolver.started.size(), lookup_service::kResolvingPerRequester + 1);
  resolver.end_through_os(lookup_service::kResolvingPerRequester);
  got = replies();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header.id, 500);
  EXPECT_EQ(got[0].header.count, 2);

  platform.clear_sent();
  resolver.end(0, EAI_AGAIN, nullptr);
  got = replies();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header.id, 0);
  EXPECT_EQ(trace_lines().back(), "lookup_recv_msg: 1.101.0 under its share again, " +
                                      std::to_string(beyond - 1) + " more lookups refused");
  platform.clear_sent();
  send(request_payload("next.example", 1000), flooder);
  EXPECT_TRUE(replies().empty());
}

// Given every resolver thread taken by requesters at their limit and one
// more requester waiting, expect each thread that comes free to go to the
// requesters in turn, the waiting one first, not back to the one whose
// resolution ended.
TEST_F(LookupTest, FreedThreadsGoToRequestersInTurn) {
  resolver.by_hand = true;
  const uint32_t busy = lookup_service::kMaxResolving / lookup_service::kResolvingPerRequester;
  for (uint32_t r = 0; r <= busy; ++r) {
    for (int i = 0; i < 6; ++i) {
      send(request_payload(std::to_string(r) + ".r" + std::to_string(i),
                           static_cast<int>(r) * 10 + i),
           requester(r));
    }
  }
  auto owner = [this](size_t index) { return std::stoi(resolver.started.at(index).name); };
  ASSERT_EQ(resolver.started.size(), lookup_service::kMaxResolving);
  for (size_t i = 0; i < lookup_service::kMaxResolving; ++i)
    EXPECT_EQ(owner(i), static_cast<int>(i / lookup_service::kResolvingPerRequester)) << i;
  std::vector<int> next;
  for (uint32_t r = 0; r < busy; ++r) {
    resolver.end(r * lookup_service::kResolvingPerRequester, EAI_NONAME, nullptr);
    ASSERT_EQ(resolver.started.size(), lookup_service::kMaxResolving + r + 1);
    next.push_back(owner(resolver.started.size() - 1));
  }
  EXPECT_EQ(next, std::vector<int>({4, 0, 1, 2}));
}

// Given N failed lookups within a minute, expect at most a few of them in the
// application log and one summary record for the rest when the window ends,
// and a trace line for every one.
TEST_F(LookupTest, FailedLookupsLogAFewAMinuteThenASummary) {
  auto log_texts = [this] {
    std::vector<std::string> out;
    for (const Kiv_Frame& f : platform.sent(kiv_code::kAppLog)) {
      Kiv_PayloadReader r(f.payload);
      EXPECT_EQ(r.u32(), 4u);
      EXPECT_EQ(r.u32(), 0x84000097u);
      for (int i = 0; i < 4; ++i) r.i32();
      r.u32();
      out.push_back(r.text_string());
    }
    return out;
  };
  auto failure = [](int i) {
    return "DNS lookup for \"x" + std::to_string(i) + ".example\" failed";
  };
  struct Case {
    int failures;
    int logged;
    const char* summary;
  };
  const Case cases[] = {
      {1, 1, nullptr},
      {5, 5, nullptr},
      {6, 5, "DNS lookups failed: 1 more within 60 s, not logged one by one"},
      {300, 5, "DNS lookups failed: 295 more within 60 s, not logged one by one"},
  };
  app_log_limit& limit = comp->lookups().failure_log();
  for (const Case& c : cases) {
    platform.clear_sent();
    size_t first_line = trace_lines().size();
    for (int i = 0; i < c.failures; ++i)
      send(request_payload("x" + std::to_string(i) + ".example", i));
    std::vector<std::string> want;
    for (int i = 0; i < c.logged; ++i) want.push_back(failure(i));
    EXPECT_EQ(log_texts(), want) << c.failures;
    EXPECT_EQ(limit.summary_due(), c.summary != nullptr) << c.failures;
    limit.end_window();  // what its timer does at the end of the window
    if (c.summary != nullptr) want.push_back(c.summary);
    EXPECT_EQ(log_texts(), want) << c.failures;
    auto lines = trace_lines();
    EXPECT_EQ(std::count_if(
                  lines.begin() + static_cast<long>(first_line), lines.end(),
                  [](const std::string& l) { return l.find("do_lookup: DNS lookup for") == 0; }),
              c.failures);
  }
  // Past the window's end with its timer yet to run: the summary, then the
  // new failure's own record.
  platform.clear_sent();
  for (int i = 0; i < 7; ++i) send(request_payload("x" + std::to_string(i) + ".example", i));
  sys.now.tv_sec += app_log_limit::kWindowSeconds;
  send(request_payload("x7.example", 7));
  std::vector<std::string> want;
  for (int i = 0; i < 5; ++i) want.push_back(failure(i));
  want.push_back("DNS lookups failed: 2 more within 60 s, not logged one by one");
  want.push_back(failure(7));
  EXPECT_EQ(log_texts(), want);
  EXPECT_FALSE(limit.summary_due());
}
