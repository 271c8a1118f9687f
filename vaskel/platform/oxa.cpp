/*
 * Wraps the event service: lookup_server only sends a question to the name service, while add and
 * subscribe are bounded-wait calls that give non-zero only for a kOk reply. Oxa_Event packs and
 * unpacks one fixed layout, so encode and the message constructor must keep the same field order.
 */
#include "vaskel/platform/oxa.h"

#include <sys/time.h>

#include <cstring>

Timeval::Timeval() {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  seconds = static_cast<uint32_t>(now.tv_sec);
  microseconds = static_cast<uint32_t>(now.tv_usec);
}

int Oxa::lookup_server(Kiv_Component*) {
  return Kiv_Bus::instance().send(kiv_class::kPlatform, kiv_code::kLookupServer, kKivNameService,
                                  {})
             ? 1
             : 0;
}

int Oxa_Producer::add(Kiv_Address& server) {
  // Recorded before the call, so announce goes to this server even when the registration is
  // refused.
  Kiv_Bus::instance().set_event_server(server);
  Kiv_PayloadWriter w;
  w.u8(category).u8(option1).u8(option2).u8(option3);
  return Kiv_Bus::instance().call(kiv_code::kProducerAdd, server, w.take(),
                                  kiv_code::kProducerReply) == kiv_status::kOk
             ? 1
             : 0;
}

int Oxa_Consumer::subscribe(Kiv_Address& server) {
  Kiv_Bus::instance().set_event_server(server);
  Kiv_PayloadWriter w;
  w.u8(category).u8(number);
  return Kiv_Bus::instance().call(kiv_code::kSubscribe, server, w.take(),
                                  kiv_code::kSubscribeReply) == kiv_status::kOk
             ? 1
             : 0;
}

Oxa_Event::Oxa_Event(unsigned char category, unsigned char number, unsigned int size, Timeval* when)
    : category_(category), number_(number), data_(size, 0) {
  if (when != nullptr) when_ = *when;
}

// A malformed message leaves the defaults, with when_ set to the current time by Timeval's
// constructor.
Oxa_Event::Oxa_Event(Kiv_Message* msg) {
  if (msg == nullptr) return;
  Kiv_PayloadReader r(msg->payload, msg->payload_size);
  uint8_t category = r.u8();
  uint8_t number = r.u8();
  uint32_t scope_value = r.u32();
  uint8_t valid = r.u8();
  uint32_t seconds = r.u32();
  uint32_t micros = r.u32();
  uint32_t size = r.u32();
  const uint8_t* bytes = r.bytes(size);
  // Checked once after every read, so a size past the remaining bytes discards the whole record.
  if (!r.ok()) return;
  category_ = category;
  number_ = number;
  scope = scope_value;
  data_valid = valid;
  when_.seconds = seconds;
  when_.microseconds = micros;
  data_.assign(bytes, bytes + size);
}

std::vector<uint8_t> Oxa_Event::encode() const {
  Kiv_PayloadWriter w;
  w.u8(category_).u8(number_).u32(scope).u8(data_valid).u32(when_.seconds).u32(when_.microseconds);
  // The header before the data is 19 bytes, so 4 data bytes make a 23-byte record.
  w.u32(static_cast<uint32_t>(data_.size())).bytes(data_.data(), data_.size());
  return w.take();
}

int Oxa_Event::announce(Kiv_Component*, Kiv_Process*) {
  Kiv_Bus& bus = Kiv_Bus::instance();
  return bus.send(kiv_class::kPlatform, kiv_code::kAnnounce, bus.event_server(), encode()) ? 1 : 0;
}
