// The lookup service's requests between their arrival and their reply: held
// during a configuration read, then resolved off the event loop, each
// answered exactly once on the loop.
//
// Design considerations:
// - Only the resolution leaves the loop thread. Choosing the hints, the
//   application log, the trace, building and sending the reply stay here,
//   so a reply is byte for byte what the synchronous lookup sent, whenever
//   and in whatever order results return.
// - A requester (one address on the bus) gets its replies in the order its
//   requests arrived, as the synchronous service gave them: a reply whose
//   resolution ended early waits for the older ones of the same requester.
//   Requesters never wait for each other.
// - Nobody can take the service from the others. Each requester has a share
//   of kShare requests held or unanswered; one beyond it is answered at once
//   with EAI_AGAIN, and cheaply (no trace line of its own: one when the
//   requester first goes over its share, one with the count once it is back
//   under it). At most kMaxResolving resolutions run at once (one resolver
//   thread each), at most kResolvingPerRequester of them for one requester,
//   so a requester whose names never resolve leaves threads for everybody
//   else. Resolutions that wait for a thread wait in their requester's queue,
//   and a thread that comes free goes to the requesters in turn.
// - Everything else is bounded too: requests held during a read (kMaxHeld)
//   and requests taken while not reading and not yet answered
//   (kMaxOutstanding), over all requesters. A request beyond one of those is
//   answered at once with EAI_AGAIN and no addresses, and traced.
// - Identical requests (same name and hints) share a resolution while it
//   runs, whoever sent them, and while it waits for a thread when they come
//   from the same requester; each still gets its own reply.
// - Failed lookups reach the application log at most app_log_limit's few
//   times a minute, then as one summary record; the trace has every one.
// - On destruction the held and unanswered requests are dropped without a
//   reply, and the resolver is stopped without waiting for a resolution.
//
// Thread-safety: loop thread only.
#ifndef VASKEL_LOOKUP_LOOKUP_SERVICE_H_
#define VASKEL_LOOKUP_LOOKUP_SERVICE_H_

#include <netdb.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "kivbus/lookup_records.h"
#include "vaskel/lookup/app_log_limit.h"
#include "vaskel/os/name_resolver.h"

class lookup_host;

class lookup_service {
 public:
  static constexpr size_t kMaxHeld = 1024;
  static constexpr size_t kMaxOutstanding = 1024;
  static constexpr size_t kShare = 64;
  static constexpr size_t kMaxResolving = 16;
  static constexpr size_t kResolvingPerRequester = 4;

  using resolver_factory = std::function<std::unique_ptr<name_resolver>(name_resolver::done_fn)>;

  explicit lookup_service(lookup_host& host);
  ~lookup_service();
  lookup_service(const lookup_service&) = delete;
  lookup_service& operator=(const lookup_service&) = delete;

  // Makes the resolver with `factory` instead of the thread pool, when the
  // first name is to be resolved. Tests and benchmarks set a stand-in.
  void use_resolver(resolver_factory factory);

  // A whole, readable request: held while the component reads its
  // configuration, otherwise started (or answered at once).
  void request(const Kiv_Address& reply_to, const LookupRequest& request);
  // Starts the held requests in arrival order; after the read is acknowledged.
  void release_held();

  // Stops the resolver without waiting for a resolution and drops every
  // request without a reply; for the component's end. Nothing is answered
  // after it.
  void shutdown();

  size_t held() const { return held_.size(); }
  // Requests taken while not reading (or released after a read) and not yet
  // answered.
  size_t outstanding() const { return outstanding_; }
  // The limit on failed lookups' application-log records.
  app_log_limit& failure_log() { return failure_log_; }

  // While the bus's outgoing queue is backlogged, new requests are read and
  // not taken: no resolution, no reply (a reply would only lengthen the
  // queue that keeps the daemon's answers from leaving). Counted here,
  // traced once at each end of a backlog.
  void not_taken() {
    ++not_taken_;
    ++not_taken_in_backlog_;
  }
  void backlog_changed(bool backlogged);
  uint64_t lookups_not_taken() const { return not_taken_; }

  // What the service did since the start, for the status report.
  struct counts {
    uint64_t answered = 0;          // replies with addresses
    uint64_t failed = 0;            // replies with an error from the resolution, or none made
    uint64_t refused_at_bound = 0;  // refused or not taken at a bound (share, held, waiting,
                                    // threads, the bus's backlog)
    uint64_t cut = 0;               // replies cut to what one message holds
    uint64_t malformed = 0;         // requests that could not be read whole
  };
  counts totals() const {
    counts out = counts_;
    out.refused_at_bound += not_taken_;
    return out;
  }
  // A request that could not be read whole was refused.
  void count_malformed() { ++counts_.malformed; }

 private:
  using key = std::tuple<std::string, int, int, int>;
  // One request taken, until its reply leaves.
  struct pending {
    PendingLookup lookup;
    bool held = false;
    bool answered = false;
    bool resolved = false;  // answered with a resolution's outcome, else empty
    int result = 0;
    std::shared_ptr<struct addrinfo> list;
  };
  struct requester {
    std::deque<std::unique_ptr<pending>> replies;  // oldest first
    std::deque<uint64_t> queued;                   // resolutions waiting for a thread
    size_t resolving = 0;                          // its resolutions running
    bool over_share = false;                       // refused since it last had room
    unsigned long refused = 0;                     // refused since then, after the one traced
  };
  struct resolution {
    key what;
    struct addrinfo hints;
    Kiv_Address owner;  // whose thread it takes
    std::vector<pending*> waiters;
    bool running = false;
  };

  pending* take(const Kiv_Address& reply_to, const LookupRequest& request);
  void begin(pending* p);
  void dispatch();
  requester* next_in_turn();
  void answer(pending* p, bool resolved, int result, std::shared_ptr<struct addrinfo> list);
  // Sends the requester's replies that are due, oldest first. By value: the
  // address may live in a request that leaves here.
  void send_ready(Kiv_Address reply_to);
  void trace_refusal(const PendingLookup& lookup, const char* why);
  // Refused without being taken: traced, then answered at once.
  void refuse(const PendingLookup& lookup, const char* why);
  void refuse_beyond_share(requester* r, const Kiv_Address& reply_to, const LookupRequest& request);
  void finish(uint64_t ticket, int result, struct addrinfo* list);
  name_resolver* resolver();

  lookup_host& host_;
  resolver_factory factory_;
  std::unique_ptr<name_resolver> resolver_;
  std::map<Kiv_Address, requester> requesters_;
  std::deque<pending*> held_;  // arrival order over all requesters
  std::map<uint64_t, resolution> resolutions_;
  std::map<key, uint64_t> running_;
  Kiv_Address last_turn_{};  // the requester that got the last thread
  uint64_t next_ticket_ = 1;
  size_t outstanding_ = 0;
  size_t resolving_ = 0;
  app_log_limit failure_log_;
  counts counts_;
  uint64_t not_taken_ = 0;
  // Requests not taken in the current (or last) backlog.
  uint64_t not_taken_in_backlog_ = 0;
};

#endif  // VASKEL_LOOKUP_LOOKUP_SERVICE_H_
