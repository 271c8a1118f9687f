// The lookup service's records as they travel on the bus between components
// of one switch: host byte order, fixed offsets.
#ifndef KIVBUS_LOOKUP_RECORDS_H_
#define KIVBUS_LOOKUP_RECORDS_H_

#include <cstddef>
#include <cstdint>

#include "kivbus/kiv_wire.h"

struct LookupRequest {
  char name[256];
  int32_t socktype;
  int32_t protocol;
  int32_t family;
  uint8_t use_hints;
  uint8_t reserved[3];
  int32_t id;
};
static_assert(sizeof(LookupRequest) == 276, "LookupRequest is 276 bytes on the wire");
static_assert(offsetof(LookupRequest, id) == 272, "LookupRequest id at 272");

struct LookupAddress {
  int32_t flags;
  int32_t family;
  int32_t socktype;
  int32_t protocol;
  uint8_t address[128];
};
static_assert(sizeof(LookupAddress) == 144, "LookupAddress is 144 bytes on the wire");

struct LookupReply {
  int32_t id;
  int32_t result;
  int32_t count;
  // `count` LookupAddress records follow.
};
static_assert(sizeof(LookupReply) == 12, "LookupReply header is 12 bytes on the wire");

constexpr size_t lookup_reply_size(size_t count) {
  return sizeof(LookupReply) + sizeof(LookupAddress) * count;
}

struct PendingLookup {
  Kiv_Address reply_to;
  LookupRequest request;
};

#endif  // KIVBUS_LOOKUP_RECORDS_H_
