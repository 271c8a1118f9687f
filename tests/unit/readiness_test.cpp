// The readiness gate and the monitor's lifecycle requests.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/component_fixture.h"
#include "vaskel/core/process_state.h"

namespace {

// Each test starts with a freshly made component and an empty record of sent messages, so counts
// see only what the test itself causes.
class ReadinessTest : public ComponentTest {
 protected:
  void SetUp() override {
    ComponentTest::SetUp();
    make_component();
    platform.clear_sent();
  }
  // Counts the ready_for_conf messages the component has sent.
  size_t ready_for_conf_count() const { return platform.sent(kiv_code::kReadyForConf).size(); }
  // Keeps the trace lines that begin with "check_ready_for_config:"; rfind with position 0 is a
  // prefix test.
  std::vector<std::string> gate_lines() const {
    std::vector<std::string> out;
    for (const std::string& line : trace_lines()) {
      if (line.rfind("check_ready_for_config:", 0) == 0) out.push_back(line);
    }
    return out;
  }
  // Expects exactly one sent frame with the given code and returns the first i32 of its payload.
  // With no frame it returns -999, so the comparison fails instead of reading an empty payload.
  int32_t ack_result(int16_t code) const {
    auto frames = platform.sent(code);
    EXPECT_EQ(frames.size(), 1u);
    if (frames.empty()) return -999;
    Kiv_PayloadReader r(frames.back().payload);
    return r.i32();
  }
};

}  // namespace

// Given the three conditions in every order, expect the waiting texts of each
// step and exactly one ready_for_conf, sent when the last is met; the service
// manager told what is still awaited at each step and READY=1 once, with the
// one system-log line of a healthy start.
TEST_F(ReadinessTest, EveryOrderOpensTheGateOnce) {
  // Indexed by bit: 0 the store, 1 the events, 2 the monitor, matching the initial waiting text.
  const char* const kNames[] = {"the store", "the events", "the monitor"};
  std::vector<unsigned int> order = {0, 1, 2};
  // Starting from the sorted order, next_permutation visits all six orders before it returns
  // false.
  do {
    // Each order rebuilds the component and clears notifications, notices and the trace, so
    // nothing carries over from the previous order.
    comp.reset();
    platform.install();
    sys.notifications.clear();
    sys.notices.clear();
    make_component();
    platform.clear_sent();
    TraceLog::reset_for_tests();
    std::vector<std::string> expected;
    // The first two notifications come from making the component, before any bit is cleared.
    std::vector<std::string> told = {"STATUS=joining the bus at " + Kiv_Bus::instance().path(),
                                     "STATUS=waiting for the store, the events, the monitor"};
    std::bitset<3> left;
    left.set();
    for (size_t step = 0; step < order.size(); ++step) {
      comp->check_ready_for_config(order[step]);
      left.reset(order[step]);
      expected.push_back("check_ready_for_config: clear bit " + std::to_string(order[step]));
      // bitset::to_string prints the highest bit first: with bits 1 and 2 left, the text is "110".
      if (left.any()) expected.push_back("check_ready_for_config: waiting for " + left.to_string());
      std::string waiting;
      for (unsigned int bit = 0; bit < 3; ++bit) {
        if (left.test(bit)) waiting += (waiting.empty() ? "" : ", ") + std::string(kNames[bit]);
      }
      // The last step sends READY=1 and the final status together in one notification.
      told.push_back(left.any() ? "STATUS=waiting for " + waiting
                                : "READY=1\nSTATUS=ready, waiting for the configuration");
      EXPECT_EQ(ready_for_conf_count(), left.any() ? 0u : 1u);
    }
    EXPECT_EQ(gate_lines(), expected);
    // Clearing a bit that is already clear adds no trace line, no second ready_for_conf and no
    // notification.
    comp->check_ready_for_config(order[0]);  // already clear
    EXPECT_EQ(ready_for_conf_count(), 1u);
    EXPECT_EQ(gate_lines(), expected);
    EXPECT_EQ(sys.notifications, told);
    EXPECT_EQ(sys.notices,
              (std::vector<std::string>{"ready on the bus at " + Kiv_Bus::instance().path() +
                                        ", waiting for the configuration"}));
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(ReadinessTest, WaitingTextsNameTheOutstandingBitsHighestFirst) {
  comp->check_ready_for_config(0);
  comp->check_ready_for_config(2);
  EXPECT_EQ(gate_lines(),
            (std::vector<std::string>{
                "check_ready_for_config: clear bit 0", "check_ready_for_config: waiting for 110",
                "check_ready_for_config: clear bit 2", "check_ready_for_config: waiting for 010"}));
  // Only bits 0 to 2 exist; bitset::reset throws std::out_of_range for position 3.
  EXPECT_THROW(comp->check_ready_for_config(3), std::out_of_range);
}

// Given the platform's own answers on the bus, expect each to clear its bit.
TEST_F(ReadinessTest, PlatformMessagesClearTheirBits) {
  // Neither message clears a bit: all three stay waiting, shown as 7.
  platform.deliver(kiv_class::kReadiness, 50);
  platform.deliver(kiv_class::kNameService, 3, {});
  pump();
  EXPECT_EQ(comp->readiness().waiting().to_ulong(), 7u);

  platform.deliver(kiv_class::kPlatform, kiv_code::kStoreClientReady, {}, kKivStore);
  open_gate();
  EXPECT_TRUE(comp->readiness().waiting().none());
  EXPECT_EQ(ready_for_conf_count(), 1u);
  EXPECT_TRUE(comp->readiness().events_set_up());

  // The producer record and both subscriptions, as the event server got them.
  auto producer = platform.sent(kiv_code::kProducerAdd);
  ASSERT_EQ(producer.size(), 1u);
  EXPECT_EQ(producer[0].to, kKivEventServer);
  // Compares the producer payload after its first four bytes.
  EXPECT_EQ(std::vector<uint8_t>(producer[0].payload.begin() + 4, producer[0].payload.end()),
            (std::vector<uint8_t>{90, 0, 1, 0}));
  auto subscriptions = platform.sent(kiv_code::kSubscribe);
  ASSERT_EQ(subscriptions.size(), 2u);
  // Byte 5 of the two subscriptions is 2 and then 4: the event numbers the checkpoint and shutdown
  // cases use below.
  EXPECT_EQ(subscriptions[0].payload[4], 2);
  EXPECT_EQ(subscriptions[0].payload[5], 2);
  EXPECT_EQ(subscriptions[1].payload[5], 4);

  // A second answer from the name service sets up nothing more.
  platform.clear_sent();
  // The repeated answer from the name service must send nothing more.
  open_gate();
  EXPECT_TRUE(platform.bus->sent.empty());
}

TEST_F(ReadinessTest, RefusedEventSetUpEndsWithStatus2) {
  for (int16_t refused : {kiv_code::kProducerAdd, kiv_code::kSubscribe}) {
    platform.refuse = {refused};
    // Each pass refuses one kind of request; echo_requests makes the requests show in the output
    // the death test matches.
    platform.echo_requests = true;
    const char* line = refused == kiv_code::kProducerAdd
                           ? "dru_recv_msg: couldn't add producer for events\n"
                           : "dru_recv_msg: couldn't subscribe for events\n";
    // The second subscription is never tried after the first fails.
    const char* requests = refused == kiv_code::kProducerAdd
                               ? "^request 20\nvaskel: the event service refused the daemon "
                                 "as a producer\n$"
                               : "^request 20\nrequest 22\nvaskel: the event service refused "
                                 "a subscription of the daemon\n$";
    // open_gate runs in a child process, which must exit with status 2. Its error output must
    // match the anchored pattern: one request when the producer is refused, two when the first
    // subscription is.
    EXPECT_EXIT(open_gate(), ::testing::ExitedWithCode(2), requests);
    EXPECT_NE(trace().find(line), std::string::npos);
  }
}

// Given checkpoint and shutdown events, expect the acknowledgements and
// named stopped only for a checkpoint proper or a shutdown while it runs.
TEST_F(ReadinessTest, CheckpointAndShutdown) {
  struct Case {
    const char* what;
    uint8_t number;
    std::vector<uint8_t> data;
    bool named_running;
    int16_t ack;
    int32_t result;
    bool kills;
    const char* line;
  };
  // Only exactly four zero bytes make a checkpoint proper. A first byte of 1, no data or two bytes
  // are treated as a size request: result 0 and nothing killed.
  const std::vector<uint8_t> proper = {0, 0, 0, 0};
  const Case cases[] = {
      {"proper, running", 2, proper, true, kiv_code::kCheckpointAck, 9, true,
       "event_recv_msg: got TEVO_CHECKPOINT"},
      {"proper, stopped", 2, proper, false, kiv_code::kCheckpointAck, 0, false,
       "event_recv_msg: got TEVO_CHECKPOINT"},
      {"size request",
       2,
       {1, 0, 0, 0},
       true,
       kiv_code::kCheckpointAck,
       0,
       false,
       "event_recv_msg: got TEVO_CHECKPOINT size request"},
      {"no data",
       2,
       {},
       true,
       kiv_code::kCheckpointAck,
       0,
       false,
       "event_recv_msg: got TEVO_CHECKPOINT size request"},
      {"short data",
       2,
       {0, 0},
       true,
       kiv_code::kCheckpointAck,
       0,
       false,
       "event_recv_msg: got TEVO_CHECKPOINT size request"},
      {"shutdown, running",
       4,
       {},
       true,
       kiv_code::kShutdownAck,
       9,
       true,
       "event_recv_msg: got TEVO_EVENT_CATEGORY"},
      {"shutdown, stopped",
       4,
       {},
       false,
       kiv_code::kShutdownAck,
       0,
       false,
       "event_recv_msg: got TEVO_EVENT_CATEGORY"},
  };
  // The killall result is what the acknowledgement carries when named is stopped, hence the result
  // 9 in the killing cases.
  sys.command_results["/usr/bin/killall"] = 9;
  for (const Case& c : cases) {
    platform.clear_sent();
    sys.commands.clear();
    TraceLog::reset_for_tests();
    comp->named().set_running_for_tests(c.named_running);
    // All of these cases are category 2 events; the number picks checkpoint (2) or shutdown (4).
    platform.deliver_event(2, c.number, c.data);
    pump();
    EXPECT_EQ(ack_result(c.ack), c.result) << c.what;
    EXPECT_EQ(sys.commands.size(), c.kills ? 1u : 0u) << c.what;
    EXPECT_EQ(comp->named().running(), c.named_running) << c.what;
    auto lines = trace_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.what;
  }
}

TEST_F(ReadinessTest, OtherEventsAndCategories) {
  // An event of another category leaves no trace line at all.
  platform.deliver_event(7, 2, {0, 0, 0, 0});
  pump();
  EXPECT_EQ(trace(), "");
  // An unknown number in category 2 is traced but sends nothing on the bus.
  platform.deliver_event(2, 9, {});
  pump();
  EXPECT_EQ(trace_lines(), (std::vector<std::string>{"event_recv_msg: got TEVO_EVENT_CATEGORY",
                                                     "event_recv_msg: got event 9"}));
  EXPECT_TRUE(platform.bus->sent.empty());
}
