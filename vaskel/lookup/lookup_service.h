// The lookup service's requests between their arrival and their reply: held
// during a configuration read, then resolved off the event loop, each
// answered exactly once on the loop when its resolution ends.
//
// Design considerations:
// - Only the resolution leaves the loop thread. Choosing the hints, the
//   application log, the trace, building and sending the reply stay here,
//   in the order they always had, so a reply is byte for byte what the
//   synchronous lookup sent, whenever and in whatever order results return.
// - Everything is bounded: requests held during a read (kMaxHeld), requests
//   waiting for a resolution (kMaxOutstanding), and, inside the resolver,
//   resolutions running and waiting for a thread. A request beyond a bound
//   is answered at once with EAI_AGAIN and no addresses, and traced.
// - Identical requests (same name and hints) that arrive while one is being
//   resolved share its resolution; each still gets its own reply.
// - On destruction the held and unanswered requests are dropped without a
//   reply, and the resolver is stopped without waiting for it.
//
// Thread-safety: loop thread only.
#ifndef VASKEL_LOOKUP_LOOKUP_SERVICE_H_
#define VASKEL_LOOKUP_LOOKUP_SERVICE_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "vaskel/lookup/lookup_records.h"
#include "vaskel/lookup/name_resolver.h"

class vaskel_comp;

class lookup_service {
 public:
  static constexpr size_t kMaxHeld = 1024;
  static constexpr size_t kMaxOutstanding = 1024;

  using resolver_factory = std::function<std::unique_ptr<name_resolver>(name_resolver::done_fn)>;

  explicit lookup_service(vaskel_comp* comp);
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

  // Stops the resolver without waiting for it and drops every request
  // without a reply; for the component's end. Nothing is answered after it.
  void shutdown();

  size_t held() const { return held_.size(); }
  // Requests waiting for a resolution to end.
  size_t outstanding() const { return outstanding_; }

 private:
  using key = std::tuple<std::string, int, int, int>;
  struct resolution {
    key what;
    std::vector<PendingLookup> waiters;
  };

  void begin(const PendingLookup& lookup);
  void refuse(const PendingLookup& lookup, const char* why);
  void finish(uint64_t ticket, int result, struct addrinfo* list);
  name_resolver* resolver();

  vaskel_comp* comp_;
  resolver_factory factory_;
  std::unique_ptr<name_resolver> resolver_;
  std::deque<PendingLookup> held_;
  std::map<uint64_t, resolution> running_;
  std::map<key, uint64_t> by_key_;
  uint64_t next_ticket_ = 1;
  size_t outstanding_ = 0;
};

#endif  // VASKEL_LOOKUP_LOOKUP_SERVICE_H_
