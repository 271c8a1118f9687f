// Where the lookup service has its names resolved: away from the event loop,
// so that a name whose server never answers holds nobody but its requesters.
//
// The service calls start() on the loop thread. A resolution it accepts ends
// with exactly one call of the `done` function given at construction, on the
// loop thread and never inside start(), unless the resolver is destroyed
// first; after its destructor nothing is called any more. `done` owns the
// list it is given and releases it with os().free_addr_info().
#ifndef VASKEL_OS_NAME_RESOLVER_H_
#define VASKEL_OS_NAME_RESOLVER_H_

#include <netdb.h>

#include <cstdint>
#include <functional>
#include <string>

// Has the caller's event loop call `on_readable` whenever `fd` is readable;
// returns what ends that watch, or an empty function when the loop refuses.
using watch_fd_fn = std::function<std::function<void()>(int fd, std::function<void()> on_readable)>;

class name_resolver {
 public:
  using done_fn = std::function<void(uint64_t ticket, int result, struct addrinfo* list)>;

  virtual ~name_resolver() = default;

  // Starts resolving `name` with `hints` (flags, family, socket type and
  // protocol; the service argument is always null). False when the resolver
  // has no room for it now: the caller answers at once.
  virtual bool start(uint64_t ticket, const std::string& name, const struct addrinfo& hints) = 0;
};

#endif  // VASKEL_OS_NAME_RESOLVER_H_
