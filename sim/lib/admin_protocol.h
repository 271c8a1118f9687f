// The simulator's administration protocol: how kivctl asks kivsim to show
// and change the simulated switch. Requests are class-0 frames with codes
// from kiv_code::kAdminFirst on, sent to kKivSimAdmin over a connection to
// the administration socket (kivsim --admin, readable by its owner alone);
// on the bus socket only kFind is answered, every other request is refused.
// The reply to a request has the request's code + 1 and goes back to the
// asking connection.
//
// Every request starts with u32 seq. Every reply starts with
//   u32 seq, i32 status (kiv_status::kOk, kAdminMore or kAdminFailed), text message
// where the message says what went wrong (empty on success), followed by the
// request's reply body. Most bodies are "lines": u32 n, then n texts, each
// one line of output as the simulator renders it, so that the command line
// only prints them. Lines that do not fit in one frame come in several
// replies with the same seq: each but the last has status kAdminMore. A
// single line longer than a frame is cut and ends with "...".
#ifndef VASKEL_SIM_LIB_ADMIN_PROTOCOL_H_
#define VASKEL_SIM_LIB_ADMIN_PROTOCOL_H_

#include <cstdint>
#include <string>

#include "kivbus/kiv_wire.h"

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
// kMirror frame for every other frame that crosses the bus, and for every
// frame kivsim refused, every copy of an announced event a subscriber lost
// and every connection it cut off.
constexpr int16_t kMonitor = 124;  // -> lines (none)
constexpr int16_t kMirror = 126;   // from kKivSimAdmin, no seq: i16 class, i16 code,
                                   // addr from, addr to, u32 payload size,
                                   // u8 verdict (below), text detail
// From kKivBroker to a connection whose frame kivsim refused, no seq: i16
// class, i16 code, addr to (of the refused frame), text reason. Components
// that do not know it ignore it, as they ignore any class-0 frame they do
// not wait for.
constexpr int16_t kRefused = 128;
}  // namespace kiv_admin

// What a kMirror frame reports.
namespace kiv_mirror {
constexpr uint8_t kCrossed = 0;       // the frame crossed the bus
constexpr uint8_t kRefused = 1;       // kivsim refused the frame; detail says why
constexpr uint8_t kDisconnected = 2;  // kivsim cut `from` off; detail says why
constexpr uint8_t kUnshown = 3;       // `size` frames were not shown: the monitor's queue was full
constexpr uint8_t kLost = 4;          // the frame (a copy of an announced event) was not
                                      // delivered; detail says why
}  // namespace kiv_mirror

constexpr int32_t kAdminFailed = 10;  // the reply's message says why
constexpr int32_t kAdminMore = 11;    // more replies with this seq follow

// Where the administration socket is when neither --admin nor KIV_ADMIN says:
// "admin" in the bus socket's directory.
inline std::string kiv_default_admin_path(const std::string& bus) {
  size_t slash = bus.rfind('/');
  return slash == std::string::npos ? "admin" : bus.substr(0, slash + 1) + "admin";
}

#endif  // VASKEL_SIM_LIB_ADMIN_PROTOCOL_H_
