/*
 * Reads lookup requests off the bus and builds and sends every reply the lookup service gives.
 * lookup_recv_msg copies the payload into a zero-filled request: a whole, terminated one goes to
 * lookup_service, and anything else is answered at once with EAI_FAIL. lookup_hints chooses what a
 * name is resolved with. reply_resolved, reply_empty and reply_refused each size a Kiv_Message for
 * their address count, fill its LookupReply header and address records, and pass it to send_reply,
 * which sets the message code, sends it through lookup_host and releases it. A failed lookup's
 * application-log record goes out only when app_log_limit admits it.
 */
#include "vaskel/lookup/lookup.h"

#include <cstring>

#include "vaskel/lookup/app_log_limit.h"
#include "vaskel/lookup/lookup_host.h"
#include "vaskel/lookup/lookup_service.h"
#include "vaskel/platform/kiv.h"
#include "vaskel/platform/log_event.h"
#include "vaskel/trace/trace_log.h"

namespace {

// The application-log message id of a failed lookup.
constexpr unsigned int kLogLookupFailed = 0x84000097;

// A request as it can be read from a payload of any size: missing bytes read
// as zero and the name always ends within its field.
struct ReadableRequest {
  LookupRequest request;
  bool whole;       // the payload held the whole record
  bool terminated;  // the name ended within its 256 bytes
};

// Copies at most sizeof(LookupRequest) bytes, so a longer payload is read up to the record's end
// and a shorter one leaves the remaining fields zero from the value-initialised r.
ReadableRequest read_request(const Kiv_Message* msg) {
  ReadableRequest r{};
  // A null payload counts as empty, whatever payload_size says.
  size_t size = msg->payload != nullptr ? msg->payload_size : 0;
  size_t copy = size < sizeof(LookupRequest) ? size : sizeof(LookupRequest);
  if (copy > 0) std::memcpy(&r.request, msg->payload, copy);
  r.whole = size >= sizeof(LookupRequest);
  if (!r.whole) r.request.id = 0;  // never a part of an id
  r.terminated =
      std::memchr(r.request.name, '\0',
                  copy < sizeof(r.request.name) ? copy : sizeof(r.request.name)) != nullptr;
  // Forced so that every later %s use of the name stops within its field, even for a payload whose
  // name never ended.
  r.request.name[sizeof(r.request.name) - 1] = '\0';
  return r;
}

Kiv_Message* new_reply(size_t count) {
  return new Kiv_Message(kiv_class::kLookup, static_cast<unsigned int>(lookup_reply_size(count)),
                         false);
}

LookupReply* reply_header(Kiv_Message* reply) { return static_cast<LookupReply*>(reply->payload); }

// The message is released with done() whether or not the bus took it, since host.send_reply leaves
// it the caller's.
void send_reply(lookup_host& host, const Kiv_Address& reply_to, Kiv_Message* reply) {
  reply->msg_code = kiv_delivered::kLookupReply;
  if (!host.send_reply(reply, reply_to)) {
    TraceLog::instance()->printf("%s: Error sending response\n", "process_lookup");
  }
  reply->done();
}

// Traces the request's line, then sends its reply.
void finish_reply(lookup_host& host, const PendingLookup& lookup, Kiv_Message* reply) {
  const LookupRequest& request = lookup.request;
  TraceLog::instance()->printf("lookup request for %s (id %d, hints %s) returned %d addresses\n",
                               request.name, request.id, request.use_hints ? "yes" : "no",
                               reply_header(reply)->count);
  // The id is written here, after the trace line, so that callers building a reply never set it
  // themselves.
  reply_header(reply)->id = request.id;
  send_reply(host, lookup.reply_to, reply);
}

// A request that cannot be read whole is answered at once with no addresses
// and EAI_FAIL, so that its sender does not wait forever; its id when the
// payload reaches that far, else 0.
void refuse_unreadable(lookup_host& host, const Kiv_Address& reply_to, const ReadableRequest& r) {
  Kiv_Message* reply = new_reply(0);
  reply_header(reply)->id = r.request.id;
  reply_header(reply)->result = EAI_FAIL;
  reply_header(reply)->count = 0;
  TraceLog::instance()->printf("%s: malformed request (id %d) refused\n", "lookup_recv_msg",
                               r.request.id);
  send_reply(host, reply_to, reply);
}

}  // namespace

// Always returns 0; an unreadable request is counted and refused, never passed to the service.
int lookup_recv_msg(lookup_host& host, lookup_service& service, Kiv_Message* msg) {
  ReadableRequest r = read_request(msg);
  if (r.whole && r.terminated) {
    service.request(msg->sender, r.request);
  } else {
    service.count_malformed();
    refuse_unreadable(host, msg->sender, r);
  }
  return 0;
}

bool lookup_hints(const LookupRequest& request, bool ipv4_enabled, bool ipv6_enabled,
                  struct addrinfo* hints) {
  // Zeroed first, so ai_flags and every field not set below are 0.
  std::memset(hints, 0, sizeof(*hints));
  // Hints asked for are passed through unchecked.
  if (request.use_hints) {
    hints->ai_family = request.family;
    hints->ai_socktype = request.socktype;
    hints->ai_protocol = request.protocol;
    return true;
  }
  if (!ipv4_enabled && !ipv6_enabled) return false;
  // Both families enabled gives AF_UNSPEC, only IPv4 gives AF_INET, only IPv6 gives AF_INET6.
  hints->ai_family = ipv4_enabled && ipv6_enabled ? AF_UNSPEC : (ipv4_enabled ? AF_INET : AF_INET6);
  hints->ai_socktype = SOCK_DGRAM;
  return true;
}

bool reply_resolved(lookup_host& host, const PendingLookup& lookup, int result,
                    const struct addrinfo* list, app_log_limit& failure_log) {
  const char* name = lookup.request.name;
  size_t count = 0;
  // Result 0 with a null list is logged as a failure too, and its reply carries result 0 and no
  // addresses.
  if (result != 0 || list == nullptr) {
    if (failure_log.admit()) {
      app_log(4, kLogLookupFailed, -1, -1, -1, -1, 8, nullptr, "DNS lookup for \"%s\" failed",
              name);
    }
    TraceLog::instance()->printf("%s: DNS lookup for \"%s\" failed (getaddrinfo returned %d)\n",
                                 "do_lookup", name, result);
  } else {
    // The addresses are counted first because the reply's payload size depends on that count.
    for (const struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) ++count;
  }
  // A failed lookup carries no addresses, whatever list came back with it.
  if (result != 0) count = 0;
  // One message holds kMaxReplyAddresses; the requester gets those rather
  // than nothing.
  bool cut = count > kMaxReplyAddresses;
  if (cut) {
    TraceLog::instance()->printf("%s: reply for %s (id %d) cut to %zu of %zu addresses\n",
                                 "do_lookup", name, lookup.request.id, kMaxReplyAddresses, count);
    count = kMaxReplyAddresses;
  }

  Kiv_Message* reply = new_reply(count);
  LookupReply* header = reply_header(reply);
  header->result = result;
  header->count = static_cast<int32_t>(count);
  // The address records follow the header directly in the payload.
  auto* records = reinterpret_cast<LookupAddress*>(header + 1);
  size_t i = 0;
  // Stopping at count means a cut reply carries the first kMaxReplyAddresses addresses in the
  // resolver's list order.
  for (const struct addrinfo* ai = list; ai != nullptr && i < count; ai = ai->ai_next, ++i) {
    LookupAddress& record = records[i];
    record.flags = ai->ai_flags;
    record.family = ai->ai_family;
    record.socktype = ai->ai_socktype;
    record.protocol = ai->ai_protocol;
    // Zero-filled so that an address shorter than the field leaves no stale bytes; the copy below
    // is capped at the field's size.
    std::memset(record.address, 0, sizeof(record.address));
    size_t length =
        ai->ai_addrlen < sizeof(record.address) ? ai->ai_addrlen : sizeof(record.address);
    if (ai->ai_addr != nullptr) std::memcpy(record.address, ai->ai_addr, length);
    // The first two bytes of the record are overwritten with ai_family as a 16-bit value, even
    // when ai_addr was null.
    uint16_t family = static_cast<uint16_t>(ai->ai_family);
    std::memcpy(record.address, &family, sizeof(family));
  }
  finish_reply(host, lookup, reply);
  return cut;
}

// The summary callback of the service's failure log; it is written with the same message id and
// level as each single failure.
void log_failures_left_out(unsigned long left_out) {
  app_log(4, kLogLookupFailed, -1, -1, -1, -1, 8, nullptr,
          "DNS lookups failed: %lu more within %ld s, not logged one by one", left_out,
          app_log_limit::kWindowSeconds);
}

// Skips finish_reply, so there is no trace line; the id is set here directly instead.
void reply_refused(lookup_host& host, const Kiv_Address& reply_to, int32_t id) {
  Kiv_Message* reply = new_reply(0);
  reply_header(reply)->id = id;
  reply_header(reply)->result = EAI_AGAIN;
  reply_header(reply)->count = 0;
  send_reply(host, reply_to, reply);
}

// Leaves the id to finish_reply, which takes it from the pending request.
void reply_empty(lookup_host& host, const PendingLookup& lookup, int result) {
  Kiv_Message* reply = new_reply(0);
  reply_header(reply)->result = result;
  reply_header(reply)->count = 0;
  finish_reply(host, lookup, reply);
}
