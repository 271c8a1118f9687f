// The probe's query and what counts as named's answer to it.
#include <gtest/gtest.h>

#include <vector>

#include "vaskel/platform/system.h"

namespace {

// Given the query for each family, expect "localhost." with the id, no
// recursion (a failed recursive query would be cached as SERVFAIL) and the
// family's type.
TEST(NamedProbeTest, QueryAsksForLocalhost) {
  for (bool ipv6 : {false, true}) {
    std::vector<unsigned char> q = probe_query(0x1234, ipv6);
    std::vector<unsigned char> want = {
        0x12, 0x34, 0,   0,   0,
        1,    0,    0,   0,   0,
        0,    0,    9,   'l', 'o',
        'c',  'a',  'l', 'h', 'o',
        's',  't',  0,   0,   static_cast<unsigned char>(ipv6 ? 28 : 1),
        0,    1};
    EXPECT_EQ(q, want) << "ipv6 " << ipv6;
  }
}

// Given replies that differ from a good answer in one field, expect only
// the good one taken as serving.
TEST(NamedProbeTest, OnlyAGoodAnswerCounts) {
  const std::vector<unsigned char> good = {0x12, 0x34, 0x84, 0x00, 0, 1, 0, 1, 0, 0, 0, 0};
  struct Case {
    const char* what;
    size_t at;
    unsigned char value;
    bool answered;
  } cases[] = {
      {"good", 0, 0x12, true},
      {"other id", 1, 0x35, false},
      {"a query, not a response", 2, 0x04, false},
      {"SERVFAIL (zone not loaded yet)", 3, 0x02, false},
      {"REFUSED", 3, 0x05, false},
      {"no answer record", 7, 0, false},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> reply = good;
    reply[c.at] = c.value;
    EXPECT_EQ(probe_answered(reply.data(), reply.size(), 0x1234), c.answered) << c.what;
  }
  EXPECT_FALSE(probe_answered(good.data(), 11, 0x1234)) << "shorter than a header";
  // A response that is not an answer still tells that named runs.
  std::vector<unsigned char> servfail = good;
  servfail[3] = 0x02;
  EXPECT_TRUE(probe_response(servfail.data(), servfail.size(), 0x1234));
  EXPECT_FALSE(probe_response(servfail.data(), servfail.size(), 0x1235)) << "other id";
}

}  // namespace
