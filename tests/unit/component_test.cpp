// The component object: its construction against the platform, its names
// and its dispatch of bus messages.
#include <gtest/gtest.h>

#include <cstring>

#include "support/component_fixture.h"
#include "vaskel/config/attr_table.h"
#include "vaskel/platform/log_event.h"
#include "vaskel/resolver/resolv_timer.h"
#include "vaskel/trace/trace_log.h"

using ComponentObjectTest = ComponentTest;

// Given a platform that accepts everything, expect construction to take
// its steps in order and leave the component waiting for all three conditions.
TEST_F(ComponentObjectTest, ConstructionJoinsTheBusAndStartsItsTimer) {
  make_component();
  std::vector<int16_t> codes;
  for (const Kiv_Frame& f : platform.bus->sent) codes.push_back(f.msg_code);
  EXPECT_EQ(codes, (std::vector<int16_t>{kiv_code::kInsert, kiv_code::kRegister,
                                         kiv_code::kStoreInit, kiv_code::kLookupServer}));
  EXPECT_EQ(Kiv_Bus::instance().address(), platform.component_address);
  EXPECT_EQ(comp->readiness().waiting().to_ulong(), 7u);
  EXPECT_TRUE(comp->config().reading());
  EXPECT_FALSE(comp->config().configured_once());
  for (unsigned int id = 0; id < kAttrCount; ++id) {
    EXPECT_EQ(comp->config().attr_table()[id].id, id);
    EXPECT_STREQ(comp->config().attr_table()[id].key, kAttrKeys[id]);
  }
  EXPECT_FALSE(comp->recheck_timer().armed()) << "idle, nothing may wake the daemon";
  ASSERT_NE(Log_Event::instance_m, nullptr);
  EXPECT_TRUE(Log_Event::instance_m->is_open());
  for (char* value : comp->config().current().values) EXPECT_EQ(value, nullptr);
}

// Given a refused step, expect the process to end with its status, one line
// on standard error for the person who started it, and the steps after it
// not taken.
TEST_F(ComponentObjectTest, BringUpFailuresEndTheProcess) {
  platform.echo_requests = true;
  platform.refuse = {kiv_code::kInsert};
  EXPECT_EXIT(make_component(), ::testing::ExitedWithCode(1),
              "^request 1\nvaskel: cannot join the bus at [^\n]+\n$");
  EXPECT_NE(trace().find("Failed to insert component on bus!\n"), std::string::npos);

  TraceLog::reset_for_tests();
  sys.remove("/tmp/vaskel.out");
  platform.refuse = {kiv_code::kStoreInit};
  EXPECT_EXIT(make_component(), ::testing::ExitedWithCode(3),
              "^request 1\nrequest 10\nrequest 30\n"
              "vaskel: the configuration store refused the daemon's client\n$");
  EXPECT_NE(trace().find("vaskel_comp: unable to init RK client\n"), std::string::npos);
}

// Given a refused registration, expect a trace line and construction to go on.
TEST_F(ComponentObjectTest, RefusedRegistrationIsOnlyTraced) {
  platform.refuse = {kiv_code::kRegister};
  make_component();
  EXPECT_NE(trace().find("dru_register: unable to register with DRU at DRU_CHASSIS_SCOPE\n"),
            std::string::npos);
  EXPECT_EQ(platform.sent(kiv_code::kStoreInit).size(), 1u);
}

TEST_F(ComponentObjectTest, NameAndInstanceBuffers) {
  make_component();
  struct Case {
    int length;
    int result;
    const char* buffer_after;
  };
  const Case cases[] = {
      {6, -1, "########"}, {7, 7, "vas_kel#"}, {8, 7, "vas_kel#"}, {64, 7, "vas_kel#"}};
  for (const Case& c : cases) {
    char buf[65];
    std::memset(buf, '#', sizeof(buf));
    EXPECT_EQ(comp->get_name(buf, c.length), c.result) << c.length;
    EXPECT_EQ(std::string(buf, 8), c.buffer_after) << c.length;
  }
  char buf[8];
  std::memset(buf, '#', sizeof(buf));
  EXPECT_EQ(comp->get_instance(buf, sizeof(buf)), 0);
  EXPECT_EQ(std::string(buf, 8), "########");
  EXPECT_TRUE(comp->configurable());
  EXPECT_TRUE(comp->checkpoint_on_reset());
  EXPECT_TRUE(comp->notify_on_shutdown());
}

// Given messages of classes no handler owns, expect nothing to happen.
TEST_F(ComponentObjectTest, UnknownClassesAreIgnored) {
  make_component();
  platform.clear_sent();
  std::string before = trace();
  for (int16_t msg_class : {int16_t{1}, int16_t{5}, int16_t{104}, int16_t{-1}, int16_t{32767}}) {
    Kiv_Frame f;
    f.msg_class = msg_class;
    f.msg_code = 96;
    Kiv_Message msg(f);
    EXPECT_EQ(comp->recv_msg(&msg), 0) << msg_class;
  }
  EXPECT_TRUE(platform.bus->sent.empty());
  EXPECT_EQ(trace(), before);
}

// Given a class-0 frame on the bus, expect the platform layer to keep it from
// the component, and the store's readiness notice to reach clientReady.
TEST_F(ComponentObjectTest, PlatformTrafficNeverReachesRecvMsg) {
  make_component();
  platform.deliver(kiv_class::kPlatform, kiv_code::kConfReadAck, {}, kKivMonitor);
  platform.deliver(kiv_class::kPlatform, kiv_code::kStoreClientReady, {}, kKivStore);
  pump();
  EXPECT_EQ(comp->readiness().waiting().to_ulong(), 6u);
}

// Given a component with named running, a lookup held and one being
// resolved, expect the destructor to stop named and drop both unanswered,
// and a resolution that ends afterwards to answer nobody.
TEST_F(ComponentObjectTest, DestructionStopsNamedOnlyWhenRunning) {
  make_component();
  comp->named().set_running_for_tests(false);
  comp.reset();
  EXPECT_TRUE(sys.commands.empty());

  platform.install();
  make_component();
  comp->named().set_running_for_tests(true);
  resolver.by_hand = true;
  LookupRequest request{};
  std::strcpy(request.name, "slow.example");
  request.use_hints = 1;
  comp->config().set_reading_for_tests(false);
  comp->lookups().request(kKivMonitor, request);
  comp->config().set_reading_for_tests(true);
  comp->lookups().request(kKivMonitor, request);
  ASSERT_EQ(resolver.open(), 1u);
  ASSERT_EQ(comp->lookups().held(), 1u);
  comp->settings_for_tests().servers = {"192.0.2.1"};
  platform.clear_sent();
  comp.reset();
  resolver.end(0, EAI_AGAIN, nullptr);
  EXPECT_EQ(sys.commands, (std::vector<std::string>{"/usr/bin/killall -9 named 2> /dev/null"}));
  for (const Kiv_Frame& f : platform.bus->sent) EXPECT_NE(f.msg_class, 113);
  EXPECT_NE(trace().find("~vaskel_comp: got a msg\n"), std::string::npos);
}

// Given a second component while the first lives, expect the value callbacks
// to stay bound to the first.
TEST_F(ComponentObjectTest, SecondComponentKeepsTheFirstCallbacks) {
  make_component();
  platform.install();
  vaskel_comp second;
  auto* callback =
      static_cast<vaskel_rk_callbackT<config_reader>*>(comp->config().attr_table()[0].callback);
  EXPECT_EQ(callback->object, &comp->config());
}

// Given platform classes sent by an ordinary component, expect them dropped
// before dispatch; the same classes from their services get through.
TEST_F(ComponentObjectTest, PlatformClassesOnlyFromTheirServices) {
  make_component();
  const Kiv_Address rogue{kKivComponentNode, 99, 0};
  platform.deliver(kiv_class::kReadiness, 51, {}, rogue);
  platform.deliver(kiv_class::kConfigRead, 96, {}, rogue);
  platform.deliver(kiv_class::kStoreReply, 3, {}, rogue);
  platform.deliver(kiv_class::kEvent, 0, {}, rogue);
  Kiv_PayloadWriter w;
  w.address(rogue);
  platform.deliver(kiv_class::kNameService, 4, w.take(), rogue);
  platform.clear_sent();
  pump();
  EXPECT_EQ(comp->readiness().waiting().to_ulong(), 7u);
  EXPECT_TRUE(platform.bus->sent.empty());
  EXPECT_EQ(trace().find("rk_recv_msg"), std::string::npos);

  platform.deliver(kiv_class::kReadiness, 51, {}, kKivMonitor);
  pump();
  EXPECT_EQ(comp->readiness().waiting().to_ulong(), 3u);
}
