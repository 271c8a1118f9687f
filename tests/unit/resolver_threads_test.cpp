// The thread pool that resolves names off the loop, driven through the real
// loop with a fake OS whose resolver the test holds back: results reach the
// loop thread while others are still held, the bounds refuse at once, idle
// threads end, and a pool destroyed mid-resolution calls nobody back. Run
// under ThreadSanitizer by scripts/test.
#include "vaskel/os/resolver_threads.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "support/fake_system.h"
#include "vaskel/platform/kiv.h"

namespace {

// A gate the fake resolver waits at for names starting with "slow".
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void wait_for_waiters(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int waiting_ = 0;
};

class ResolverThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_), 0);
    Kiv_Bus::instance().use_transport(std::make_unique<Kiv_SocketTransport>(fds_[0]));
    sys.resolver = [this](const char* node, const struct addrinfo*, struct addrinfo** out) {
      std::string name = node;
      sigset_t mask;
      pthread_sigmask(SIG_BLOCK, nullptr, &mask);
      if (sigismember(&mask, SIGTERM) != 1 || sigismember(&mask, SIGUSR1) != 1) ++signals_open;
      if (name.compare(0, 4, "slow") == 0) gate.pass();
      int result = EAI_NONAME;
      if (name.find("fail") == std::string::npos) {
        *out = fake_addrinfo_list({"192.0.2.1"});
        result = 0;
      }
      ++returned;
      return result;
    };
  }
  void TearDown() override {
    gate.open();
    Kiv_Bus::instance().use_transport(nullptr);
    ::close(fds_[1]);
  }

  // A pool whose results are recorded, in the order the loop got them; the
  // loop stops once `stop_after` have come back.
  std::unique_ptr<resolver_threads> pool(std::chrono::milliseconds idle = resolver_threads::kIdle) {
    return resolver_threads::create(
        watch_on_loop,
        [this](uint64_t ticket, int result, struct addrinfo* list) {
          EXPECT_EQ(std::this_thread::get_id(), loop_thread);
          EXPECT_EQ(result == 0, list != nullptr);
          ended.push_back(ticket);
          if (list != nullptr) os().free_addr_info(list);
          if (on_result) on_result(ticket);
          if (ended.size() == stop_after) Kiv_Bus::instance().stop_loop(0);
        },
        idle);
  }
  struct addrinfo hints() const {
    struct addrinfo h {};
    h.ai_socktype = SOCK_DGRAM;
    return h;
  }

  FakeSystem sys;
  Gate gate;
  int fds_[2] = {-1, -1};
  std::thread::id loop_thread = std::this_thread::get_id();
  std::vector<uint64_t> ended;
  size_t stop_after = 0;
  std::function<void(uint64_t)> on_result;
  std::atomic<int> returned{0};
  std::atomic<int> signals_open{0};
};

// Given a slow name held inside the resolver, expect fast names answered on
// the loop before it, and the slow one once it is let go; the resolving
// threads take no signal (the loop thread gets them all).
TEST_F(ResolverThreadsTest, FastNamesPassASlowOne) {
  auto p = pool();
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->start(1, "slow.example", hints()));
  ASSERT_TRUE(p->start(2, "fast.example", hints()));
  ASSERT_TRUE(p->start(3, "fail.example", hints()));
  on_result = [this](uint64_t) {
    if (ended.size() == 2) gate.open();
  };
  stop_after = 3;
  EXPECT_EQ(Kiv_Bus::instance().run_loop(), 0);
  ASSERT_EQ(ended.size(), 3u);
  EXPECT_EQ(std::set<uint64_t>(ended.begin(), ended.begin() + 2), (std::set<uint64_t>{2, 3}));
  EXPECT_EQ(ended[2], 1u);
  EXPECT_EQ(sys.resolver_calls, 3);
  EXPECT_EQ(signals_open, 0);
}

// Given every thread held and the waiting room full, expect the next start
// refused at once; once let go, every accepted resolution ends exactly once
// and the threads end when idle.
TEST_F(ResolverThreadsTest, BoundsRefuseAndIdleThreadsEnd) {
  auto p = pool(std::chrono::milliseconds(20));
  ASSERT_NE(p, nullptr);
  const size_t accepted = resolver_threads::kMaxThreads + resolver_threads::kMaxWaiting;
  for (uint64_t t = 1; t <= accepted; ++t)
    ASSERT_TRUE(p->start(t, "slow" + std::to_string(t), hints())) << t;
  gate.wait_for_waiters(resolver_threads::kMaxThreads);
  EXPECT_EQ(p->threads(), resolver_threads::kMaxThreads);
  EXPECT_FALSE(p->start(accepted + 1, "slow.more", hints()));
  gate.open();
  stop_after = accepted;
  EXPECT_EQ(Kiv_Bus::instance().run_loop(), 0);
  EXPECT_EQ(std::set<uint64_t>(ended.begin(), ended.end()).size(), accepted);
  while (p->threads() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // A new burst starts threads again.
  ASSERT_TRUE(p->start(9999, "fast.again", hints()));
  stop_after = accepted + 1;
  EXPECT_EQ(Kiv_Bus::instance().run_loop(), 0);
  EXPECT_EQ(ended.back(), 9999u);
}

// Given a pool destroyed while two resolutions are held, expect it gone at
// once and nothing called back once they return.
TEST_F(ResolverThreadsTest, DestroyedWhileResolvingCallsNobody) {
  auto p = pool();
  ASSERT_TRUE(p->start(1, "slow.fail.example", hints()));
  ASSERT_TRUE(p->start(2, "slow.fail.too", hints()));
  gate.wait_for_waiters(2);
  p.reset();
  gate.open();
  while (returned < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Were anything still to come, the loop would run it now.
  Kiv_Bus::instance().pump();
  EXPECT_TRUE(ended.empty());
}

}  // namespace
