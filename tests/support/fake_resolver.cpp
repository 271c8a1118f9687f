/*
 * Replaces the component's resolver factory with one that hands out Stand_in objects. Each
 * Stand_in records every start() in started, and the factory keeps the completion callback, so
 * end() can report a chosen result for any started ticket in any order.
 */
#include "support/fake_resolver.h"

#include <memory>
#include <stdexcept>

#include "vaskel/core/vaskel_comp.h"
#include "vaskel/os/system.h"
#include "vaskel/platform/kiv.h"

class FakeResolver::Stand_in : public name_resolver {
 public:
  explicit Stand_in(FakeResolver* owner) : owner_(owner) {}
  // Clears the kept callback, so a resolution ended after the resolver is gone frees its list
  // through os() instead.
  ~Stand_in() override { owner_->done_ = nullptr; }
  bool start(uint64_t ticket, const std::string& name, const struct addrinfo& hints) override {
    if (owner_->full) return false;
    owner_->started.push_back(Started{ticket, name, hints, false});
    return true;
  }

 private:
  FakeResolver* owner_;
};

void FakeResolver::install(vaskel_comp& comp) {
  comp.lookups().use_resolver([this](name_resolver::done_fn done) {
    done_ = std::move(done);
    return std::unique_ptr<name_resolver>(new Stand_in(this));
  });
}

void FakeResolver::end(size_t index, int result, struct addrinfo* list) {
  Started& s = started.at(index);
  // Ending an index twice throws, and at() throws for an index past started.
  if (s.ended) throw std::logic_error("resolution " + std::to_string(index) + " ended twice");
  s.ended = true;
  if (done_) {
    done_(s.ticket, result, list);
  } else if (list != nullptr) {
    os().free_addr_info(list);
  }
}

void FakeResolver::end_through_os(size_t index) {
  const Started& s = started.at(index);
  struct addrinfo* list = nullptr;
  int result = os().get_addr_info(s.name.c_str(), &s.hints, &list);
  end(index, result, list);
}

size_t FakeResolver::end_all() {
  size_t ended = 0;
  for (size_t i = 0; i < started.size(); ++i) {
    if (started[i].ended) continue;
    end_through_os(i);
    ++ended;
  }
  return ended;
}

void FakeResolver::settle() {
  for (;;) {
    Kiv_Bus::instance().pump();
    // Ending resolutions can queue new bus traffic and new lookups, so the loop repeats until a
    // round ends none; with by_hand it pumps once.
    if (by_hand || end_all() == 0) return;
  }
}

size_t FakeResolver::open() const {
  size_t n = 0;
  for (const Started& s : started) n += s.ended ? 0 : 1;
  return n;
}
