#include "vaskel/os/resolver_threads.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <iterator>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "vaskel/os/system.h"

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

// One pool thread. Its entry stays in the core for as long as the thread can
// reach it, so the thread's own marks are always written into live memory.
struct worker {
  std::thread thread;
  bool resolving = false;  // inside getaddrinfo()
  bool ended = false;      // out of its loop: joining it does not wait
};

void join_all(std::list<worker>* workers) {
  for (worker& w : *workers) w.thread.join();
}

}  // namespace

struct resolver_threads::core {
  core(int fd, System* system, std::chrono::milliseconds idle_time)
      : efd(fd), sys(system), idle_time(idle_time) {}
  ~core() {
    for (result& r : finished) {
      if (r.list != nullptr) sys->free_addr_info(r.list);
    }
    ::close(efd);
  }

  // Runs on a pool thread until it has been idle for idle_time or the
  // pool stops.
  static void work(std::shared_ptr<core> self, worker* me) {
    std::unique_lock<std::mutex> lock(self->mutex);
    for (;;) {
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
      me->resolving = true;
      lock.unlock();
      struct addrinfo* list = nullptr;
      int code = self->sys->get_addr_info(next.name.c_str(), &next.hints, &list);
      lock.lock();
      me->resolving = false;
      --self->running;
      if (self->stopping) {
        if (list != nullptr) self->sys->free_addr_info(list);
        break;
      }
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
    me->ended = true;
  }

  // Takes out the entries of the threads that have left their loop, to be
  // joined without the lock.
  std::list<worker> take_ended() {
    std::list<worker> out;
    for (auto it = workers.begin(); it != workers.end();) {
      auto next = std::next(it);
      if (it->ended) out.splice(out.end(), workers, it);
      it = next;
    }
    return out;
  }

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<job> waiting;
  std::vector<result> finished;
  std::list<worker> workers;
  int threads = 0;
  int idle = 0;
  size_t running = 0;
  bool stopping = false;
  const int efd;
  // The seam the pool was made under: a test's fake stays this pool's.
  System* const sys;
  const std::chrono::milliseconds idle_time;
};

std::unique_ptr<resolver_threads> resolver_threads::create(const watch_fd_fn& watch, done_fn done,
                                                           std::chrono::milliseconds idle) {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return nullptr;
  auto shared = std::make_shared<core>(fd, &os(), idle);
  std::unique_ptr<resolver_threads> pool(new resolver_threads(shared, std::move(done)));
  resolver_threads* raw = pool.get();
  pool->unwatch_ = watch(fd, [raw] { raw->hand_back(); });
  if (!pool->unwatch_) return nullptr;
  return pool;
}

resolver_threads::resolver_threads(std::shared_ptr<core> core, done_fn done)
    : core_(std::move(core)), done_(std::move(done)) {}

resolver_threads::~resolver_threads() {
  if (unwatch_) unwatch_();
  std::list<worker> ending;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->stopping = true;
    core_->waiting.clear();
    core_->wake.notify_all();
    // A thread inside getaddrinfo() is let go; every other one leaves its
    // loop at once and is joined, so that what the C library keeps per
    // thread is released before the process ends.
    for (auto it = core_->workers.begin(); it != core_->workers.end();) {
      auto next = std::next(it);
      if (it->resolving) {
        it->thread.detach();
      } else {
        ending.splice(ending.end(), core_->workers, it);
      }
      it = next;
    }
  }
  join_all(&ending);
}

bool resolver_threads::start(uint64_t ticket, const std::string& name,
                             const struct addrinfo& hints) {
  std::list<worker> ended;
  std::unique_lock<std::mutex> lock(core_->mutex);
  ended = core_->take_ended();
  lock.unlock();
  join_all(&ended);
  lock.lock();
  if (core_->running + core_->waiting.size() >= kMaxThreads + kMaxWaiting) return false;
  core_->waiting.push_back(job{ticket, name, hints});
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
    core_->workers.emplace_back();
    try {
      core_->workers.back().thread = std::thread(core::work, core_, &core_->workers.back());
      ++core_->threads;
    } catch (const std::system_error&) {
      // No new thread now: the ones there are take it in turn, and with
      // none at all the request cannot be taken.
      core_->workers.pop_back();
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
  while (::read(core_->efd, &count, sizeof(count)) < 0 && errno == EINTR) {
  }
  std::vector<result> ready;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    ready.swap(core_->finished);
  }
  for (result& r : ready) done_(r.ticket, r.code, r.list);
}
