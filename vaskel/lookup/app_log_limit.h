// Keeps one cause of application-log records (failed lookups, say) from
// filling the switch's log, which lives in its configuration store: at most
// kPerWindow records of the cause reach the log in a window of
// kWindowSeconds; the others are only counted, and when the window ends one
// summary record says how many were left out. A window starts with the first
// record after the last one ended, and ends on the loop's timer or, should
// the timer not have run yet, at the first record past its end. Whoever asks
// still traces every one.
//
// Thread-safety: loop thread only.
#ifndef VASKEL_LOOKUP_APP_LOG_LIMIT_H_
#define VASKEL_LOOKUP_APP_LOG_LIMIT_H_

#include <sys/time.h>

#include <functional>
#include <memory>

class app_log_limit {
 public:
  static constexpr unsigned kPerWindow = 5;
  static constexpr long kWindowSeconds = 60;

  // `summary` writes the summary record for `left_out` records.
  explicit app_log_limit(std::function<void(unsigned long left_out)> summary);
  ~app_log_limit();
  app_log_limit(const app_log_limit&) = delete;
  app_log_limit& operator=(const app_log_limit&) = delete;

  // True when a record of the cause may go to the log now; otherwise it is
  // counted for the summary.
  bool admit();
  // Ends the window, with the summary record when records were left out;
  // what the timer does.
  void end_window();
  // Records were left out and the timer that ends their window is armed.
  bool summary_due() const;

 private:
  class window_timer;
  std::function<void(unsigned long)> summary_;
  std::unique_ptr<window_timer> timer_;
  bool open_ = false;
  struct timeval start_ {};
  unsigned admitted_ = 0;
  unsigned long left_out_ = 0;
};

#endif  // VASKEL_LOOKUP_APP_LOG_LIMIT_H_
