/*
 * Runs blocking address lookups on a pool of detached threads and hands each result back on the
 * loop thread. start queues a job under the shared mutex and wakes an idle thread or starts one,
 * up to kMaxThreads; a thread runs get_addr_info unlocked and appends the result to finished, and
 * the eventfd it writes makes the bus watch call hand_back, which passes every result to done_.
 * The core is held by shared_ptr so threads outliving the pool still own it; the pool's destructor
 * sets stopping and drops queued jobs. A thread idle for idle_time exits.
 */
#include "vaskel/platform/resolver_threads.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "vaskel/platform/system.h"

namespace {

struct job {
  uint64_t ticket;
  std::string name;
  struct addrinfo hints;
};

struct result {
  uint64_t ticket;
  int code;
  struct addrinfo* list;
};

}  // namespace

struct resolver_threads::core {
  core(int fd, System* system, std::chrono::milliseconds idle_time)
      : efd(fd), sys(system), idle_time(idle_time) {}
  // Runs once the pool object and every thread have let go; frees the lists of results that were
  // never handed back.
  ~core() {
    for (result& r : finished) {
      if (r.list != nullptr) sys->free_addr_info(r.list);
    }
    ::close(efd);
  }

  // Runs on a pool thread until it has been idle for idle_time or the
  // pool stops.
  static void work(std::shared_ptr<core> self) {
    std::unique_lock<std::mutex> lock(self->mutex);
    for (;;) {
      // Waits up to idle_time; if the wait ends with nothing to take, the thread exits.
      if (self->waiting.empty() && !self->stopping) {
        ++self->idle;
        self->wake.wait_for(lock, self->idle_time,
                            [&] { return !self->waiting.empty() || self->stopping; });
        --self->idle;
      }
      if (self->waiting.empty() || self->stopping) break;
      job next = std::move(self->waiting.front());
      self->waiting.pop_front();
      ++self->running;
      lock.unlock();
      struct addrinfo* list = nullptr;
      int code = self->sys->get_addr_info(next.name.c_str(), &next.hints, &list);
      lock.lock();
      --self->running;
      // The pool is gone, so done_ will never see this list; it is freed here.
      if (self->stopping) {
        if (list != nullptr) self->sys->free_addr_info(list);
        break;
      }
      // Only the empty-to-non-empty change writes the eventfd: one wake-up hands back every result
      // gathered until then.
      bool first = self->finished.empty();
      self->finished.push_back(result{next.ticket, code, list});
      if (first) {
        uint64_t one = 1;
        // An eventfd's counter cannot overflow here: the loop reads it
        // before it takes the results.
        (void)!::write(self->efd, &one, sizeof(one));
      }
    }
    --self->threads;
  }

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<job> waiting;
  std::vector<result> finished;
  int threads = 0;
  int idle = 0;
  size_t running = 0;
  bool stopping = false;
  const int efd;
  // The seam the pool was made under: a test's fake stays this pool's.
  System* const sys;
  const std::chrono::milliseconds idle_time;
};

std::unique_ptr<resolver_threads> resolver_threads::create(done_fn done,
                                                           std::chrono::milliseconds idle) {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return nullptr;
  auto shared = std::make_shared<core>(fd, &os(), idle);
  std::unique_ptr<resolver_threads> pool(new resolver_threads(shared, std::move(done)));
  resolver_threads* raw = pool.get();
  // The raw pointer stays valid because the destructor unwatches before anything else.
  pool->watch_ = Kiv_Bus::instance().watch_readable(fd, [raw] { raw->hand_back(); });
  if (pool->watch_ == nullptr) return nullptr;
  return pool;
}

resolver_threads::resolver_threads(std::shared_ptr<core> core, done_fn done)
    : core_(std::move(core)), done_(std::move(done)) {}

resolver_threads::~resolver_threads() {
  if (watch_ != nullptr) Kiv_Bus::instance().unwatch(watch_);
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->stopping = true;
  core_->waiting.clear();
  core_->wake.notify_all();
}

bool resolver_threads::start(uint64_t ticket, const std::string& name,
                             const struct addrinfo& hints) {
  std::lock_guard<std::mutex> lock(core_->mutex);
  // Bounds jobs in flight, running and waiting together, at kMaxThreads plus kMaxWaiting.
  if (core_->running + core_->waiting.size() >= kMaxThreads + kMaxWaiting) return false;
  core_->waiting.push_back(job{ticket, name, hints});
  // Enough idle threads for every waiting job: one wake suffices and no thread is started.
  if (static_cast<size_t>(core_->idle) >= core_->waiting.size()) {
    core_->wake.notify_one();
    return true;
  }
  if (core_->threads < kMaxThreads) {
    // A new thread starts with every signal blocked, so that the process's
    // signals always reach the loop thread.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    try {
      std::thread(core::work, core_).detach();
      ++core_->threads;
    } catch (const std::system_error&) {
      // No new thread now: the ones there are take it in turn, and with
      // none at all the request cannot be taken.
      if (core_->threads == 0) core_->waiting.pop_back();
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (core_->threads == 0) return false;
  }
  return true;
}

int resolver_threads::threads() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->threads;
}

void resolver_threads::hand_back() {
  uint64_t count = 0;
  // The counter is cleared before the swap: a result pushed after the swap finds finished empty
  // and writes again, so none is left without a wake-up.
  while (::read(core_->efd, &count, sizeof(count)) < 0 && errno == EINTR) {
  }
  std::vector<result> ready;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    ready.swap(core_->finished);
  }
  // Called without the lock; each list passes to done_.
  for (result& r : ready) done_(r.ticket, r.code, r.list);
}
