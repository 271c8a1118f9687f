#include "vaskel/lookup/lookup.h"

#include <cstring>

#include "vaskel/core/process_state.h"
#include "vaskel/core/vaskel_comp.h"
#include "vaskel/platform/log_event.h"
#include "vaskel/platform/system.h"
#include "vaskel/trace/trace_log.h"

namespace {

// A request as it can be read from a payload of any size: missing bytes read
// as zero and the name always ends within its field.
struct ReadableRequest {
  LookupRequest request;
  bool whole;       // the payload held the whole record
  bool terminated;  // the name ended within its 256 bytes
};

ReadableRequest read_request(const Kiv_Message* msg) {
  ReadableRequest r{};
  size_t size = msg->payload != nullptr ? msg->payload_size : 0;
  size_t copy = size < sizeof(LookupRequest) ? size : sizeof(LookupRequest);
  if (copy > 0) std::memcpy(&r.request, msg->payload, copy);
  r.whole = size >= sizeof(LookupRequest);
  if (!r.whole) r.request.id = 0;  // never a part of an id
  r.terminated =
      std::memchr(r.request.name, '\0',
                  copy < sizeof(r.request.name) ? copy : sizeof(r.request.name)) != nullptr;
  r.request.name[sizeof(r.request.name) - 1] = '\0';
  return r;
}

Kiv_Message* new_reply(size_t count) {
  return new Kiv_Message(113, static_cast<unsigned int>(lookup_reply_size(count)), false);
}

LookupReply* reply_header(Kiv_Message* reply) { return static_cast<LookupReply*>(reply->payload); }

// A request that cannot be read whole is answered at once with no addresses
// and EAI_FAIL, so that its sender does not wait forever; its id when the
// payload reaches that far, else 0.
void refuse_unreadable(vaskel_comp* comp, const Kiv_Address& reply_to, const ReadableRequest& r) {
  Kiv_Message* reply = new_reply(0);
  reply_header(reply)->id = r.request.id;
  reply_header(reply)->result = EAI_FAIL;
  reply_header(reply)->count = 0;
  reply->msg_code = 2;
  TraceLog::instance()->printf("%s: malformed request (id %d) refused\n", "lookup_recv_msg",
                               r.request.id);
  if (comp->send_msg(reply, reply_to, false) == 0) {
    TraceLog::instance()->printf("%s: Error sending response\n", "process_lookup");
  }
  reply->done();
}

}  // namespace

int lookup_recv_msg(vaskel_comp* comp, Kiv_Message* msg) {
  Kiv_Address reply_to = msg->sender;
  ReadableRequest r = read_request(msg);
  // Checked before queueing, so that a held request is answered as it would
  // have been at once.
  bool readable = r.whole && r.terminated;
  if (!comp->reading_config) {
    if (readable) {
      process_lookup(comp, reply_to, &r.request);
    } else {
      refuse_unreadable(comp, reply_to, r);
    }
    return 0;
  }
  if (!readable) {
    refuse_unreadable(comp, reply_to, r);
    return 0;
  }
  comp->pending_lookups.push_back(PendingLookup{reply_to, r.request});
  return 0;
}

int process_lookup(vaskel_comp* comp, const Kiv_Address& reply_to, const LookupRequest* request) {
  Kiv_Message* reply = nullptr;
  if (comp->named_running) {
    do_lookup(comp, request, &reply);
  } else {
    reply = new_reply(0);
    reply_header(reply)->result = -1;
    reply_header(reply)->count = 0;
  }
  TraceLog::instance()->printf("lookup request for %s (id %d, hints %s) returned %d addresses\n",
                               request->name, request->id, request->use_hints ? "yes" : "no",
                               reply_header(reply)->count);
  reply_header(reply)->id = request->id;
  reply->msg_code = 2;
  if (comp->send_msg(reply, reply_to, false) == 0) {
    TraceLog::instance()->printf("%s: Error sending response\n", "process_lookup");
  }
  reply->done();
  return 0;
}

int do_lookup(vaskel_comp*, const LookupRequest* request, Kiv_Message** reply) {
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  bool resolve = true;
  if (request->use_hints) {
    hints.ai_family = request->family;
    hints.ai_socktype = request->socktype;
    hints.ai_protocol = request->protocol;
  } else if (ipv4_enabled || ipv6_enabled) {
    hints.ai_family =
        ipv4_enabled && ipv6_enabled ? AF_UNSPEC : (ipv4_enabled ? AF_INET : AF_INET6);
    hints.ai_socktype = SOCK_DGRAM;
  } else {
    resolve = false;
  }

  int result = 1;
  size_t count = 0;
  struct addrinfo* list = nullptr;
  if (resolve) {
    result = os().get_addr_info(request->name, &hints, &list);
    if (result != 0 || list == nullptr) {
      app_log(4, 0x84000097, -1, -1, -1, -1, 8, nullptr, "DNS lookup for \"%s\" failed",
              request->name);
      TraceLog::instance()->printf("%s: DNS lookup for \"%s\" failed (getaddrinfo returned %d)\n",
                                   "do_lookup", request->name, result);
    } else {
      for (struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) ++count;
    }
  }
  // A failed lookup carries no addresses, whatever list came back with it.
  if (result != 0) count = 0;

  *reply = new_reply(count);
  LookupReply* header = reply_header(*reply);
  header->result = result;
  header->count = static_cast<int32_t>(count);
  auto* records = reinterpret_cast<LookupAddress*>(header + 1);
  size_t i = 0;
  for (struct addrinfo* ai = list; ai != nullptr && i < count; ai = ai->ai_next, ++i) {
    LookupAddress& record = records[i];
    record.flags = ai->ai_flags;
    record.family = ai->ai_family;
    record.socktype = ai->ai_socktype;
    record.protocol = ai->ai_protocol;
    std::memset(record.address, 0, sizeof(record.address));
    size_t length =
        ai->ai_addrlen < sizeof(record.address) ? ai->ai_addrlen : sizeof(record.address);
    if (ai->ai_addr != nullptr) std::memcpy(record.address, ai->ai_addr, length);
    uint16_t family = static_cast<uint16_t>(ai->ai_family);
    std::memcpy(record.address, &family, sizeof(family));
  }
  if (list != nullptr) os().free_addr_info(list);
  return 0;
}
