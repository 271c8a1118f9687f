/*
 * Rate-limits application log lines: admit() lets up to kPerWindow lines through per window of
 * kWindowSeconds and counts the rest. The first refused line arms a timer for the window's end,
 * and end_window() then passes the count to the summary callback and resets it.
 */
#include "vaskel/lookup/app_log_limit.h"

#include "vaskel/os/system.h"
#include "vaskel/platform/kiv.h"

class app_log_limit::window_timer : public Kiv_Timer {
 public:
  explicit window_timer(app_log_limit* limit) : limit_(limit) {}
  int timeout() override {
    limit_->end_window();
    return 0;
  }

 private:
  app_log_limit* limit_;
};

app_log_limit::app_log_limit(std::function<void(unsigned long)> summary)
    : summary_(std::move(summary)), timer_(new window_timer(this)) {}

app_log_limit::~app_log_limit() = default;

bool app_log_limit::admit() {
  struct timeval now;
  os().get_time(&now);
  // A clock set back ends the window too, or it could last for ever.
  if (open_ && (now.tv_sec - start_.tv_sec >= kWindowSeconds || now.tv_sec < start_.tv_sec)) {
    end_window();
  }
  if (!open_) {
    open_ = true;
    start_ = now;
    admitted_ = 0;
  }
  if (admitted_ < kPerWindow) {
    ++admitted_;
    return true;
  }
  if (left_out_++ == 0) {
    // The timer is set for what remains of the window, so a window begun 3 s ago waits
    // kWindowSeconds - 3 s; later refusals only add to the count.
    timer_->set(timeval{kWindowSeconds - (now.tv_sec - start_.tv_sec), 0}, false);
    timer_->start();
  }
  return false;
}

void app_log_limit::end_window() {
  if (timer_->armed()) Kiv_Bus::instance().disarm(timer_.get());
  open_ = false;
  unsigned long left_out = left_out_;
  left_out_ = 0;
  if (left_out > 0) summary_(left_out);
}

bool app_log_limit::summary_due() const { return left_out_ > 0 && timer_->armed(); }
