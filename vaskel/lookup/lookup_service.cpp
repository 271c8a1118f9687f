/*
 * Keeps each taken request from its arrival until its reply leaves. request() checks the
 * requester's share, then holds the request during a configuration read or takes it and calls
 * begin(). begin() answers at once, joins an identical resolution, or queues a new ticket on its
 * requester; dispatch() gives free thread slots to the requesters in turn and starts the resolver.
 * finish() runs on the loop when a resolution ends and answers every waiter with one shared list.
 * answer() marks a request, and send_ready() sends the requester's replies in arrival order,
 * stopping at the first one not yet answered. Each pending is owned by its requester's replies
 * deque; held_ and the waiters only point into it.
 */
#include "vaskel/lookup/lookup_service.h"

#include <utility>

#include "vaskel/lookup/lookup.h"
#include "vaskel/lookup/lookup_host.h"
#include "vaskel/os/resolver_threads.h"
#include "vaskel/os/system.h"
#include "vaskel/platform/kiv.h"
#include "vaskel/trace/trace_log.h"

// A resolution never waits inside the pool for a thread: it waits here, in
// its requester's queue, where the turns are taken.
static_assert(lookup_service::kMaxResolving <= resolver_threads::kMaxThreads,
              "every resolution started has a thread of its own");
static_assert(lookup_service::kResolvingPerRequester < lookup_service::kMaxResolving,
              "one requester always leaves threads for the others");

// The failure log's summary callback writes the one record that stands for the failures left out.
lookup_service::lookup_service(lookup_host& host)
    : host_(host), failure_log_([](unsigned long left_out) { log_failures_left_out(left_out); }) {}

lookup_service::~lookup_service() { shutdown(); }

void lookup_service::shutdown() {
  // The resolver first, so that nothing ends after the requests are gone.
  resolver_.reset();
  // After this, resolver() makes no resolver, so dispatch() answers anything queued with EAI_AGAIN
  // rather than building a new pool.
  factory_ = [](name_resolver::done_fn) { return std::unique_ptr<name_resolver>(); };
  held_.clear();
  resolutions_.clear();
  running_.clear();
  requesters_.clear();
  // The counters go back to zero along with the requests they counted.
  outstanding_ = 0;
  resolving_ = 0;
}

void lookup_service::use_resolver(resolver_factory factory) {
  // The current resolver is dropped, so the next resolver() call builds one with the new factory.
  resolver_.reset();
  factory_ = std::move(factory);
}

// Built lazily. Its done function captures this, which is why shutdown(), called from the
// destructor, resets the resolver before anything else.
name_resolver* lookup_service::resolver() {
  if (resolver_ == nullptr) {
    name_resolver::done_fn done = [this](uint64_t ticket, int result, struct addrinfo* list) {
      finish(ticket, result, list);
    };
    if (factory_) {
      resolver_ = factory_(std::move(done));
    } else {
      // create() can return null; dispatch() then answers the waiting requests at once.
      resolver_ = resolver_threads::create(watch_on_loop, std::move(done));
    }
  }
  return resolver_.get();
}

void lookup_service::request(const Kiv_Address& reply_to, const LookupRequest& request) {
  // The share comes first and costs one look-up: a flood of refusals must
  // not take the loop from everyone else.
  auto known = requesters_.find(reply_to);
  // replies holds both held and unanswered requests: with 64 in it, the 65th request is refused.
  if (known != requesters_.end() && known->second.replies.size() >= kShare) {
    refuse_beyond_share(&known->second, reply_to, request);
    return;
  }
  // Held requests are bounded by kMaxHeld and do not count in outstanding_.
  if (host_.reading_config()) {
    if (held_.size() >= kMaxHeld) {
      refuse(PendingLookup{reply_to, request}, "held during the read");
      return;
    }
    pending* p = take(reply_to, request);
    p->held = true;
    held_.push_back(p);
    return;
  }
  if (outstanding_ >= kMaxOutstanding) {
    refuse(PendingLookup{reply_to, request}, "waiting for an answer");
    return;
  }
  // The request is taken before begin() because begin() may answer it at once, and send_ready()
  // finds replies only in the requester's deque.
  pending* p = take(reply_to, request);
  ++outstanding_;
  begin(p);
  dispatch();
}

void lookup_service::release_held() {
  std::deque<pending*> held;
  // Swapped out first, so held_ is empty by the time any reply is sent.
  held.swap(held_);
  // Every released request counts as outstanding before any of them begins, so outstanding_
  // already covers each one when begin() answers it at once and send_ready() takes it off.
  for (pending* p : held) {
    p->held = false;
    ++outstanding_;
  }
  for (pending* p : held) begin(p);
  dispatch();
}

lookup_service::pending* lookup_service::take(const Kiv_Address& reply_to,
                                              const LookupRequest& request) {
  // The requester's deque owns the request; the raw pointer returned stays valid until
  // send_ready() pops it.
  std::unique_ptr<pending> p(new pending);
  p->lookup = PendingLookup{reply_to, request};
  pending* raw = p.get();
  requesters_[reply_to].replies.push_back(std::move(p));
  return raw;
}

void lookup_service::begin(pending* p) {
  // named not running gives an empty reply with result -1; no family to resolve with gives result
  // 1.
  if (!host_.named_running()) {
    answer(p, false, -1, nullptr);
    return;
  }
  struct addrinfo hints;
  if (!lookup_hints(p->lookup.request, host_.ipv4_enabled(), host_.ipv6_enabled(), &hints)) {
    answer(p, false, 1, nullptr);
    return;
  }
  // Since lookup_hints always leaves ai_flags at 0, name, family, socket type and protocol are
  // enough to tell two resolutions apart.
  key what{p->lookup.request.name, hints.ai_family, hints.ai_socktype, hints.ai_protocol};
  auto same = running_.find(what);
  // A running resolution is shared whichever requester started it.
  if (same != running_.end()) {
    resolutions_[same->second].waiters.push_back(p);
    return;
  }
  const Kiv_Address& from = p->lookup.reply_to;
  requester& r = requesters_[from];
  // Only this requester's own queue is searched, linearly, so identical names from different
  // requesters queue separately.
  for (uint64_t ticket : r.queued) {
    resolution& queued = resolutions_[ticket];
    if (queued.what == what) {
      queued.waiters.push_back(p);
      return;
    }
  }
  uint64_t ticket = next_ticket_++;
  // The new resolution is charged to this requester's thread limit, with p as its first waiter.
  resolutions_.emplace(ticket, resolution{what, hints, from, {p}, false});
  r.queued.push_back(ticket);
}

// With requesters A, B and C and last_turn_ B, the order tried is C, A, then B. Round 1's range
// ends at upper_bound, so it includes last_turn_ itself, and an erased last_turn_ still works as a
// bound.
lookup_service::requester* lookup_service::next_in_turn() {
  // The requesters after the one served last, then from the first: each in
  // turn gets a thread, whoever asked most.
  auto after = requesters_.upper_bound(last_turn_);
  for (int round = 0; round < 2; ++round) {
    auto from = round == 0 ? after : requesters_.begin();
    auto to = round == 0 ? requesters_.end() : after;
    for (auto it = from; it != to; ++it) {
      requester& r = it->second;
      if (!r.queued.empty() && r.resolving < kResolvingPerRequester) {
        last_turn_ = it->first;
        return &r;
      }
    }
  }
  return nullptr;
}

void lookup_service::dispatch() {
  // Runs until every slot is taken or no requester has both queued work and room under
  // kResolvingPerRequester.
  while (resolving_ < kMaxResolving) {
    requester* r = next_in_turn();
    if (r == nullptr) return;
    uint64_t ticket = r->queued.front();
    r->queued.pop_front();
    auto it = resolutions_.find(ticket);
    resolution& next = it->second;
    // Another requester's identical resolution started meanwhile: share it.
    auto same = running_.find(next.what);
    // The queued ticket is dropped and its waiters join the running one; the queued ticket's owner
    // is charged no thread.
    if (same != running_.end()) {
      std::vector<pending*>& waiters = resolutions_[same->second].waiters;
      waiters.insert(waiters.end(), next.waiters.begin(), next.waiters.end());
      resolutions_.erase(it);
      continue;
    }
    name_resolver* pool = resolver();
    // On a refusal each waiter gets EAI_AGAIN as not resolved, which send_ready() counts under
    // refused_at_bound.
    if (pool == nullptr || !pool->start(ticket, std::get<0>(next.what), next.hints)) {
      std::vector<pending*> waiters = std::move(next.waiters);
      resolutions_.erase(it);
      for (pending* p : waiters) {
        trace_refusal(p->lookup, "being resolved");
        answer(p, false, EAI_AGAIN, nullptr);
      }
      continue;
    }
    next.running = true;
    running_.emplace(next.what, ticket);
    ++r->resolving;
    ++resolving_;
  }
}

// Only marks the request; its reply leaves once every older request of the same requester is
// answered.
void lookup_service::answer(pending* p, bool resolved, int result,
                            std::shared_ptr<struct addrinfo> list) {
  p->answered = true;
  p->resolved = resolved;
  p->result = result;
  p->list = std::move(list);
  send_ready(p->lookup.reply_to);
}

void lookup_service::send_ready(Kiv_Address reply_to) {
  auto it = requesters_.find(reply_to);
  if (it == requesters_.end()) return;
  requester& r = it->second;
  // The loop stops at the first unanswered request, which keeps the arrival order even when later
  // resolutions end first.
  while (!r.replies.empty() && r.replies.front()->answered) {
    std::unique_ptr<pending> p = std::move(r.replies.front());
    r.replies.pop_front();
    --outstanding_;
    if (p->resolved) {
      // reply_resolved returns true when the reply was cut to what one message holds.
      if (reply_resolved(host_, p->lookup, p->result, p->list.get(), failure_log_)) ++counts_.cut;
    } else {
      reply_empty(host_, p->lookup, p->result);
    }
    // A resolution with result 0 but a null list counts as failed, as do the empty replies with -1
    // or 1.
    if (p->resolved && p->result == 0 && p->list != nullptr) {
      ++counts_.answered;
    } else if (p->result == EAI_AGAIN && !p->resolved) {
      ++counts_.refused_at_bound;  // no thread would take it
    } else {
      ++counts_.failed;
    }
  }
  // The requester is back under its share: one trace line gives how many more were refused after
  // the first traced one.
  if (r.over_share && r.replies.size() < kShare) {
    TraceLog::instance()->printf("%s: %s under its share again, %lu more lookups refused\n",
                                 "lookup_recv_msg", kiv_address_text(reply_to).c_str(), r.refused);
    r.over_share = false;
    r.refused = 0;
  }
  // An idle requester's entry is erased, so its next request starts with a fresh share state.
  if (r.replies.empty() && r.queued.empty() && r.resolving == 0) requesters_.erase(it);
}

void lookup_service::trace_refusal(const PendingLookup& lookup, const char* why) {
  TraceLog::instance()->printf("%s: too many lookups %s, %s (id %d) refused\n", "lookup_recv_msg",
                               why, lookup.request.name, lookup.request.id);
}

void lookup_service::refuse(const PendingLookup& lookup, const char* why) {
  ++counts_.refused_at_bound;
  trace_refusal(lookup, why);
  reply_empty(host_, lookup, EAI_AGAIN);
}

// Only the first refusal over the share is traced; later ones are counted in r->refused and
// reported when the requester is back under its share.
void lookup_service::refuse_beyond_share(requester* r, const Kiv_Address& reply_to,
                                         const LookupRequest& request) {
  ++counts_.refused_at_bound;
  if (r->over_share) {
    ++r->refused;
  } else {
    r->over_share = true;
    TraceLog::instance()->printf("%s: %s has %zu lookups unanswered, %s (id %d) refused\n",
                                 "lookup_recv_msg", kiv_address_text(reply_to).c_str(), kShare,
                                 request.name, request.id);
  }
  reply_refused(host_, reply_to, request.id);
}

void lookup_service::finish(uint64_t ticket, int result, struct addrinfo* list) {
  // Shared by every waiter's reply, however long each waits for its turn.
  std::shared_ptr<struct addrinfo> shared;
  // The list is wrapped before the ticket is looked up, so it is freed even when the ticket is
  // unknown, as after shutdown() cleared resolutions_.
  if (list != nullptr) shared.reset(list, [](struct addrinfo* l) { os().free_addr_info(l); });
  auto it = resolutions_.find(ticket);
  if (it == resolutions_.end()) return;
  // The resolution is moved out and erased before any waiter is answered, and running_ loses its
  // key, so a new identical request starts a fresh resolution.
  resolution done = std::move(it->second);
  resolutions_.erase(it);
  running_.erase(done.what);
  --resolving_;
  auto owner = requesters_.find(done.owner);
  if (owner != requesters_.end()) --owner->second.resolving;
  for (pending* p : done.waiters) answer(p, true, result, shared);
  // Told after the replies are sent; only EAI_AGAIN and EAI_FAIL count as failures here.
  if (result == EAI_AGAIN || result == EAI_FAIL) host_.lookup_failed();
  // The resolution's slot is free again, so waiting resolutions can start.
  dispatch();
}

// Only traces; the count is reset when a backlog starts, so the closing line counts that backlog
// alone.
void lookup_service::backlog_changed(bool backlogged) {
  Kiv_Bus& bus = Kiv_Bus::instance();
  if (backlogged) {
    not_taken_in_backlog_ = 0;
    TraceLog::instance()->printf(
        "%s: %zu frames (%zu bytes) wait to be sent; lookup requests are not taken until half "
        "of them are out\n",
        "bus_backlog", bus.outgoing_frames(), bus.outgoing_bytes());
  } else {
    TraceLog::instance()->printf(
        "%s: down to %zu frames waiting; %llu lookup requests were not taken meanwhile\n",
        "bus_backlog", bus.outgoing_frames(),
        static_cast<unsigned long long>(not_taken_in_backlog_));
  }
}
