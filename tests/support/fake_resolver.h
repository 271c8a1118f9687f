// A resolver stand-in that the test completes by hand: start() records each
// resolution and end() finishes one, in any order, with the result and list
// the test chooses or with what the fake OS's resolver answers. Installed in
// a component, it stands where the thread pool would be, so a test decides
// exactly when and in which order each lookup's resolution ends.
//
// With `by_hand` false (the default), settle() ends every started resolution
// through os() in the order started, which makes a lookup look as immediate
// as it once was to tests that are not about its timing.
#ifndef VASKEL_TESTS_SUPPORT_FAKE_RESOLVER_H_
#define VASKEL_TESTS_SUPPORT_FAKE_RESOLVER_H_

#include <netdb.h>

#include <string>
#include <vector>

#include "vaskel/os/name_resolver.h"

class vaskel_comp;

class FakeResolver {
 public:
  struct Started {
    uint64_t ticket;
    std::string name;
    struct addrinfo hints;
    bool ended;
  };

  // Makes `comp`'s lookup service resolve through this stand-in.
  void install(vaskel_comp& comp);

  // Ends started resolution `index` with `result` and `list` (handed over).
  void end(size_t index, int result, struct addrinfo* list);
  // Ends started resolution `index` with what os().get_addr_info answers.
  void end_through_os(size_t index);
  // Ends every open resolution through os(), oldest first; how many.
  size_t end_all();
  // Bus pump, then (unless by hand) end_all(), until nothing is left to do.
  void settle();
  size_t open() const;

  std::vector<Started> started;
  bool by_hand = false;
  // start() refuses while this is set, as a full resolver would.
  bool full = false;

 private:
  class Stand_in;
  name_resolver::done_fn done_;
};

#endif  // VASKEL_TESTS_SUPPORT_FAKE_RESOLVER_H_
