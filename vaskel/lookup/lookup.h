// The lookup service: other components send a LookupRequest (class 113) and
// get back every address the system resolver finds for the name. The
// requests are kept by lookup_service between arrival and reply; the
// functions here read a request and build and send its reply.
#ifndef VASKEL_LOOKUP_LOOKUP_H_
#define VASKEL_LOOKUP_LOOKUP_H_

#include <netdb.h>

#include "kivbus/lookup_records.h"

class app_log_limit;
class lookup_host;
class lookup_service;
class Kiv_Message;

// The most addresses one reply can carry on the bus.
constexpr size_t kMaxReplyAddresses =
    (kKivMaxPayload - sizeof(LookupReply)) / sizeof(LookupAddress);

// A lookup request (class 113): a whole one goes to `service`, anything
// else is answered at once.
int lookup_recv_msg(lookup_host& host, lookup_service& service, Kiv_Message* msg);

// The hints a request is resolved with; false when it is not to be resolved
// at all (no hints asked for and neither family enabled).
bool lookup_hints(const LookupRequest& request, bool ipv4_enabled, bool ipv6_enabled,
                  struct addrinfo* hints);

// Sends the reply to a request whose resolution returned `result` and `list`
// (the list stays the caller's): the failure's trace and, when `failure_log`
// admits it, its application log, the addresses that fit in one message,
// then the request's trace line. True when the addresses were more than one
// reply holds, and the reply was cut.
bool reply_resolved(lookup_host& host, const PendingLookup& lookup, int result,
                    const struct addrinfo* list, app_log_limit& failure_log);
// The application-log record that stands for `left_out` failed lookups.
void log_failures_left_out(unsigned long left_out);
// Sends a reply with no addresses and `result`, and the request's trace line.
void reply_empty(lookup_host& host, const PendingLookup& lookup, int result);
// Sends a reply with no addresses and EAI_AGAIN, nothing traced: for a
// request refused without being taken, where the refusals themselves must
// cost next to nothing.
void reply_refused(lookup_host& host, const Kiv_Address& reply_to, int32_t id);

#endif  // VASKEL_LOOKUP_LOOKUP_H_
