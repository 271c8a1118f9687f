/*
 * Checks the lookup record codec behind kivctl. A query encodes into a fixed 276-byte request with
 * the name first and its integer fields after it. A reply is built here by copying a LookupReply
 * head and LookupAddress structs byte for byte, then rendered into a summary line plus one numeric
 * line per address, or refused with an error message.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include "kivbus/lookup_records.h"
#include "sim/lib/ctl.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Strings = std::vector<std::string>;

// Given a query, expect the request record's fields at their offsets.
TEST(KivctlLookup, EncodesTheRequest) {
  LookupQuery q;
  q.name = "ns1.example.com";
  q.family = AF_INET6;
  q.socktype = 2;
  q.protocol = 17;
  q.id = -7;
  q.use_hints = true;
  Bytes b = encode_lookup_request(q);
  // The name field fills the first 256 bytes, then come socktype, protocol and family as int32 and
  // use_hints as one byte. The id sits at 272, ending at 276; this order differs from the order
  // the fields are set in.
  ASSERT_EQ(276u, b.size());
  EXPECT_STREQ("ns1.example.com", reinterpret_cast<const char*>(b.data()));
  auto i32_at = [&](size_t off) {
    int32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
  };
  EXPECT_EQ(2, i32_at(256));
  EXPECT_EQ(17, i32_at(260));
  EXPECT_EQ(AF_INET6, i32_at(264));
  EXPECT_EQ(1, b[268]);
  EXPECT_EQ(-7, i32_at(272));
}

// Raw struct bytes in host order, as the renderer expects; the body length is always count times
// sizeof(LookupAddress).
Bytes reply(int32_t result, const std::vector<LookupAddress>& addresses) {
  LookupReply head{5, result, static_cast<int32_t>(addresses.size())};
  Bytes b(reinterpret_cast<const uint8_t*>(&head),
          reinterpret_cast<const uint8_t*>(&head) + sizeof head);
  for (const LookupAddress& a : addresses) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&a);
    b.insert(b.end(), p, p + sizeof a);
  }
  return b;
}

// An unknown family leaves the address zeroed, and the renderer shows it as "-" (see family 99).
LookupAddress address(int family, const char* text) {
  LookupAddress a{};
  a.family = family;
  a.socktype = 1;
  a.protocol = 6;
  if (family == AF_INET) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, text, &sin.sin_addr);
    std::memcpy(a.address, &sin, sizeof sin);
  } else if (family == AF_INET6) {
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &sin6.sin6_addr);
    std::memcpy(a.address, &sin6, sizeof sin6);
  }
  return a;
}

// Given replies, expect the summary line and one numeric line per address,
// or a refusal when the size does not match the count.
TEST(KivctlLookup, RendersTheReply) {
  struct Case {
    Bytes payload;
    Strings lines;  // empty: refused
  };
  // One byte short, so the size no longer equals head plus one address.
  Bytes short_by_one = reply(0, {address(AF_INET, "192.0.2.1")});
  short_by_one.pop_back();
  Bytes negative = reply(0, {});
  negative[8] = 0xff;
  const Case cases[] = {
      {reply(-1, {}), {"result=-1 count=0"}},
      {reply(0,
             {address(AF_INET, "192.0.2.1"), address(AF_INET6, "2001:db8::53"), address(99, "")}),
       {"result=0 count=3", "2 1 6 192.0.2.1", "10 1 6 2001:db8::53", "99 1 6 -"}},
      {short_by_one, {}},
      {negative, {}},
      {Bytes(11), {}},
  };
  for (const Case& c : cases) {
    Strings lines;
    std::string error;
    bool ok = render_lookup_reply(c.payload, &lines, &error);
    // ok must be true exactly when lines are expected; a refusal must also fill error.
    EXPECT_EQ(!c.lines.empty(), ok) << c.payload.size() << " bytes";
    if (ok) {
      EXPECT_EQ(c.lines, lines);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
}

}  // namespace
