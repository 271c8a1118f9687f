// The question the daemon asks each forwarder to learn whether it answers,
// and how a reply to it is read. Pure functions over bytes, so that tests
// can feed them any packet.
//
// The question is the root's name servers (". IN NS") with recursion
// desired: every recursive server holds that answer from the moment it
// starts (its root hints), so a server that works answers at once, without
// reaching anybody else, and the query is the same small packet whatever
// the network's domain. Any well-formed reply counts as an answer, whatever
// its RCODE: a server that says REFUSED is there; whether it serves the
// switch is for the lookups to show.
#ifndef VASKEL_RESOLVER_HEALTH_QUERY_H_
#define VASKEL_RESOLVER_HEALTH_QUERY_H_

#include <cstddef>
#include <cstdint>
#include <vector>

// The query with message id `id`.
std::vector<unsigned char> health_query(uint16_t id);

// The RCODE (0 to 15) of `reply` when it is a well-formed response to
// health_query(id): a whole header, the response bit, the same id, a
// standard query, and the same one question (a server may leave the
// question out of an error reply); -1 for anything else.
int health_reply_rcode(const unsigned char* reply, size_t length, uint16_t id);

// "NOERROR", "SERVFAIL", ...; "RCODE13" for one without a common name.
const char* rcode_name(int rcode);

#endif  // VASKEL_RESOLVER_HEALTH_QUERY_H_
