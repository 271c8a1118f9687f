/*
 * Checks whether each DNS forwarder answers by sending it a health query over its own socket, and
 * raises or clears the alarm for when none does. A round runs start_round, which opens one socket
 * per forwarder and sends the first try. reply_readable marks a forwarder up on its first matching
 * reply. try_expired either resends to those still silent or marks them down. end_round then
 * settles the alarm, arms the back-off or interval timer, and runs the waiting callbacks. queries_
 * is indexed in step with forwarders_, and probing_ and tries_sent_ describe the running round.
 */
#include "vaskel/resolver/forwarder_health.h"

#include <algorithm>

#include "vaskel/config/publisher.h"
#include "vaskel/os/system.h"
#include "vaskel/resolver/health_query.h"
#include "vaskel/trace/trace_log.h"

namespace {

const char kTag[] = "forwarder_health";
// A reply to ". NS" over UDP without EDNS fits; only its header and
// question are read.
constexpr size_t kReplyBytes = 512;
// Datagrams taken per wake-up: whatever floods the socket cannot hold the
// loop.
constexpr int kReadsPerWakeUp = 32;

}  // namespace

// kUnknown, and any value outside the three cases, falls through to "unknown".
const char* state_text(forwarder_health::state health) {
  switch (health) {
    case forwarder_health::state::kUp:
      return "up";
    case forwarder_health::state::kDown:
      return "down";
    case forwarder_health::state::kUnknown:
      break;
  }
  return "unknown";
}

forwarder_health::forwarder_health(publisher& publish)
    : publish_(publish),
      try_timer_([this] { try_expired(); }),
      round_timer_([this] { round_due(); }) {}

forwarder_health::~forwarder_health() {
  stop_round();
  Kiv_Bus::instance().disarm(&round_timer_);
}

// Example: 0 rounds down gives 2<<0 = 2 s, 1 gives 4, 4 gives 32, and 5 or more gives 60 at once.
// The early return keeps the shift small; negative counts act as 0.
int forwarder_health::backoff_seconds(int rounds_down) {
  if (rounds_down < 0) rounds_down = 0;
  if (rounds_down >= 5) return kLongestBackoffSeconds;
  return std::min(2 << rounds_down, kLongestBackoffSeconds);
}

void forwarder_health::set_forwarders(const std::vector<std::string>& addresses,
                                      bool client_enabled) {
  // The running round is dropped before forwarders_ is replaced, because queries_ and the watch
  // callbacks address forwarders by position.
  stop_round();
  Kiv_Bus::instance().disarm(&round_timer_);
  std::vector<forwarder> next;
  for (const std::string& address : addresses) {
    auto known = std::find_if(forwarders_.begin(), forwarders_.end(),
                              [&address](const forwarder& f) { return f.address == address; });
    // A forwarder that stays keeps its health, round trip, failures and last RCODE.
    forwarder f = known != forwarders_.end() ? *known : forwarder{};
    f.address = address;
    // Not asked while the client is off: what was known then is stale.
    if (!client_enabled) f = forwarder{address};
    next.push_back(f);
  }
  // Addresses are compared in order, so a reordered list also counts as a change and restarts the
  // back-off from 2 s.
  bool changed =
      next.size() != forwarders_.size() ||
      !std::equal(next.begin(), next.end(), forwarders_.begin(),
                  [](const forwarder& a, const forwarder& b) { return a.address == b.address; });
  forwarders_ = std::move(next);
  client_enabled_ = client_enabled;
  if (changed) rounds_down_ = 0;
  if (alarm_raised_ && !client_enabled_) {
    clear_alarm("DNS forwarders alarm cleared: the DNS client is disabled");
  } else if (alarm_raised_ && forwarders_.empty()) {
    clear_alarm("DNS forwarders alarm cleared: no forwarder is configured");
  }
  // When no round is wanted, start_round goes straight to end_round, which still runs any waiting
  // callbacks.
  start_round();
}

void forwarder_health::lookup_failed() {
  if (!wanted() || probing_) return;
  int64_t now = os().monotonic_us();
  // Example: a failure at 0 s starts a round, one at 3 s is ignored, and one at 6 s starts
  // another.
  if (failure_round_started_ && now - failure_round_us_ < kFailureRoundSeconds * 1000000) return;
  failure_round_started_ = true;
  failure_round_us_ = now;
  start_round();
}

void forwarder_health::probe(std::function<void()> done) {
  if (done) waiting_.push_back(std::move(done));
  start_round();
}

void forwarder_health::start_round() {
  if (probing_) return;
  if (!wanted()) {
    end_round();
    return;
  }
  // The round starting now stands in for the scheduled one.
  Kiv_Bus::instance().disarm(&round_timer_);
  probing_ = true;
  queries_.assign(forwarders_.size(), query{});
  for (size_t i = 0; i < forwarders_.size(); ++i) {
    query& q = queries_[i];
    q.fd = os().open_dns_socket(forwarders_[i].address.c_str());
    // A forwarder that cannot even be sent to (no route to its family) is
    // one that does not answer: it stays in the round until its end.
    if (q.fd < 0) continue;
    q.watch = Kiv_Bus::instance().watch_readable(q.fd, [this, i] { reply_readable(i); });
    send_try(i, 0);
  }
  tries_sent_ = 1;
  // Single-shot wait of kTryMs (2000 ms gives {2, 0}); try_expired restarts it for the next try.
  try_timer_.set(timeval{kTryMs / 1000, (kTryMs % 1000) * 1000}, false);
  try_timer_.start();
}

void forwarder_health::send_try(size_t index, int try_number) {
  query& q = queries_[index];
  if (q.fd < 0) return;
  // Each try gets its own random ID, so a late reply to an earlier try of the same round still
  // counts.
  q.ids[try_number] = static_cast<uint16_t>(os().random_number());
  q.sent_us[try_number] = os().monotonic_us();
  std::vector<unsigned char> packet = health_query(q.ids[try_number]);
  // A send that fails (no route, say) is a try without an answer.
  os().send_bytes(q.fd, packet.data(), packet.size());
}

void forwarder_health::reply_readable(size_t index) {
  if (!probing_ || index >= queries_.size() || queries_[index].done) return;
  query& q = queries_[index];
  unsigned char reply[kReplyBytes];
  for (int read = 0; read < kReadsPerWakeUp; ++read) {
    ssize_t n = os().receive_bytes(q.fd, reply, sizeof(reply));
    // Nothing more, or an error (a refusal by ICMP among them): no answer
    // yet; the try's wait decides.
    if (n < 0) return;
    // A datagram that matches none of the IDs sent so far is skipped, and the next one is read.
    for (int t = 0; t < tries_sent_; ++t) {
      int rcode = health_reply_rcode(reply, static_cast<size_t>(n), q.ids[t]);
      if (rcode < 0) continue;
      forwarder& f = forwarders_[index];
      int64_t now = os().monotonic_us();
      // The round trip is measured from the try whose ID matched.
      f.rtt_us = now - q.sent_us[t];
      f.last_answer_us = now;
      f.last_rcode = rcode;
      f.failures = 0;
      set_state(f, state::kUp);
      end_query(index);
      // Once every forwarder has answered or failed, the round ends without waiting for the try
      // timer.
      if (std::all_of(queries_.begin(), queries_.end(), [](const query& x) { return x.done; }))
        end_round();
      return;
    }
  }
}

void forwarder_health::try_expired() {
  if (!probing_) return;
  // With kTries = 2, the first expiry sends the second try and the second expiry marks the rest
  // down, about 4 s after the round began.
  if (tries_sent_ < kTries) {
    for (size_t i = 0; i < queries_.size(); ++i) {
      if (!queries_[i].done) send_try(i, tries_sent_);
    }
    ++tries_sent_;
    try_timer_.start();
    return;
  }
  for (size_t i = 0; i < queries_.size(); ++i) {
    if (queries_[i].done) continue;
    forwarder& f = forwarders_[i];
    ++f.failures;
    set_state(f, state::kDown);
    end_query(i);
  }
  end_round();
}

// After this, the loop delivers nothing more for this index and reply_readable ignores it.
void forwarder_health::end_query(size_t index) {
  query& q = queries_[index];
  Kiv_Bus::instance().unwatch(q.watch);
  q.watch = nullptr;
  os().close_fd(q.fd);
  q.fd = -1;
  q.done = true;
}

void forwarder_health::stop_round() {
  for (size_t i = 0; i < queries_.size(); ++i) end_query(i);
  queries_.clear();
  Kiv_Bus::instance().disarm(&try_timer_);
  probing_ = false;
}

void forwarder_health::end_round() {
  stop_round();
  if (wanted()) {
    bool any_up = false;
    bool any_down = false;
    for (const forwarder& f : forwarders_) {
      any_up = any_up || f.health == state::kUp;
      any_down = any_down || f.health == state::kDown;
    }
    // A round in which every forwarder is down or unknown raises the alarm only if it is not
    // already raised.
    if (!any_up && !alarm_raised_) raise_alarm();
    if (any_up && alarm_raised_) {
      std::string answering;
      for (const forwarder& f : forwarders_) {
        if (f.health != state::kUp) continue;
        answering += (answering.empty() ? "" : ", ") + f.address;
      }
      clear_alarm("DNS forwarders answer again (" + answering + "): alarm cleared");
    }
    next_delay_ = 0;
    if (any_down) {
      // Back-off grows per consecutive round with a forwarder down (2, 4, 8 s ...) and is capped
      // by a set interval. When all answer and no interval is set, no timer is armed.
      next_delay_ = backoff_seconds(rounds_down_++);
      if (interval_ > 0) next_delay_ = std::min(next_delay_, interval_);
    } else {
      rounds_down_ = 0;
      next_delay_ = interval_;
    }
    if (next_delay_ > 0) {
      round_timer_.set(timeval{next_delay_, 0}, false);
      round_timer_.start();
    }
  }
  // Callbacks are swapped out first, so one that calls probe starts a fresh waiting list instead
  // of growing this one.
  std::vector<std::function<void()>> waiting;
  waiting.swap(waiting_);
  for (const std::function<void()>& done : waiting) done();
}

void forwarder_health::set_state(forwarder& f, state health) {
  // The trace records only changes of state.
  if (f.health == health) return;
  TraceLog::instance()->printf("%s: %s is %s\n", kTag, f.address.c_str(), state_text(health));
  f.health = health;
}

void forwarder_health::raise_alarm() {
  std::string names;
  for (const forwarder& f : forwarders_) names += (names.empty() ? "" : ", ") + f.address;
  std::string text = "DNS forwarders do not answer: " + names;
  alarm_raised_ = true;
  alarm_since_us_ = os().monotonic_us();
  TraceLog::instance()->printf("%s: alarm raised: %s\n", kTag, text.c_str());
  publish_.forwarder_alarm(true, text.c_str());
  os().log_notice(text.c_str());
}

void forwarder_health::clear_alarm(const std::string& text) {
  alarm_raised_ = false;
  TraceLog::instance()->printf("%s: %s\n", kTag, text.c_str());
  publish_.forwarder_alarm(false, text.c_str());
  os().log_notice(text.c_str());
}
