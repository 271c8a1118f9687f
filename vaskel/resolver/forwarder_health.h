// Whether the DNS forwarders in effect answer, and the alarm that says when
// none does.
//
// Each forwarder is asked directly (health_query.h), never through named,
// so that what is learned is the forwarder's own state, not named's cache.
// A round asks every forwarder at once: a query, another after kTryMs to
// those that have not answered, and after kTries such waits a forwarder
// without an answer is down. Its first well-formed reply makes it up.
//
// Rounds run only when something calls for one, so an idle daemon with
// working forwarders is never woken: after each activation (the forwarders
// may have changed), after named is started again, after a lookup failed
// for want of an answer (at most one round per kFailureRoundSeconds), when
// asked (a status request with a fresh probe), and while any forwarder is
// down, again after a back-off of 2, 4, 8 ... up to kLongestBackoffSeconds
// until it answers. A periodic round every `interval` seconds is added only
// when set.
//
// The alarm: with the DNS client enabled and at least one forwarder, a round
// in which none answers raises it (once, however long the outage lasts),
// and the first answer after that clears it. Both go to the switch's alarm
// service, the application log, the trace and syslog.
//
// Thread-safety: loop thread only. Sockets and timers live on the bus's
// loop; the loop's deliveries are public so that tests can play them.
#ifndef VASKEL_RESOLVER_FORWARDER_HEALTH_H_
#define VASKEL_RESOLVER_FORWARDER_HEALTH_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vaskel/platform/call_timer.h"
#include "vaskel/platform/kiv.h"

class publisher;

class forwarder_health {
 public:
  static constexpr int kTryMs = 2000;
  static constexpr int kTries = 2;
  static constexpr int64_t kFailureRoundSeconds = 5;
  static constexpr int kLongestBackoffSeconds = 60;

  enum class state { kUnknown, kUp, kDown };
  struct forwarder {
    std::string address;
    state health = state::kUnknown;
    int64_t rtt_us = -1;          // the last answer's round trip
    int64_t last_answer_us = -1;  // when it last answered (monotonic_us)
    unsigned failures = 0;        // rounds in a row without an answer
    int last_rcode = -1;          // the last answer's RCODE
  };

  explicit forwarder_health(publisher& publish);
  ~forwarder_health();
  forwarder_health(const forwarder_health&) = delete;
  forwarder_health& operator=(const forwarder_health&) = delete;

  // An activation put `addresses` in effect, with the DNS client enabled or
  // not. What is known of a forwarder that stays is kept; a round follows
  // when the client is enabled and there are forwarders.
  void set_forwarders(const std::vector<std::string>& addresses, bool client_enabled);
  // named was started again: a round.
  void named_restarted() { probe(nullptr); }
  // A lookup failed with a temporary or server failure: a round, unless one
  // started less than kFailureRoundSeconds ago for the same reason.
  void lookup_failed();
  // A round now, or the one running; `done` (if any) runs when it ends, at
  // once when there is nothing to ask.
  void probe(std::function<void()> done);
  // A round every `seconds` besides the others; 0 (the default) for none.
  void set_interval(int seconds) { interval_ = seconds; }
  int interval() const { return interval_; }

  const std::vector<forwarder>& forwarders() const { return forwarders_; }
  bool alarm_raised() const { return alarm_raised_; }
  // When the alarm was raised (monotonic_us); meaningful while raised.
  int64_t alarm_since_us() const { return alarm_since_us_; }
  bool probing() const { return probing_; }
  // The seconds the next round waits for, as armed after the last; 0 when
  // none is armed.
  int next_round_seconds() const { return round_timer_.armed() ? next_delay_ : 0; }

  // The wait before the round that follows `rounds_down` rounds in a row
  // with a forwarder down: 2, 4, 8 ... seconds, at most
  // kLongestBackoffSeconds.
  static int backoff_seconds(int rounds_down);

  // What the loop delivers.
  // Forwarder `index`'s socket is readable.
  void reply_readable(size_t index);
  // A try's wait has passed: the next try, or the end of the round.
  void try_expired();
  // The back-off or the interval has passed.
  void round_due() { probe(nullptr); }

 private:
  // One forwarder's part of the running round.
  struct query {
    int fd = -1;
    Kiv_Bus::Watch* watch = nullptr;
    uint16_t ids[kTries] = {};
    int64_t sent_us[kTries] = {};
    bool done = false;
  };

  bool wanted() const { return client_enabled_ && !forwarders_.empty(); }
  void start_round();
  void send_try(size_t index, int try_number);
  void end_query(size_t index);
  void stop_round();
  void end_round();
  void set_state(forwarder& f, state health);
  void raise_alarm();
  void clear_alarm(const std::string& text);

  publisher& publish_;
  std::vector<forwarder> forwarders_;
  bool client_enabled_ = false;
  // The running round: one query per forwarder, and the tries sent so far.
  std::vector<query> queries_;
  bool probing_ = false;
  int tries_sent_ = 0;
  std::vector<std::function<void()>> waiting_;
  int interval_ = 0;
  int rounds_down_ = 0;
  int next_delay_ = 0;
  bool failure_round_started_ = false;
  int64_t failure_round_us_ = 0;
  bool alarm_raised_ = false;
  int64_t alarm_since_us_ = 0;
  call_timer try_timer_;
  call_timer round_timer_;
};

// "up", "down" or "unknown", as the trace and the status report say it.
const char* state_text(forwarder_health::state health);

#endif  // VASKEL_RESOLVER_FORWARDER_HEALTH_H_
