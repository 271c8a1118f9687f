/*
 * Plays the platform's end of the in-memory bus. install() puts a fresh transport into the
 * process-wide Kiv_Bus and hooks a responder that answers the component's class kPlatform
 * requests. The deliver helpers queue frames addressed to component_address. The query helpers
 * read the transport's record of sent frames, so they need install() to have run and that
 * transport to still be in place.
 */
#include "support/fake_platform.h"

#include <cstdio>
#include <cstring>

#include "vaskel/platform/oxa.h"

namespace {

void answer(const Kiv_Frame& request, int16_t reply_code, int32_t status, Kiv_MemoryTransport& bus,
            const std::vector<uint8_t>& extra = {}) {
  // Echoes the request's leading u32 sequence number, then the status and any extra bytes, and
  // swaps from and to so the reply returns to the sender.
  Kiv_PayloadReader r(request.payload);
  uint32_t sequence = r.u32();
  Kiv_PayloadWriter w;
  w.u32(sequence).i32(status).bytes(extra.data(), extra.size());
  Kiv_Frame reply;
  reply.msg_class = kiv_class::kPlatform;
  reply.msg_code = reply_code;
  reply.from = request.to;
  reply.to = request.from;
  reply.payload = w.take();
  bus.deliver(std::move(reply));
}

}  // namespace

void FakePlatform::install() {
  auto transport = std::make_unique<Kiv_MemoryTransport>();
  // Kiv_Bus owns the transport; bus only borrows it and stays valid until another transport
  // replaces it.
  bus = transport.get();
  Kiv_Bus::instance().use_transport(std::move(transport));
  bus->responder = [this](const Kiv_Frame& f, Kiv_MemoryTransport& b) {
    if (f.msg_class != kiv_class::kPlatform) return;
    if (echo_requests) std::fprintf(stderr, "request %d\n", f.msg_code);
    // A code in refuse still gets its usual reply, only with kRefused as the status.
    int32_t status = refuse.count(f.msg_code) ? kiv_status::kRefused : kiv_status::kOk;
    switch (f.msg_code) {
      case kiv_code::kInsert: {
        Kiv_PayloadWriter w;
        w.address(component_address);
        // The insert reply carries component_address, the address later deliveries go to.
        answer(f, kiv_code::kInsertReply, status, b, w.take());
        break;
      }
      case kiv_code::kRegister:
        answer(f, kiv_code::kRegisterReply, status, b);
        break;
      case kiv_code::kProducerAdd:
        answer(f, kiv_code::kProducerReply, status, b);
        break;
      case kiv_code::kSubscribe:
        answer(f, kiv_code::kSubscribeReply, status, b);
        break;
      case kiv_code::kStoreInit:
        answer(f, kiv_code::kStoreInitReply, status, b);
        break;
      // Any other request code gets no reply at all.
      default:
        break;
    }
  };
}

std::vector<Kiv_Frame> FakePlatform::sent(int16_t code) const {
  std::vector<Kiv_Frame> out;
  for (const Kiv_Frame& f : bus->sent) {
    if (f.msg_class == kiv_class::kPlatform && f.msg_code == code) out.push_back(f);
  }
  return out;
}

std::vector<std::string> FakePlatform::set_attrs() const {
  std::vector<std::string> out;
  for (const Kiv_Frame& f : sent(kiv_code::kSetAttr)) {
    Kiv_PayloadReader r(f.payload);
    // Skips the leading u32 and i32 before the key and value texts.
    r.u32();
    r.i32();
    std::string key = r.text_string();
    out.push_back(key + "=" + r.text_string());
  }
  return out;
}

std::vector<std::string> FakePlatform::alarms() const {
  std::vector<std::string> out;
  for (const Kiv_Frame& f : sent(kiv_code::kAlarm)) {
    Kiv_PayloadReader r(f.payload);
    // Six u32 words precede each alarm's text.
    for (int i = 0; i < 6; ++i) r.u32();
    out.push_back(r.text_string());
  }
  return out;
}

void FakePlatform::deliver(int16_t msg_class, int16_t code, std::vector<uint8_t> payload,
                           Kiv_Address from) {
  Kiv_Frame f;
  f.msg_class = msg_class;
  f.msg_code = code;
  f.from = from;
  f.to = component_address;
  f.payload = std::move(payload);
  bus->deliver(std::move(f));
}

void FakePlatform::deliver_value(unsigned int id, const std::string& value, int status) {
  Kiv_PayloadWriter w;
  // Id, status, a zero, an empty text and the value, sent from kKivStore as a store reply with
  // code 2; deliver_status sends the shorter id, status, empty-text form with code 1.
  w.u32(id).i32(status).i32(0).text("").text(value);
  deliver(kiv_class::kStoreReply, 2, w.take(), kKivStore);
}

void FakePlatform::deliver_status(unsigned int id, int status) {
  Kiv_PayloadWriter w;
  w.u32(id).i32(status).text("");
  deliver(kiv_class::kStoreReply, 1, w.take(), kKivStore);
}

void FakePlatform::deliver_event(uint8_t category, uint8_t number,
                                 const std::vector<uint8_t>& data) {
  // The event is sized for data.size() bytes and filled by copying; for empty data the copy is
  // skipped.
  Oxa_Event event(category, number, static_cast<unsigned int>(data.size()), nullptr);
  if (!data.empty()) std::memcpy(event.data(), data.data(), data.size());
  deliver(kiv_class::kEvent, 0, event.encode(), kKivEventServer);
}

std::vector<std::string> sample_config() {
  return {"True",        "True",   "True",        "3-sw1.corp.example",
          "Static",      "2",      "1-192.0.2.1", "2-fd00::1",
          "0-",          "Static", "2",           "3-a.example",
          "3-b.example", "0-",     "0-",          "0-"};
}
