// Every configuration text is owned once and released once, whatever order
// the store's replies and the monitor's read requests come in. Run under
// AddressSanitizer and LeakSanitizer, a text used after release or never
// released fails the run; the walks below touch every slot to make sure.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "support/component_fixture.h"

namespace {

class ConfigOwnershipTest : public ComponentTest {
 protected:
  void SetUp() override {
    ComponentTest::SetUp();
    make_component();
    open_gate();
  }
  void read_request() { platform.deliver(kiv_class::kConfigRead, 96); }
  void value(unsigned int id, const std::string& text) { platform.deliver_value(id, text); }
  void all_values(const std::vector<std::string>& values) {
    for (unsigned int id = 0; id < values.size(); ++id) value(id, values[id]);
  }
  // Reads every text of both snapshots; a text shared between them must be
  // shared slot for slot, never across slots.
  void touch_everything() {
    std::set<const char*> seen;
    size_t total = 0;
    for (int i = 0; i < kAttrCount; ++i) {
      const char* cur = comp->config().current().values[i];
      const char* prev = comp->config().previous().values[i];
      for (const char* p : {cur, prev}) {
        if (p == nullptr) continue;
        total += std::strlen(p);
      }
      for (const char* p : {cur, prev == cur ? nullptr : prev}) {
        if (p != nullptr) {
          EXPECT_TRUE(seen.insert(p).second) << "slot " << i << " shares a text with another slot";
        }
      }
    }
    EXPECT_GE(total, 0u);
  }
  size_t acks() const { return platform.sent(kiv_code::kConfReadAck).size(); }
};

}  // namespace

// Given a read request in the middle of a read, expect the texts not yet
// replaced to survive into the new read, and the read to complete normally.
TEST_F(ConfigOwnershipTest, ReadRequestDuringARead) {
  read_request();
  all_values(sample_config());
  pump();
  read_request();
  for (unsigned int id = 0; id < 8; ++id) value(id, sample_config()[id]);
  read_request();  // before ids 8 to 15 came back
  pump();
  touch_everything();
  read_request();
  read_request();  // twice with nothing in between
  pump();
  touch_everything();
  all_values(sample_config());
  pump();
  touch_everything();
  EXPECT_EQ(acks(), 2u);
  EXPECT_FALSE(comp->config().reading());
}

// Given the same id answered twice within one read, expect the first copy
// released and the second kept.
TEST_F(ConfigOwnershipTest, SameIdTwiceWithinARead) {
  read_request();
  value(3, "3-first.example");
  value(3, "3-second.corp.example");
  value(6, "1-192.0.2.9");
  value(6, "1-192.0.2.10");
  all_values(sample_config());
  value(3, "3-third");
  pump();
  touch_everything();
  EXPECT_STREQ(comp->config().current().values[3], "3-third");
  read_request();
  value(3, "3-again");
  value(3, "3-and-again");
  pump();
  touch_everything();
}

// Given a reply for the last id when no read is in progress, expect an
// activation and an acknowledgement, and nothing released twice.
TEST_F(ConfigOwnershipTest, LastIdOutsideARead) {
  read_request();
  all_values(sample_config());
  pump();
  value(15, "3-late.example");
  value(3, "3-sw9.other.example");
  value(15, "3-later.example");
  pump();
  touch_everything();
  EXPECT_EQ(acks(), 3u);
  read_request();
  all_values(sample_config());
  pump();
  touch_everything();
  EXPECT_EQ(acks(), 4u);
}

// Given the store answering only the last id of the first read, expect no
// null slot to reach activation (the read is not applied, its one text
// released) and the next full read to compare cleanly.
TEST_F(ConfigOwnershipTest, NeverAnsweredSlotsNeverReachActivation) {
  read_request();
  value(15, "0-");
  pump();
  EXPECT_FALSE(comp->config().configured_once());
  for (char* v : comp->config().current().values) EXPECT_EQ(v, nullptr);
  read_request();
  all_values(sample_config());
  pump();
  touch_everything();
}
