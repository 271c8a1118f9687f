// Sending on a bus that does not take frames: the outgoing queue, its soft
// bound, the write event, platform calls behind a full socket, and what the
// component takes and refuses while the queue is backlogged.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "kivbus/lookup_records.h"
#include "support/component_fixture.h"
#include "vaskel/core/process_state.h"

namespace {

const Kiv_Address kPeer{kKivComponentNode, 42, 0};
constexpr int16_t kMarkClass = 200;

// A payload of `size` bytes (at least 4) that starts with `number`.
std::vector<uint8_t> numbered(uint32_t number, size_t size = 4) {
  std::vector<uint8_t> payload(size, 0);
  std::memcpy(payload.data(), &number, sizeof number);
  return payload;
}

uint32_t number_of(const Kiv_Frame& frame) {
  uint32_t number = 0;
  if (frame.payload.size() >= sizeof number) std::memcpy(&number, frame.payload.data(), 4);
  return number;
}

std::vector<uint32_t> numbers(const std::vector<Kiv_Frame>& frames, int16_t msg_class) {
  std::vector<uint32_t> out;
  for (const Kiv_Frame& f : frames) {
    if (f.msg_class == msg_class) out.push_back(number_of(f));
  }
  return out;
}

std::vector<uint32_t> count_up(uint32_t from, uint32_t to) {
  std::vector<uint32_t> out;
  for (uint32_t n = from; n < to; ++n) out.push_back(n);
  return out;
}

class KivBusMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto transport = std::make_unique<Kiv_MemoryTransport>();
    mem_ = transport.get();
    Kiv_Bus::instance().use_transport(std::move(transport));
    Kiv_Bus::instance().set_backlog_listener([this](bool on) { changes_.push_back(on); });
  }
  void TearDown() override {
    Kiv_Bus::instance().set_backlog_listener(nullptr);
    Kiv_Bus::instance().use_transport(nullptr);
  }
  Kiv_MemoryTransport* mem_ = nullptr;
  std::vector<bool> changes_;
};

// Given a bus that takes 2 frames and then nothing, expect every send
// accepted at once and kept; backlogged from the 256th frame until the queue
// is down to half; a frame sent while others wait going out behind them even
// when the bus has room again; and all of them out, in order, once it does.
TEST_F(KivBusMemoryTest, KeepsWhatTheBusDoesNotTakeInOrder) {
  Kiv_Bus& bus = Kiv_Bus::instance();
  mem_->room = 2;
  for (uint32_t n = 0; n < 300; ++n) {
    ASSERT_TRUE(bus.send(kMarkClass, 1, kPeer, numbered(n))) << n;
    ASSERT_EQ(bus.send_backlogged(), n + 1 >= 2 + Kiv_Bus::kBacklogFrames) << n;
  }
  EXPECT_EQ(bus.outgoing_frames(), 298u);
  EXPECT_EQ(changes_, std::vector<bool>{true});

  mem_->room = 100;
  bus.write_pending();
  EXPECT_EQ(bus.outgoing_frames(), 198u);
  EXPECT_TRUE(bus.send_backlogged()) << "above half of the bound";
  mem_->room = 100;
  bus.write_pending();
  EXPECT_EQ(bus.outgoing_frames(), 98u);
  EXPECT_FALSE(bus.send_backlogged());
  EXPECT_EQ(changes_, (std::vector<bool>{true, false}));

  mem_->room = SIZE_MAX;
  ASSERT_TRUE(bus.send(kMarkClass, 1, kPeer, numbered(300)));
  EXPECT_EQ(bus.outgoing_frames(), 99u) << "behind the frames that wait";
  bus.write_pending();
  EXPECT_EQ(bus.outgoing_frames(), 0u);
  EXPECT_EQ(bus.outgoing_bytes(), 0u);
  EXPECT_EQ(numbers(mem_->sent, kMarkClass), count_up(0, 301));
}

// Given frames of each size queued on a bus that takes nothing, expect the
// queue backlogged at 256 frames or 512 KiB, whichever comes first, and a
// payload larger than a frame refused outright.
TEST_F(KivBusMemoryTest, BacklogBoundInFramesAndBytes) {
  struct Case {
    size_t payload;
    size_t frames;
    bool backlogged;
  };
  const Case cases[] = {
      {4, Kiv_Bus::kBacklogFrames - 1, false},
      {4, Kiv_Bus::kBacklogFrames, true},
      {kKivMaxPayload, 7, false},  // 7 x 65,568 bytes
      {kKivMaxPayload, 8, true},   // 524,544 >= 524,288
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.frames) + " frames of " + std::to_string(c.payload));
    TearDown();
    SetUp();
    Kiv_Bus& bus = Kiv_Bus::instance();
    mem_->room = 0;
    for (size_t i = 0; i < c.frames; ++i) {
      ASSERT_TRUE(bus.send(kMarkClass, 1, kPeer, numbered(static_cast<uint32_t>(i), c.payload)));
    }
    EXPECT_EQ(bus.send_backlogged(), c.backlogged);
    EXPECT_EQ(bus.outgoing_bytes(), c.frames * (kKivHeaderSize + c.payload));
    EXPECT_FALSE(bus.send(kMarkClass, 1, kPeer, numbered(0, kKivMaxPayload + 1)));
    EXPECT_EQ(bus.outgoing_frames(), c.frames);
  }
}

// A bus socket whose other end the test holds and reads only when it chooses.
class KivBusSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_), 0);
    Kiv_Bus::instance().use_transport(std::make_unique<Kiv_SocketTransport>(fds_[0]));
  }
  void TearDown() override {
    Kiv_Bus::instance().use_transport(nullptr);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  // Sends numbered 1 KiB frames until `waiting` of them wait in the queue
  // (the socket is full by then); how many were sent.
  uint32_t fill(size_t waiting) {
    Kiv_Bus& bus = Kiv_Bus::instance();
    uint32_t n = 0;
    while (bus.outgoing_frames() < waiting) {
      EXPECT_TRUE(bus.send(kMarkClass, 1, kPeer, numbered(n++, 1024)));
      if (n > 100000) break;  // a socket that never fills: fail, do not hang
    }
    return n;
  }
  // The platform's end: reads frames until one of class 0 with `code`
  // (none: until the bus is gone); returns the numbers of the frames of
  // kMarkClass before it and puts it in `request`.
  std::vector<uint32_t> read_until(int16_t code, Kiv_Frame* request) {
    std::vector<uint32_t> seen;
    std::vector<uint8_t> buf(kKivMaxDatagram);
    for (;;) {
      ssize_t n = ::recv(fds_[1], buf.data(), buf.size(), 0);
      Kiv_Frame frame;
      if (n <= 0 || !kiv_decode(buf.data(), static_cast<size_t>(n), &frame)) return seen;
      if (frame.msg_class == kiv_class::kPlatform && frame.msg_code == code) {
        *request = frame;
        return seen;
      }
      if (frame.msg_class == kMarkClass) seen.push_back(number_of(frame));
    }
  }
  int fds_[2] = {-1, -1};
};

// Given a socket the platform does not read, expect sends never to wait;
// once the platform reads, expect the loop to write every frame that waited,
// in order, and then the last one the loop itself sent.
TEST_F(KivBusSocketTest, TheLoopWritesWhatWaitedWhenTheSocketIsWritable) {
  Kiv_Bus& bus = Kiv_Bus::instance();
  uint32_t sent = fill(50);
  EXPECT_FALSE(bus.flush(0)) << "nothing can go out yet";
  ASSERT_EQ(bus.outgoing_frames(), 50u);

  std::vector<uint32_t> seen;
  std::thread platform([&] {
    Kiv_Frame leave;
    seen = read_until(kiv_code::kRemove, &leave);
    ::shutdown(fds_[1], SHUT_RDWR);
  });
  // The loop's first work queues one more frame behind the 50, then the
  // leave that tells the platform to hang up.
  Kiv_Bus::Watch* once = nullptr;
  int efd[2];
  ASSERT_EQ(::pipe(efd), 0);
  ASSERT_EQ(::write(efd[1], "x", 1), 1);
  once = bus.watch_readable(efd[0], [&] {
    char c;
    ASSERT_EQ(::read(efd[0], &c, 1), 1);
    bus.send(kMarkClass, 1, kPeer, numbered(sent, 1024));
    bus.send(kiv_class::kPlatform, kiv_code::kRemove, kKivBroker, {});
  });
  EXPECT_EQ(bus.run_loop(), 0);
  platform.join();
  bus.unwatch(once);
  ::close(efd[0]);
  ::close(efd[1]);
  EXPECT_EQ(seen, count_up(0, sent + 1));
}

// Given a bring-up call whose request waits behind a full socket, expect
// the call to write it once the platform reads, after the frames before it,
// and to get the platform's answer.
TEST_F(KivBusSocketTest, CallsWorkBehindAFullSocket) {
  uint32_t sent = fill(5);
  std::vector<uint32_t> seen;
  std::thread platform([&] {
    Kiv_Frame request;
    seen = read_until(kiv_code::kProducerAdd, &request);
    Kiv_Frame reply;
    reply.msg_class = kiv_class::kPlatform;
    reply.msg_code = kiv_code::kProducerReply;
    reply.from = request.to;
    reply.to = request.from;
    reply.payload = Kiv_PayloadWriter().bytes(request.payload.data(), 4).i32(0).take();
    std::vector<uint8_t> datagram;
    ASSERT_TRUE(kiv_encode(reply, &datagram));
    ASSERT_EQ(::send(fds_[1], datagram.data(), datagram.size(), 0),
              static_cast<ssize_t>(datagram.size()));
  });
  int32_t status = Kiv_Bus::instance().call(kiv_code::kProducerAdd, kKivEventServer, {90, 0, 1, 0},
                                            kiv_code::kProducerReply);
  platform.join();
  EXPECT_EQ(status, kiv_status::kOk);
  EXPECT_EQ(seen, count_up(0, sent));
}

class BusBacklogComponentTest : public ComponentTest {
 protected:
  void SetUp() override {
    ComponentTest::SetUp();
    make_component();
    comp->config().set_reading_for_tests(false);
    comp->named().set_running_for_tests(true);
    comp->settings_for_tests().ipv4_enabled = comp->settings_for_tests().ipv6_enabled = true;
    sys.resolver = [](const char*, const struct addrinfo*, struct addrinfo** out) {
      *out = fake_addrinfo_list({"192.0.2.7"});
      return 0;
    };
    open_gate();
    platform.clear_sent();
  }
  void lookup(int32_t id) {
    LookupRequest r{};
    std::strncpy(r.name, "www.example", sizeof(r.name) - 1);
    r.id = id;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&r);
    platform.deliver(kiv_class::kLookup, 1, std::vector<uint8_t>(p, p + sizeof r), kPeer);
    pump();
  }
  std::vector<int32_t> reply_ids() const {
    std::vector<int32_t> out;
    for (const Kiv_Frame& f : platform.bus->sent) {
      if (f.msg_class != kiv_class::kLookup) continue;
      LookupReply header;
      std::memcpy(&header, f.payload.data(), sizeof header);
      out.push_back(header.id);
    }
    return out;
  }
  // Index in what the bus took of the first frame of class 0 with `code`.
  size_t index_of(int16_t code) const {
    const std::vector<Kiv_Frame>& sent = platform.bus->sent;
    for (size_t i = 0; i < sent.size(); ++i) {
      if (sent[i].msg_class == kiv_class::kPlatform && sent[i].msg_code == code) return i;
    }
    return sent.size();
  }
  std::vector<std::string> trace_lines_with(const std::string& text) const {
    std::vector<std::string> out;
    for (const std::string& line : trace_lines()) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }
};

// Given lookups held during a read and then a bus that takes nothing until
// its queue is full, expect new lookups not taken (counted, never resolved
// or answered), the read's store replies still taken and the read
// acknowledged, the held lookups' replies kept beyond the bound, everything
// out in order once the bus takes frames again, one trace line at each end
// of the backlog, and lookups taken again afterwards.
TEST_F(BusBacklogComponentTest, RefusesNewLookupsWhileBackloggedAndKeepsEveryReply) {
  Kiv_Bus& bus = Kiv_Bus::instance();
  platform.deliver(kiv_class::kConfigRead, 96);
  pump();
  for (int32_t id : {11, 12, 13}) lookup(id);
  ASSERT_EQ(comp->lookups().held(), 3u);

  platform.clear_sent();
  platform.bus->room = 0;
  for (uint32_t n = 0; n < Kiv_Bus::kBacklogFrames; ++n) {
    bus.send(kMarkClass, 1, kPeer, numbered(n));
  }
  ASSERT_TRUE(bus.send_backlogged());
  size_t resolutions = resolver.started.size();
  for (int32_t id : {21, 22}) lookup(id);
  EXPECT_EQ(comp->lookups().lookups_not_taken(), 2u);
  EXPECT_EQ(resolver.started.size(), resolutions);

  std::vector<std::string> values = sample_config();
  values[2] = "False";  // named stays down: no commands to run
  for (unsigned int id = 0; id < 16; ++id) platform.deliver_value(id, values[id]);
  pump();
  EXPECT_FALSE(comp->config().reading()) << "store replies are taken while backlogged";
  EXPECT_TRUE(platform.bus->sent.empty());
  EXPECT_EQ(comp->lookups().held(), 0u);

  platform.bus->room = SIZE_MAX;
  bus.write_pending();
  EXPECT_EQ(bus.outgoing_frames(), 0u);
  EXPECT_EQ(numbers(platform.bus->sent, kMarkClass), count_up(0, Kiv_Bus::kBacklogFrames));
  EXPECT_EQ(reply_ids(), (std::vector<int32_t>{11, 12, 13}));
  EXPECT_LT(index_of(kiv_code::kConfReadAck), platform.bus->sent.size());
  EXPECT_EQ(trace_lines_with("bus_backlog:"),
            (std::vector<std::string>{
                "bus_backlog: 256 frames (9216 bytes) wait to be sent; lookup requests are not "
                "taken until half of them are out",
                "bus_backlog: down to 0 frames waiting; 2 lookup requests were not taken "
                "meanwhile"}));

  platform.clear_sent();
  lookup(31);
  EXPECT_EQ(reply_ids(), std::vector<int32_t>{31});
}

// Given a bus that takes nothing, expect a clean stop not to wait for it:
// the loop is told to end, and the frames left behind are traced.
TEST_F(BusBacklogComponentTest, CleanStopDoesNotWaitForTheBus) {
  platform.bus->room = 0;
  lookup(7);
  ASSERT_EQ(Kiv_Bus::instance().outgoing_frames(), 1u);
  comp->stop_cleanly(SIGTERM);
  EXPECT_TRUE(comp->stop_requested());
  EXPECT_EQ(trace_lines_with("left unsent"),
            std::vector<std::string>{"stop_cleanly: 2 frames left unsent"});
}

}  // namespace
