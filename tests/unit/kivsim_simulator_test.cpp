#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/lib/admin_protocol.h"
#include "sim/lib/simulator.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes event_record(uint8_t category, uint8_t number, const std::string& data) {
  SimEvent e;
  e.category = category;
  e.number = number;
  e.scope = 2;
  e.data_valid = 1;
  e.data.assign(data.begin(), data.end());
  return e.encode();
}

// A simulator on an in-memory store, driven frame by frame. `out` holds what
// the last call asked to send.
class SimulatorTest : public ::testing::Test {
 protected:
  SimulatorTest() {
    std::string error;
    EXPECT_TRUE(store.open(":memory:", &error)) << error;
    start({});
  }

  void start(SimOptions options) {
    sim = std::make_unique<Simulator>(&store, options,
                                      [this](const std::string& l) { log.push_back(l); });
    admin_conn = sim->connect(SimRole::kAdministrator);
  }

  const std::vector<SimDelivery>& send(const Kiv_Address& conn, int16_t cls, int16_t code,
                                       const Kiv_Address& to, Bytes payload) {
    out =
        sim->handle_frame(conn, Kiv_Frame{cls, code, Kiv_Address{9, 9, 9}, to, std::move(payload)});
    return out;
  }

  Kiv_Address component(const std::string& name) {
    Kiv_Address a = sim->connect();
    send(a, 0, kiv_code::kInsert, kKivBroker, Kiv_PayloadWriter().u32(1).text(name).take());
    return a;
  }
  void subscribe(const Kiv_Address& a, uint8_t category, uint8_t number) {
    send(a, 0, kiv_code::kSubscribe, kKivEventServer,
         Kiv_PayloadWriter().u32(2).u8(category).u8(number).take());
  }
  void store_client(const Kiv_Address& a) {
    send(a, 0, kiv_code::kStoreInit, kKivStore, Kiv_PayloadWriter().u32(3).take());
  }

  // An administration request from `admin_conn`; returns the reply's lines,
  // or "error: MESSAGE", or "no reply".
  std::vector<std::string> admin(int16_t code, Bytes args = {}) {
    Bytes payload = Kiv_PayloadWriter().u32(77).take();
    payload.insert(payload.end(), args.begin(), args.end());
    send(admin_conn, 0, code, kKivSimAdmin, payload);
    return admin_reply(code);
  }
  // A reply in several parts (status kAdminMore but the last) is joined.
  std::vector<std::string> admin_reply(int16_t code, const Kiv_Address* from = nullptr) {
    const Kiv_Address& asker = from ? *from : admin_conn;
    std::vector<std::string> lines;
    for (const SimDelivery& d : out) {
      if (d.to != asker || d.frame.msg_code != code + 1) continue;
      EXPECT_LE(d.frame.payload.size(), kKivMaxPayload);
      Kiv_PayloadReader r(d.frame.payload);
      EXPECT_EQ(77u, r.u32());
      int32_t status = r.i32();
      std::string message = r.text_string();
      if (status != kiv_status::kOk && status != kAdminMore) return {"error: " + message};
      for (uint32_t n = r.u32(); n > 0; --n) lines.push_back(r.text_string());
      EXPECT_TRUE(r.ok() && r.remaining() == 0);
      if (status == kiv_status::kOk) return lines;
    }
    return {"no reply"};
  }

  // The last call sent nothing but a refusal notice to `conn`.
  bool only_refused(const Kiv_Address& conn) const {
    return out.size() == 1 && out[0].to == conn && out[0].frame.msg_code == kiv_admin::kRefused &&
           out[0].frame.from == kKivBroker;
  }

  // "to class.code" for each frame sent on connection `to`.
  std::vector<std::string> sent_to(const Kiv_Address& to) const {
    std::vector<std::string> s;
    for (const SimDelivery& d : out) {
      if (d.to == to)
        s.push_back(std::to_string(d.frame.msg_class) + "." + std::to_string(d.frame.msg_code));
    }
    return s;
  }
  const Kiv_Frame* first_to(const Kiv_Address& to) const {
    for (const SimDelivery& d : out) {
      if (d.to == to) return &d.frame;
    }
    return nullptr;
  }

  SimStore store;
  std::unique_ptr<Simulator> sim;
  std::vector<std::string> log;
  std::vector<SimDelivery> out;
  Kiv_Address admin_conn;  // where kivctl's requests come from
};

using Strings = std::vector<std::string>;

// Given components joining, expect the insert reply with the connection's
// address, then the readiness message except for kivctl or when withheld.
TEST_F(SimulatorTest, InsertAnswersAndSendsReadiness) {
  Kiv_Address daemon = component("vas_kel");
  EXPECT_EQ((Strings{"0.2", "4.51"}), sent_to(daemon));
  Kiv_PayloadReader r(out[0].frame.payload);
  EXPECT_EQ(1u, r.u32());
  EXPECT_EQ(kiv_status::kOk, r.i32());
  EXPECT_EQ(daemon, r.address());
  EXPECT_EQ(kKivMonitor, out[1].frame.from);

  EXPECT_EQ((Strings{"0.2"}), sent_to(component("kivctl")));
  start(SimOptions{{}, false});
  EXPECT_EQ((Strings{"0.2"}), sent_to(component("vas_kel")));
}

// Given each step refused in turn, expect that step's reply to carry a
// non-zero status and the others to succeed.
TEST_F(SimulatorTest, RefusesTheChosenStep) {
  struct Case {
    SimStep step;
    int16_t code;
    Kiv_Address to;
    Bytes args;
  };
  const Case cases[] = {
      {SimStep::kInsert, kiv_code::kInsert, kKivBroker, Kiv_PayloadWriter().text("vas_kel").take()},
      {SimStep::kRegister, kiv_code::kRegister, kKivNameService,
       Kiv_PayloadWriter().u32(2).u32(0).take()},
      {SimStep::kProducer, kiv_code::kProducerAdd, kKivEventServer,
       Kiv_PayloadWriter().u8(90).u8(0).u8(1).u8(0).take()},
      {SimStep::kSubscribe, kiv_code::kSubscribe, kKivEventServer,
       Kiv_PayloadWriter().u8(2).u8(2).take()},
      {SimStep::kStoreInit, kiv_code::kStoreInit, kKivStore, {}},
  };
  for (const Case& refused : cases) {
    start(SimOptions{{refused.step}, true});
    Kiv_Address a = sim->connect();
    for (const Case& c : cases) {
      Bytes payload = Kiv_PayloadWriter().u32(5).take();
      payload.insert(payload.end(), c.args.begin(), c.args.end());
      send(a, 0, c.code, c.to, payload);
      ASSERT_FALSE(out.empty()) << c.code;
      EXPECT_EQ(c.code + 1, out[0].frame.msg_code);
      Kiv_PayloadReader r(out[0].frame.payload);
      EXPECT_EQ(5u, r.u32());
      EXPECT_EQ(c.step == refused.step, r.i32() != kiv_status::kOk) << "request " << c.code;
    }
  }
}

// Given a store client, expect a value reply for a known key, a status reply
// with a non-zero status for an unknown key, and a written operational
// attribute to be acknowledged and then shown.
TEST_F(SimulatorTest, StoreAnswers) {
  Kiv_Address a = component("vas_kel");
  send(a, 0, kiv_code::kGetAttr, kKivStore,
       Kiv_PayloadWriter().u32(5).text("Global.Network.IPv4Enable").take());
  ASSERT_EQ((Strings{"103.1"}), sent_to(a)) << "refused before the store client is initialised";

  store_client(a);
  EXPECT_EQ((Strings{"0.31", "0.32"}), sent_to(a));

  send(a, 0, kiv_code::kGetAttr, kKivStore,
       Kiv_PayloadWriter().u32(5).text("Global.Network.DNSServers").take());
  ASSERT_EQ((Strings{"103.2"}), sent_to(a));
  Kiv_PayloadReader value(out[0].frame.payload);
  EXPECT_EQ(5u, value.u32());
  EXPECT_EQ(kiv_status::kOk, value.i32());
  EXPECT_EQ(0, value.i32());
  EXPECT_EQ("", value.text_string());
  EXPECT_EQ("1", value.text_string());

  send(a, 0, kiv_code::kGetAttr, kKivStore, Kiv_PayloadWriter().u32(6).text("Global.Nope").take());
  ASSERT_EQ((Strings{"103.1"}), sent_to(a));
  Kiv_PayloadReader missing(out[0].frame.payload);
  EXPECT_EQ(6u, missing.u32());
  EXPECT_NE(kiv_status::kOk, missing.i32());

  send(a, 0, kiv_code::kSetAttr, kKivStore,
       Kiv_PayloadWriter()
           .u32(1002)
           .i32(1)
           .text("Oper.System.DNSServerList")
           .text("1-192.0.2.1")
           .take());
  ASSERT_EQ((Strings{"103.1"}), sent_to(a));
  Kiv_PayloadReader status(out[0].frame.payload);
  EXPECT_EQ(1002u, status.u32());
  EXPECT_EQ(kiv_status::kOk, status.i32());
  EXPECT_EQ("", status.text_string());
  EXPECT_EQ((Strings{"Oper.System.DNSServerList=1-192.0.2.1"}),
            admin(kiv_admin::kOper, Kiv_PayloadWriter().text("").take()));
  EXPECT_EQ((Strings{"error: no operational attribute X"}),
            admin(kiv_admin::kOper, Kiv_PayloadWriter().text("X").take()));
}

// Given a component that asks for its configuration, expect a read request;
// a commit asks again and is answered only by an acknowledgement of that
// later read.
TEST_F(SimulatorTest, MonitorReadsAndCommits) {
  Kiv_Address daemon = component("vas_kel");
  component("other");  // not configurable: never asked
  EXPECT_EQ((Strings{}), admin(kiv_admin::kCommit)) << "nothing configurable yet";

  send(daemon, 0, kiv_code::kReadyForConf, kKivMonitor, {});
  EXPECT_EQ((Strings{"105.96"}), sent_to(daemon));

  EXPECT_EQ((Strings{"no reply"}), admin(kiv_admin::kCommit));
  EXPECT_EQ((Strings{"105.96"}), sent_to(daemon));

  send(daemon, 0, kiv_code::kConfReadAck, kKivMonitor, Kiv_PayloadWriter().i32(0).take());
  EXPECT_EQ((Strings{"no reply"}), admin_reply(kiv_admin::kCommit))
      << "that acknowledged the first read";
  send(daemon, 0, kiv_code::kConfReadAck, kKivMonitor, Kiv_PayloadWriter().i32(0).take());
  EXPECT_EQ((Strings{"vas_kel result=0"}), admin_reply(kiv_admin::kCommit));
  EXPECT_EQ(2u, store.acks().size());
}

// Given subscribers of the monitor's events, expect checkpoint and shutdown
// as category-2 events and each request answered by the acknowledgement.
TEST_F(SimulatorTest, MonitorCheckpointAndShutdown) {
  EXPECT_EQ((Strings{"error: no component subscribes to checkpoint events"}),
            admin(kiv_admin::kCheckpoint, Kiv_PayloadWriter().u32(0).take()));
  Kiv_Address daemon = component("vas_kel");
  subscribe(daemon, 2, 2);
  subscribe(daemon, 2, 4);

  struct Case {
    int16_t request;
    Bytes args;
    int16_t ack;
    Bytes ack_payload;
    Bytes record;
    const char* line;
  };
  const Case cases[] = {
      {kiv_admin::kCheckpoint, Kiv_PayloadWriter().u32(0).take(), kiv_code::kCheckpointAck,
       Kiv_PayloadWriter().i32(0).u32(0).take(), event_record(2, 2, std::string(4, '\0')),
       "result=0"},
      {kiv_admin::kCheckpoint, Kiv_PayloadWriter().u32(1).take(), kiv_code::kCheckpointAck,
       Kiv_PayloadWriter().i32(0).u32(4096).take(), event_record(2, 2, std::string("\1\0\0\0", 4)),
       "result=0 size=4096"},
      {kiv_admin::kShutdown,
       {},
       kiv_code::kShutdownAck,
       Kiv_PayloadWriter().i32(3).take(),
       {},
       "result=3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((Strings{"no reply"}), admin(c.request, c.args));
    ASSERT_EQ((Strings{"3.0"}), sent_to(daemon));
    for (const SimDelivery& d : out) {
      if (d.to == daemon) {
        EXPECT_FALSE(d.fan_out) << "the platform's own events always arrive";
      }
    }
    SimEvent got;
    ASSERT_TRUE(SimEvent::decode(first_to(daemon)->payload, &got));
    EXPECT_EQ(2, got.category);
    if (c.request == kiv_admin::kShutdown) {
      EXPECT_EQ(4, got.number);
      EXPECT_TRUE(got.data.empty());
    } else {
      SimEvent want;
      ASSERT_TRUE(SimEvent::decode(c.record, &want));
      EXPECT_EQ(want.number, got.number);
      EXPECT_EQ(want.data, got.data);
    }
    send(daemon, 0, c.ack, kKivMonitor, c.ack_payload);
    EXPECT_EQ((Strings{c.line}), admin_reply(c.request));
  }
  EXPECT_EQ(3u, store.acks().size());

  // A component that leaves before acknowledging fails the request.
  admin(kiv_admin::kShutdown);
  out = sim->disconnect(daemon);
  EXPECT_EQ((Strings{"error: vas_kel left the bus before acknowledging"}),
            admin_reply(kiv_admin::kShutdown));
}

// Given two components, expect a frame for one to reach it stamped with the
// sender's real address, and a frame for an absent component to be dropped.
TEST_F(SimulatorTest, RoutesBetweenComponents) {
  Kiv_Address a = component("a");
  Kiv_Address b = component("b");
  send(a, 113, 1, b, Bytes{1, 2, 3});
  ASSERT_EQ((Strings{"113.1"}), sent_to(b));
  EXPECT_EQ(a, first_to(b)->from);
  EXPECT_EQ((Bytes{1, 2, 3}), first_to(b)->payload);

  send(a, 113, 1, Kiv_Address{1, 99, 0}, {});
  EXPECT_TRUE(only_refused(a));
  sim->disconnect(b);
  send(a, 113, 1, b, {});
  EXPECT_TRUE(only_refused(a));
  EXPECT_EQ((Strings{"error: no component named b is on the bus"}),
            admin(kiv_admin::kFind, Kiv_PayloadWriter().text("b").take()));
}

// Given subscribers of different numbers, expect an announcement to reach
// exactly those of its category and number, and to be kept for inspection;
// an announcement from a component that is no producer goes nowhere.
TEST_F(SimulatorTest, DeliversEventsBySubscription) {
  Kiv_Address producer = component("vas_kel");
  Kiv_Address one = component("one");
  Kiv_Address two = component("two");
  subscribe(one, 90, 1);
  subscribe(two, 90, 2);
  Bytes record = event_record(90, 1, std::string("sw1\0junk", 8));

  send(producer, 0, kiv_code::kAnnounce, kKivEventServer, record);
  EXPECT_TRUE(only_refused(producer));
  send(producer, 0, kiv_code::kProducerAdd, kKivEventServer,
       Kiv_PayloadWriter().u32(1).u8(90).u8(0).u8(1).u8(0).take());
  send(producer, 0, kiv_code::kAnnounce, kKivEventServer, record);
  EXPECT_EQ((Strings{"3.0"}), sent_to(one));
  for (const SimDelivery& d : out) {
    if (d.to == one) {
      EXPECT_TRUE(d.fan_out) << "the subscriber's burden, not the producer's";
    }
  }
  EXPECT_EQ(record, first_to(one)->payload);
  EXPECT_EQ(kKivEventServer, first_to(one)->from);
  EXPECT_EQ((Strings{}), sent_to(two));
  EXPECT_EQ((Strings{}), sent_to(producer));

  EXPECT_EQ((Strings{"category=90 number=1 data=sw1"}),
            admin(kiv_admin::kEvents, Kiv_PayloadWriter().u8(0).u8(90).take()));
  EXPECT_EQ((Strings{"error: no event of category 7 has been announced"}),
            admin(kiv_admin::kEvents, Kiv_PayloadWriter().u8(0).u8(7).take()));

  // A subscriber that leaves gets nothing more.
  sim->disconnect(one);
  EXPECT_TRUE(send(producer, 0, kiv_code::kAnnounce, kKivEventServer, record).empty());
}

// Given the log service's records, expect them listed oldest first as lines.
TEST_F(SimulatorTest, RecordsApplicationLogAndAlarms) {
  Kiv_Address a = component("vas_kel");
  send(a, 0, kiv_code::kAlarm, kKivLogService,
       Kiv_PayloadWriter()
           .u32(0)
           .u32(0x10050034)
           .i32(-1)
           .i32(-1)
           .i32(-1)
           .i32(-1)
           .text("System resource error")
           .take());
  send(a, 0, kiv_code::kAlarm, kKivLogService,
       Kiv_PayloadWriter()
           .u32(16)
           .u32(0)
           .i32(-1)
           .i32(-1)
           .i32(-1)
           .i32(-1)
           .text("cannot open\t/etc/x\n")
           .take());
  send(a, 0, kiv_code::kAppLog, kKivLogService,
       Kiv_PayloadWriter()
           .u32(4)
           .u32(0x84000097)
           .i32(-1)
           .i32(-1)
           .i32(-1)
           .i32(-1)
           .u32(8)
           .text("lookup failed")
           .take());
  EXPECT_EQ(
      (Strings{"from=vas_kel kind=0 id=0x10050034 args=-1,-1,-1,-1 text=System resource error",
               "from=vas_kel kind=16 id=0x00000000 args=-1,-1,-1,-1 text=cannot open\\x09/etc/x"}),
      admin(kiv_admin::kAlarms));
  EXPECT_EQ(
      (Strings{
          "from=vas_kel severity=4 id=0x84000097 args=-1,-1,-1,-1 facility=8 text=lookup failed"}),
      admin(kiv_admin::kAppLog));
}

// Given a monitoring connection, expect a summary of every frame that crosses
// the bus, the answers included.
TEST_F(SimulatorTest, MirrorsTrafficToMonitors) {
  admin(kiv_admin::kMonitor);
  Kiv_Address a = sim->connect();
  send(a, 0, kiv_code::kInsert, kKivBroker, Kiv_PayloadWriter().u32(1).text("vas_kel").take());
  std::vector<std::string> seen;
  for (const SimDelivery& d : out) {
    if (d.to != admin_conn) continue;
    ASSERT_EQ(kiv_admin::kMirror, d.frame.msg_code);
    Kiv_PayloadReader r(d.frame.payload);
    int cls = r.u16(), code = r.u16();
    Kiv_Address from = r.address(), to = r.address();
    uint32_t size = r.u32();
    seen.push_back(std::to_string(cls) + "." + std::to_string(code) + " " + kiv_address_text(from) +
                   " " + kiv_address_text(to) + " " + std::to_string(size));
  }
  EXPECT_EQ((Strings{"0.1 1.2.0 0.1.0 12", "0.2 0.1.0 1.2.0 18", "4.51 0.5.0 1.2.0 0"}), seen);

  // A frame between two components is one frame crossing the bus, seen once.
  out.clear();
  send(a, 113, 1, a, Bytes(276, 0));
  size_t mirrored = 0;
  for (const SimDelivery& d : out) mirrored += d.to == admin_conn ? 1 : 0;
  EXPECT_EQ(1u, mirrored);
}

// Given malformed requests, expect only a refusal notice, a log line, and a
// simulator that goes on working.
TEST_F(SimulatorTest, DropsMalformedRequests) {
  Kiv_Address a = sim->connect();
  const struct {
    int16_t cls, code;
    Kiv_Address to;
    Bytes payload;
  } cases[] = {
      {0, kiv_code::kInsert, kKivBroker, Bytes{1, 0, 0, 0, 'x'}},  // name without NUL
      {0, kiv_code::kSubscribe, kKivEventServer, Bytes{1, 0, 0, 0, 2}},
      {0, kiv_code::kAnnounce, kKivEventServer, Bytes{90, 1}},
      {0, kiv_code::kConfReadAck, kKivMonitor, Bytes{0, 0, 0, 0, 0}},  // trailing byte
      {0, 999, kKivStore, {}},
      {3, 0, kKivStore, {}},
  };
  for (const auto& c : cases) {
    size_t lines = log.size();
    send(a, c.cls, c.code, c.to, c.payload);
    EXPECT_TRUE(only_refused(a)) << c.code;
    EXPECT_EQ(lines + 1, log.size()) << c.code;
  }
  EXPECT_EQ((Strings{"error: malformed request"}), admin(kiv_admin::kConfigGet, Bytes{'x'}));
  EXPECT_EQ(
      (Strings{"Global.Network.DNSServers=1"}),
      admin(kiv_admin::kConfigGet, Kiv_PayloadWriter().text("Global.Network.DNSServers").take()));
}

// Given a component holding a name, expect another connection's insert of it
// refused (the holder stays the one found), the holder's own insert again
// accepted, and the name free once the holder has left.
TEST_F(SimulatorTest, NamesAreNotShared) {
  Kiv_Address daemon = component("vas_kel");
  Kiv_Address impostor = component("vas_kel");
  ASSERT_EQ((Strings{"0.2"}), sent_to(impostor));
  Kiv_PayloadReader r(out[0].frame.payload);
  EXPECT_EQ(1u, r.u32());
  EXPECT_EQ(kiv_status::kRefused, r.i32());
  Kiv_Address found;
  ASSERT_TRUE(sim->find("vas_kel", &found));
  EXPECT_EQ(daemon, found);

  send(daemon, 0, kiv_code::kInsert, kKivBroker, Kiv_PayloadWriter().u32(2).text("vas_kel").take());
  Kiv_PayloadReader again(out[0].frame.payload);
  EXPECT_EQ(2u, again.u32());
  EXPECT_EQ(kiv_status::kOk, again.i32());
  sim->disconnect(daemon);
  send(impostor, 0, kiv_code::kInsert, kKivBroker,
       Kiv_PayloadWriter().u32(3).text("vas_kel").take());
  ASSERT_TRUE(sim->find("vas_kel", &found));
  EXPECT_EQ(impostor, found);
}

// Given the platform's roles, expect what only the platform or an
// administrator may do refused to a component, and the rest of what a
// component does unchanged.
TEST_F(SimulatorTest, RolesAreChecked) {
  Kiv_Address daemon = component("vas_kel");
  subscribe(daemon, 2, 2);
  Kiv_Address rogue = component("rogue");
  struct Case {
    const char* what;
    int16_t code;
    Kiv_Address to;
    Bytes payload;
    int32_t status;  // of the reply, by seq 77
  };
  const Case cases[] = {
      {"producer of the monitor's category", kiv_code::kProducerAdd, kKivEventServer,
       Kiv_PayloadWriter().u32(77).u8(2).u8(0).u8(1).u8(0).take(), kiv_status::kRefused},
      {"producer of another category", kiv_code::kProducerAdd, kKivEventServer,
       Kiv_PayloadWriter().u32(77).u8(90).u8(0).u8(1).u8(0).take(), kiv_status::kOk},
      {"config set", kiv_admin::kConfigSet, kKivSimAdmin,
       Kiv_PayloadWriter().u32(77).u32(1).text("Global.Network.DNSServers").text("3").take(),
       kAdminFailed},
      {"commit", kiv_admin::kCommit, kKivSimAdmin, Kiv_PayloadWriter().u32(77).take(),
       kAdminFailed},
      {"monitor", kiv_admin::kMonitor, kKivSimAdmin, Kiv_PayloadWriter().u32(77).take(),
       kAdminFailed},
      {"find", kiv_admin::kFind, kKivSimAdmin, Kiv_PayloadWriter().u32(77).text("vas_kel").take(),
       kiv_status::kOk},
  };
  for (const Case& c : cases) {
    send(rogue, 0, c.code, c.to, c.payload);
    ASSERT_EQ((Strings{"0." + std::to_string(c.code + 1)}), sent_to(rogue)) << c.what;
    Kiv_PayloadReader r(first_to(rogue)->payload);
    EXPECT_EQ(77u, r.u32()) << c.what;
    EXPECT_EQ(c.status, r.i32()) << c.what;
  }
  EXPECT_EQ(
      (Strings{"Global.Network.DNSServers=1"}),
      admin(kiv_admin::kConfigGet, Kiv_PayloadWriter().text("Global.Network.DNSServers").take()));

  // A checkpoint announced by a component reaches nobody.
  send(rogue, 0, kiv_code::kAnnounce, kKivEventServer, event_record(2, 2, ""));
  EXPECT_TRUE(only_refused(rogue));
}

// Given values too big for one reply, expect the list in several replies,
// each within a frame, together holding every line; a line longer than a
// frame is cut.
TEST_F(SimulatorTest, SplitsLongListings) {
  std::vector<KeyValue> big;
  for (const KeyValue& kv : SimStore::factory_config())
    big.emplace_back(kv.first, std::string(20000, 'v'));
  std::string error;
  ASSERT_TRUE(store.config_set(big, &error)) << error;
  Strings lines = admin(kiv_admin::kConfigList);
  ASSERT_EQ(16u, lines.size());
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(big[i].first + "=" + big[i].second, lines[i]);
  size_t replies = 0;
  for (const SimDelivery& d : out) replies += d.frame.msg_code == kiv_admin::kConfigList + 1;
  EXPECT_EQ(6u, replies);

  const std::string key = "Global.Network.DNSServers";
  ASSERT_TRUE(store.config_set({{key, std::string(kKivMaxPayload, 'w')}}, &error)) << error;
  lines = admin(kiv_admin::kConfigGet, Kiv_PayloadWriter().text(key).take());
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(key + "=www", lines[0].substr(0, key.size() + 4));
  EXPECT_EQ("...", lines[0].substr(lines[0].size() - 3));
}

// Given a monitor, expect refused frames and cut-off connections shown to it
// with their reasons.
TEST_F(SimulatorTest, MonitorsSeeRefusalsAndCutOffs) {
  admin(kiv_admin::kMonitor);
  Kiv_Address a = component("rogue");
  auto verdicts = [&] {
    Strings seen;
    for (const SimDelivery& d : out) {
      if (d.to != admin_conn || d.frame.msg_code != kiv_admin::kMirror) continue;
      Kiv_PayloadReader r(d.frame.payload);
      int cls = r.u16(), code = r.u16();
      Kiv_Address from = r.address();
      r.address();
      r.u32();
      int verdict = r.u8();
      std::string detail = r.text_string();
      if (verdict != kiv_mirror::kCrossed) {
        seen.push_back(std::to_string(cls) + "." + std::to_string(code) + " " +
                       kiv_address_text(from) + " " + std::to_string(verdict) + " " + detail);
      }
    }
    return seen;
  };
  send(a, 113, 1, Kiv_Address{1, 99, 0}, {});
  EXPECT_EQ((Strings{"113.1 " + kiv_address_text(a) + " 1 no such component"}), verdicts());

  // Copies of an announcement that a subscriber lost: each shown, the
  // episode logged at its start and, with its count, at its end.
  SimDelivery copy{a, {kiv_class::kEvent, 0, kKivEventServer, a, Bytes(20)}, true};
  log.clear();
  for (bool first : {true, false}) {
    out = sim->lost(copy, first);
    EXPECT_EQ((Strings{"3.0 0.3.0 4 the subscriber's queue is full"}), verdicts());
  }
  sim->lost_ended(a, 2);
  EXPECT_EQ((Strings{"rogue (" + kiv_address_text(a) +
                         ") does not keep up: copies of announced events for it are lost while "
                         "its queue is full",
                     "rogue (" + kiv_address_text(a) +
                         ") lost 2 copies of announced events while its queue was full"}),
            log);

  out = sim->disconnect(a, "held too long");
  EXPECT_EQ((Strings{"0.0 " + kiv_address_text(a) + " 2 held too long"}), verdicts());
}

// Given connections of each user, expect the reserved names (the daemon's
// and the platform's own) held only by root or the user given by option,
// whether anyone holds them or not, a refusal logged and shown to the
// monitors as every refused insert is, and any other name free to all.
TEST_F(SimulatorTest, ReservedNamesAreHeldOnlyByTheirOwners) {
  struct Case {
    uid_t names_user;
    uid_t uid;
    const char* name;
    const char* refusal;  // null: inserted
  };
  const Case cases[] = {
      {0, 0, "vas_kel", nullptr},
      {0, 65534, "vas_kel", "insert of vas_kel: reserved for uid 0, not 65534"},
      {0, 65534, "kivsim", "insert of kivsim: reserved for uid 0, not 65534"},
      {0, 65534, "kivctl", "insert of kivctl: reserved for uid 0, not 65534"},
      {0, 65534, "kivctl.4242", nullptr},
      {0, 65534, "vas_kel2", nullptr},
      {1000, 1000, "vas_kel", nullptr},
      {1000, 0, "vas_kel", nullptr},
      {1000, 1001, "vas_kel", "insert of vas_kel: reserved for uid 0 and 1000, not 1001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " by uid " + std::to_string(c.uid) + ", names user " +
                 std::to_string(c.names_user));
    SimOptions options;
    options.names_user = c.names_user;
    start(options);
    admin(kiv_admin::kMonitor);
    log.clear();
    Kiv_Address a = sim->connect(SimRole::kComponent, c.uid);
    send(a, 0, kiv_code::kInsert, kKivBroker, Kiv_PayloadWriter().u32(1).text(c.name).take());
    ASSERT_NE(nullptr, first_to(a));
    Kiv_PayloadReader r(first_to(a)->payload);
    r.u32();
    EXPECT_EQ(c.refusal ? kiv_status::kRefused : kiv_status::kOk, r.i32());
    Kiv_Address found;
    EXPECT_EQ(c.refusal == nullptr, sim->find(c.name, &found));
    if (c.refusal == nullptr) continue;
    ASSERT_FALSE(log.empty());
    EXPECT_EQ("refused class 0 code 1 from " + kiv_address_text(a) + " to 0.1.0 (" +
                  kiv_address_text(a) + "): " + c.refusal,
              log[0]);
    bool shown = false;
    for (const SimDelivery& d : out) {
      Kiv_PayloadReader m(d.frame.payload);
      m.u16(), m.u16(), m.address(), m.address(), m.u32();
      shown = shown || (d.to == admin_conn && d.frame.msg_code == kiv_admin::kMirror &&
                        m.u8() == kiv_mirror::kRefused && m.text_string() == c.refusal);
    }
    EXPECT_TRUE(shown);
  }
}

}  // namespace
