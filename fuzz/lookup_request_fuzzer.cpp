// The lookup service on a class-113 message of any code and payload.
//
// Input: one setup byte, one byte of message code, then the payload.
//   bit 0  named runs
//   bit 1  the request arrives during a configuration read; the read then
//          completes (bit 0 decides whether that configuration runs named)
//   bit 2, 3  IPv4, IPv6 enabled
// A stand-in resolver answers every name with a few addresses that depend on
// the name (none for names that start with '!', and an empty list for names
// whose length is a multiple of 4).
//
// Checked: exactly one reply, sent to the requester with code 2 and only once
// the read (if any) has completed; its payload is 12 bytes plus 144 per
// address; it carries the request's id when the request was whole (else 0),
// and addresses only when the lookup succeeded; without named there is no
// lookup and the result is -1.
#include <netdb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/world.h"
#include "kivbus/lookup_records.h"
#include "vaskel/core/process_state.h"

namespace {

const Kiv_Address kRequester{kKivComponentNode, 42, 3};

void check(bool condition) {
  if (!condition) std::abort();
}

int resolve(const char* name, const struct addrinfo* hints, struct addrinfo** result) {
  const size_t length = std::strlen(name);
  if (length == 0 || name[0] == '!') return EAI_NONAME;
  std::vector<std::string> addresses;
  for (size_t i = 0; i < length % 4; ++i) {
    const bool v6 = (name[i] & 1) != 0;
    if (hints->ai_family == AF_INET && v6) continue;
    if (hints->ai_family == AF_INET6 && !v6) continue;
    addresses.push_back(v6 ? "2001:db8::" + std::to_string(i + 1)
                           : "192.0.2." + std::to_string(i + 1));
  }
  *result = fake_addrinfo_list(addresses, hints->ai_socktype, hints->ai_protocol);
  return 0;
}

std::vector<std::string> config(bool named, bool v4, bool v6) {
  std::vector<std::string> values = typical_config();
  values[0] = v4 ? "True" : "False";
  values[1] = v6 ? "True" : "False";
  values[2] = named ? "True" : "False";
  return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  FuzzWorld& world = FuzzWorld::get();
  vaskel_comp& comp = world.begin_input();
  world.sys().resolver = resolve;
  const uint8_t setup = data[0];
  const bool named = (setup & 0x01) != 0;
  const bool during_read = (setup & 0x02) != 0;
  const bool v4 = (setup & 0x04) != 0;
  const bool v6 = (setup & 0x08) != 0;
  const int16_t code = static_cast<int16_t>(data[1]);
  const std::vector<uint8_t> payload(data + 2, data + size);

  if (!during_read) {
    comp.config().set_reading_for_tests(false);
    comp.named().set_running_for_tests(named);
    comp.settings_for_tests().ipv4_enabled = v4;
    comp.settings_for_tests().ipv6_enabled = v6;
  }
  const bool whole = payload.size() >= sizeof(LookupRequest);
  const bool readable = whole && std::memchr(payload.data(), 0, 256) != nullptr;
  world.deliver(kiv_class::kLookup, code, payload, kRequester);
  world.pump();
  if (during_read) {
    // A request that can be read waits for the read; one that cannot is
    // refused at once.
    check(world.sent(kiv_class::kLookup, 0).size() == (readable ? 0u : 1u));
    world.read_config(config(named, v4, v6));
    check(comp.named().running() == (named && (v4 || v6)));
  }

  const std::vector<Kiv_Frame> replies = world.sent(kiv_class::kLookup, 0);
  check(replies.size() == 1);
  const Kiv_Frame& reply = replies[0];
  check(reply.msg_code == 2 && reply.to == kRequester);
  LookupReply header{};
  check(reply.payload.size() >= sizeof(header));
  std::memcpy(&header, reply.payload.data(), sizeof(header));
  check(header.count >= 0);
  check(reply.payload.size() == lookup_reply_size(static_cast<size_t>(header.count)));
  check(header.result == 0 || header.count == 0);
  if (!readable) check(header.result == EAI_FAIL);
  if (readable && !comp.named().running())
    check(header.result == -1 && world.sys().resolver_calls == 0);

  int32_t id = 0;
  if (whole) std::memcpy(&id, payload.data() + offsetof(LookupRequest, id), sizeof(id));
  check(header.id == id);
  return 0;
}
