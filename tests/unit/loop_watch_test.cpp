// The loop's other sources: descriptors, signals and a stop the process asks
// for, delivered on the loop beside the bus.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <thread>
#include <vector>

#include "vaskel/platform/kiv.h"

namespace {

// A bus whose other end the test holds, so that run_loop has a descriptor.
class LoopWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_), 0);
    Kiv_Bus::instance().use_transport(std::make_unique<Kiv_SocketTransport>(fds_[0]));
  }
  void TearDown() override {
    Kiv_Bus::instance().use_transport(nullptr);
    ::close(fds_[1]);
  }
  int fds_[2] = {-1, -1};
};

// Given a readable eventfd and a pending signal, expect each work to run on
// the loop, and a stop from inside one to end run_loop with its status.
TEST_F(LoopWatchTest, RunsWorkOnTheLoopAndStopsWithTheStatusAsked) {
  Kiv_Bus& bus = Kiv_Bus::instance();
  int efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(efd, 0);
  int readable_runs = 0;
  int signal_runs = 0;
  Kiv_Bus::Watch* readable = bus.watch_readable(efd, [&] {
    uint64_t value = 0;
    ASSERT_EQ(::read(efd, &value, sizeof(value)), static_cast<ssize_t>(sizeof(value)));
    ++readable_runs;
    ::raise(SIGUSR2);
  });
  Kiv_Bus::Watch* signal = bus.watch_signal(SIGUSR2, [&] {
    ++signal_runs;
    bus.stop_loop(7);
  });
  ASSERT_NE(readable, nullptr);
  ASSERT_NE(signal, nullptr);

  uint64_t one = 1;
  ASSERT_EQ(::write(efd, &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
  EXPECT_EQ(bus.run_loop(), 7);
  EXPECT_EQ(readable_runs, 1);
  EXPECT_EQ(signal_runs, 1);

  bus.unwatch(readable);
  bus.unwatch(signal);
  ::close(efd);
}

// Given the bus's other end closed, expect run_loop to end with 0 as ever,
// a watch left in place notwithstanding.
TEST_F(LoopWatchTest, BusLossStillEndsTheLoop) {
  Kiv_Bus& bus = Kiv_Bus::instance();
  int efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  Kiv_Bus::Watch* watch = bus.watch_readable(efd, [] {});
  ::close(fds_[1]);
  fds_[1] = -1;
  EXPECT_EQ(bus.run_loop(), 0);
  bus.unwatch(watch);
  ::close(efd);
}

}  // namespace

// Given a platform that answers a bring-up call only after 3.5 s (longer
// than any fixed wait the daemon used to allow), expect the call to get the
// answer; given one that goes away instead, expect the call to fail at once.
TEST_F(LoopWatchTest, CallsWaitForASlowPlatformWhileItLives) {
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "slow" : "gone");
    std::thread platform([this, answers] {
      uint8_t buf[kKivMaxDatagram];
      ssize_t n = ::recv(fds_[1], buf, sizeof buf, 0);
      Kiv_Frame request;
      ASSERT_TRUE(n > 0 && kiv_decode(buf, static_cast<size_t>(n), &request));
      if (!answers) {
        ::shutdown(fds_[1], SHUT_RDWR);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(3500));
      Kiv_Frame reply;
      reply.msg_class = kiv_class::kPlatform;
      reply.msg_code = kiv_code::kProducerReply;
      reply.from = request.to;
      reply.to = request.from;
      Kiv_PayloadWriter w;
      w.bytes(request.payload.data(), 4).i32(kiv_status::kOk);
      reply.payload = w.take();
      std::vector<uint8_t> datagram;
      ASSERT_TRUE(kiv_encode(reply, &datagram));
      ASSERT_EQ(::send(fds_[1], datagram.data(), datagram.size(), 0),
                static_cast<ssize_t>(datagram.size()));
    });
    int32_t status = Kiv_Bus::instance().call(kiv_code::kProducerAdd, kKivEventServer,
                                              {90, 0, 1, 0}, kiv_code::kProducerReply);
    platform.join();
    EXPECT_EQ(status, answers ? kiv_status::kOk : -1);
    TearDown();  // a fresh bus for the next case
    SetUp();
  }
}
