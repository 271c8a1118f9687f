// Any sequence of bus messages to a running component: every decoder the
// component applies to what other components and the platform send (the
// event server's address, events, store replies, lookup requests) and every
// state the messages can drive it through.
//
// Input: records of u8 class, u16 code, u16 payload length (little endian),
// then the payload (cut short where the input ends). Each message comes from
// the platform service that sends its class (a lookup request from another
// component) and is handled before the next one is delivered.
//
// An unreadable value reply ends the daemon by design (the store client's
// parse error is thrown out of the event loop); it ends the input here.
// Checked at the end: check_installed_files.
#include <cstdint>
#include <exception>
#include <vector>

#include "fuzz/world.h"

namespace {

Kiv_Address sender(int16_t msg_class) {
  switch (msg_class) {
    case kiv_class::kPlatform:
    case kiv_class::kStoreReply:
      return kKivStore;
    case kiv_class::kNameService:
      return kKivNameService;
    case kiv_class::kEvent:
      return kKivEventServer;
    case kiv_class::kReadiness:
    case kiv_class::kConfigRead:
      return kKivMonitor;
    default:
      return Kiv_Address{kKivComponentNode, 42, 3};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzWorld& world = FuzzWorld::get();
  world.begin_input();
  size_t pos = 0;
  while (size - pos >= 5) {
    const int16_t msg_class = data[pos];
    const int16_t code = static_cast<int16_t>(data[pos + 1] | (data[pos + 2] << 8));
    size_t length = data[pos + 3] | (data[pos + 4] << 8);
    pos += 5;
    if (length > size - pos) length = size - pos;
    std::vector<uint8_t> payload(data + pos, data + pos + length);
    pos += length;
    world.deliver(msg_class, code, std::move(payload), sender(msg_class));
    try {
      world.pump();
    } catch (const std::exception&) {
      return 0;
    }
  }
  check_installed_files(world.sys());
  return 0;
}
