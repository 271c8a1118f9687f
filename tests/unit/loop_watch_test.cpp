// The loop's other sources: descriptors, signals and a stop the process asks
// for, delivered on the loop beside the bus.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>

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
