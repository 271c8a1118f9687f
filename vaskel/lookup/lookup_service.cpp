#include "vaskel/lookup/lookup_service.h"

#include "vaskel/core/vaskel_comp.h"
#include "vaskel/lookup/lookup.h"
#include "vaskel/platform/resolver_threads.h"
#include "vaskel/platform/system.h"
#include "vaskel/trace/trace_log.h"

lookup_service::lookup_service(vaskel_comp* comp) : comp_(comp) {}

lookup_service::~lookup_service() { shutdown(); }

void lookup_service::shutdown() {
  // The resolver first, so that nothing ends after the requests are gone.
  resolver_.reset();
  factory_ = [](name_resolver::done_fn) { return std::unique_ptr<name_resolver>(); };
  held_.clear();
  running_.clear();
  by_key_.clear();
  outstanding_ = 0;
}

void lookup_service::use_resolver(resolver_factory factory) {
  resolver_.reset();
  factory_ = std::move(factory);
}

name_resolver* lookup_service::resolver() {
  if (resolver_ == nullptr) {
    name_resolver::done_fn done = [this](uint64_t ticket, int result, struct addrinfo* list) {
      finish(ticket, result, list);
    };
    if (factory_) {
      resolver_ = factory_(std::move(done));
    } else {
      resolver_ = resolver_threads::create(std::move(done));
    }
  }
  return resolver_.get();
}

void lookup_service::request(const Kiv_Address& reply_to, const LookupRequest& request) {
  PendingLookup lookup{reply_to, request};
  if (!comp_->reading_config) {
    begin(lookup);
  } else if (held_.size() >= kMaxHeld) {
    refuse(lookup, "held during the read");
  } else {
    held_.push_back(lookup);
  }
}

void lookup_service::release_held() {
  std::deque<PendingLookup> held;
  held.swap(held_);
  for (const PendingLookup& lookup : held) begin(lookup);
}

void lookup_service::begin(const PendingLookup& lookup) {
  if (!comp_->named_running) {
    reply_empty(comp_, lookup, -1);
    return;
  }
  struct addrinfo hints;
  if (!lookup_hints(lookup.request, &hints)) {
    reply_empty(comp_, lookup, 1);
    return;
  }
  if (outstanding_ >= kMaxOutstanding) {
    refuse(lookup, "waiting for an answer");
    return;
  }
  key what{lookup.request.name, hints.ai_family, hints.ai_socktype, hints.ai_protocol};
  auto same = by_key_.find(what);
  if (same != by_key_.end()) {
    running_[same->second].waiters.push_back(lookup);
    ++outstanding_;
    return;
  }
  name_resolver* r = resolver();
  uint64_t ticket = next_ticket_++;
  if (r == nullptr || !r->start(ticket, lookup.request.name, hints)) {
    refuse(lookup, "being resolved");
    return;
  }
  running_.emplace(ticket, resolution{what, {lookup}});
  by_key_.emplace(what, ticket);
  ++outstanding_;
}

void lookup_service::refuse(const PendingLookup& lookup, const char* why) {
  TraceLog::instance()->printf("%s: too many lookups %s, %s (id %d) refused\n", "lookup_recv_msg",
                               why, lookup.request.name, lookup.request.id);
  reply_empty(comp_, lookup, EAI_AGAIN);
}

void lookup_service::finish(uint64_t ticket, int result, struct addrinfo* list) {
  auto it = running_.find(ticket);
  if (it != running_.end()) {
    resolution done = std::move(it->second);
    running_.erase(it);
    by_key_.erase(done.what);
    outstanding_ -= done.waiters.size();
    for (const PendingLookup& lookup : done.waiters) reply_resolved(comp_, lookup, result, list);
  }
  if (list != nullptr) os().free_addr_info(list);
}
