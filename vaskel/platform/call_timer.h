// A one-shot timer that runs a function on expiry, for the objects that
// keep several timers of their own. Built on Kiv_Timer's calls alone, so it
// serves with any platform layer.
#ifndef VASKEL_PLATFORM_CALL_TIMER_H_
#define VASKEL_PLATFORM_CALL_TIMER_H_

#include <functional>
#include <utility>

#include "vaskel/platform/kiv.h"

class call_timer : public Kiv_Timer {
 public:
  explicit call_timer(std::function<void()> work) : work_(std::move(work)) {}
  int timeout() override {
    work_();
    return 0;
  }

 private:
  std::function<void()> work_;
};

#endif  // VASKEL_PLATFORM_CALL_TIMER_H_
