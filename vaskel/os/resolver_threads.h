// Resolves names on a small pool of threads that grows on demand and shrinks
// when idle; results come back to the event loop through an eventfd that the
// loop watches, and `done` runs there.
//
// Design considerations:
// - getaddrinfo() cannot be cancelled, and the system resolver may wait for
//   a silent server for as long as resolv.conf's timeouts and attempts add
//   up to. A thread per resolution (up to kMaxThreads) is the simplest way to
//   let any number of slow names run beside fast ones with the same call,
//   name and hints as ever, through the OS seam.
// - Idle, the pool has no threads at all: a thread with nothing to do for
//   kIdleSeconds ends, so an idle daemon has no extra threads and no
//   wake-ups. A burst starts threads again (tens of microseconds each).
// - Threads share the pool's core (queue, results, eventfd) with it. The
//   destructor never waits for a resolution: it marks the core stopping,
//   forgets the eventfd's watch, joins the threads that are not inside
//   getaddrinfo (they end at once) and lets the others go; one of those
//   releases its result when it returns and the last one out closes the
//   eventfd. So the daemon's exit never waits for a slow name, and what the
//   C library keeps for each idle thread (its resolver state) is released
//   before the process ends. A thread that ended idle is joined at the next
//   start().
// - Bounded: at most kMaxThreads resolutions run and kMaxWaiting wait for a
//   thread; start() refuses the one beyond.
//
// Thread-safety: start() and the destructor run on the loop thread; the
// core's lock guards everything the threads share with it.
#ifndef VASKEL_OS_RESOLVER_THREADS_H_
#define VASKEL_OS_RESOLVER_THREADS_H_

#include <chrono>
#include <memory>

#include "vaskel/os/name_resolver.h"

class resolver_threads : public name_resolver {
 public:
  static constexpr int kMaxThreads = 16;
  static constexpr size_t kMaxWaiting = 256;
  static constexpr std::chrono::milliseconds kIdle{5000};

  // Null when no eventfd can be made or `watch` refuses it. `watch` has the
  // caller's loop call back when the eventfd is readable. A thread ends
  // after `idle` without work.
  static std::unique_ptr<resolver_threads> create(const watch_fd_fn& watch, done_fn done,
                                                  std::chrono::milliseconds idle = kIdle);
  ~resolver_threads() override;

  bool start(uint64_t ticket, const std::string& name, const struct addrinfo& hints) override;

  // Threads alive now (running or idle); for tests and benchmarks.
  int threads() const;

  struct core;

 private:
  resolver_threads(std::shared_ptr<core> core, done_fn done);
  void hand_back();

  std::shared_ptr<core> core_;
  done_fn done_;
  std::function<void()> unwatch_;
};

#endif  // VASKEL_OS_RESOLVER_THREADS_H_
