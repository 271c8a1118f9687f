/*
 * Builds the fixed health query around a caller's message id, and checks whether a reply answers
 * it, returning the reply's RCODE or -1. The header fields are compared against what the query
 * sent. When the reply repeats a question, its bytes are compared with kQuestion. rcode_name turns
 * an RCODE into text.
 */
#include "vaskel/resolver/health_query.h"

namespace {

constexpr size_t kHeaderBytes = 12;
// The root's name (one zero byte), type NS (2), class IN (1).
const unsigned char kQuestion[] = {0, 0, 2, 0, 1};

// Reads a big-endian 16-bit field: the bytes 0x12 0x34 give 0x1234.
unsigned word(const unsigned char* at) { return (static_cast<unsigned>(at[0]) << 8) | at[1]; }

}  // namespace

std::vector<unsigned char> health_query(uint16_t id) {
  // clang-format off
  const unsigned char query[] = {
      static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id & 0xff),
      0x01, 0x00,              // a standard query, recursion desired
      0, 1, 0, 0, 0, 0, 0, 0,  // one question
      0,                       // the root
      0, 2,                    // NS
      0, 1};                   // IN
  // clang-format on
  static_assert(sizeof(query) == kHeaderBytes + sizeof(kQuestion), "the header and the question");
  return std::vector<unsigned char>(query, query + sizeof(query));
}

int health_reply_rcode(const unsigned char* reply, size_t length, uint16_t id) {
  if (reply == nullptr || length < kHeaderBytes) return -1;
  if (word(reply) != id) return -1;
  bool response = (reply[2] & 0x80) != 0;
  // The opcode is bits 3 to 6 of the third byte; a reply[2] of 0x80 means the response bit is set
  // and the opcode is 0.
  unsigned opcode = (reply[2] >> 3) & 0x0f;
  if (!response || opcode != 0) return -1;
  int rcode = reply[3] & 0x0f;
  unsigned questions = word(reply + 4);
  // An error reply may omit the question, but a NOERROR reply without one yields -1.
  if (questions == 0) return rcode != 0 ? rcode : -1;
  if (questions != 1 || length < kHeaderBytes + sizeof(kQuestion)) return -1;
  for (size_t i = 0; i < sizeof(kQuestion); ++i) {
    if (reply[kHeaderBytes + i] != kQuestion[i]) return -1;
  }
  return rcode;
}

const char* rcode_name(int rcode) {
  static const char* const kNames[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN",
                                       "NOTIMP",  "REFUSED", "YXDOMAIN", "YXRRSET",
                                       "NXRRSET", "NOTAUTH", "NOTZONE"};
  static const char* const kOthers[] = {"RCODE11", "RCODE12", "RCODE13", "RCODE14", "RCODE15"};
  if (rcode >= 0 && rcode <= 10) return kNames[rcode];
  if (rcode >= 11 && rcode <= 15) return kOthers[rcode - 11];
  // Values outside 0 to 15, including -1 from health_reply_rcode, give an empty string.
  return "";
}
