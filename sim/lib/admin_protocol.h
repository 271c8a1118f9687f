// The simulator's administration protocol: how kivctl asks kivsim to show
// and change the simulated switch. Requests are class-0 frames with codes
// from kiv_code::kAdminFirst on, sent to kKivSimAdmin; the reply to a request
// has the request's code + 1 and goes back to the asking connection.
//
// Every request starts with u32 seq. Every reply starts with
//   u32 seq, i32 status (kiv_status::kOk or kAdminFailed), text message
// where the message says what went wrong (empty on success), followed by the
// request's reply body. Most bodies are "lines": u32 n, then n texts, each
// one line of output as the simulator renders it, so that the command line
// only prints them. A lines body never exceeds the bus's payload limit: when
// a record list is too long for it, the newest records are kept.
#ifndef VASKEL_SIM_LIB_ADMIN_PROTOCOL_H_
#define VASKEL_SIM_LIB_ADMIN_PROTOCOL_H_

#include <cstdint>

#include "vaskel/platform/kiv_wire.h"

// Where administration requests go.
constexpr Kiv_Address kKivSimAdmin{0, 7, 0};

namespace kiv_admin {
// Request codes and their payloads after seq; reply bodies after the message.
constexpr int16_t kConfigList = 100;  // -> lines "KEY=VALUE", in attribute order
constexpr int16_t kConfigGet = 102;   // text key -> lines "KEY=VALUE"
constexpr int16_t kConfigSet =
    104;  // u32 n, n x (text key, text value); all or none -> lines (none)
constexpr int16_t kConfigUnset = 106;  // text key -> lines (none)
// Sends a read request to every configurable component; answered once each
// has acknowledged a read sent at or after this request.
constexpr int16_t kCommit = 108;  // -> lines "NAME result=R", in order of acknowledgement
constexpr int16_t kOper = 110;    // text key, "" for all -> lines "KEY=VALUE"
constexpr int16_t kEvents = 112;  // u8 all (1) or one category (0), u8 category
                                  // -> lines "category=C number=N data=TEXT"
// Announces the checkpoint event (data word 0, or 1 for a size request) to
// its subscribers; answered once each has acknowledged.
constexpr int16_t kCheckpoint =
    114;  // u32 data word -> lines "result=R" (+ " size=S" for a size request)
constexpr int16_t kShutdown = 116;  // -> lines "result=R"
constexpr int16_t kAlarms = 118;    // -> lines, oldest first
constexpr int16_t kAppLog = 120;    // -> lines, oldest first
constexpr int16_t kFind = 122;      // text component name -> addr
// Makes the asking connection a bus monitor: after the reply, it receives a
// kMirror frame for every other frame that crosses the bus.
constexpr int16_t kMonitor = 124;  // -> lines (none)
constexpr int16_t kMirror = 126;   // from kKivSimAdmin, no seq: i16 class, i16 code,
                                   // addr from, addr to, u32 payload size
}  // namespace kiv_admin

constexpr int32_t kAdminFailed = 10;  // the reply's message says why

#endif  // VASKEL_SIM_LIB_ADMIN_PROTOCOL_H_
