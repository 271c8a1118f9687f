// The simulated platform (Simulator, on a private in-memory store) on any
// frames from any of three connections, which may also leave and come back.
//
// Input: one options byte, then records.
//   options  bits 0-4 refuse insert, register, producer, subscribe,
//            store-init; bit 5 no readiness message after an insert
//   record   u8 h: bits 0-1 the connection (3 counts as 0); bit 2 set: the
//            connection leaves and a new one takes its place, nothing else
//            follows; else u8 class, u16 code, u8 destination, u16 payload
//            length, with bit 3 set u8 filler, then the payload, cut short
//            where the input ends. A filler pads a short payload to its
//            length, before its last byte, so that a short input can carry
//            a payload of up to 64 KiB that still ends in a text's NUL.
//   destination 0-6: broker, name service, event server, store, monitor, log
//            service, administration; 7-9: the connections; else component
//            number d of node 1
//
// Checked for every frame the simulator returns: it goes to a connection
// that is there, its header names that connection, and it fits on the bus.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/lib/admin_protocol.h"
#include "sim/lib/simulator.h"

namespace {

constexpr size_t kConnections = 3;

[[noreturn]] void fail(const SimDelivery& d, const char* why) {
  std::fprintf(stderr, "frame of class %d code %d for %s (%zu payload bytes): %s\n",
               d.frame.msg_class, d.frame.msg_code, kiv_address_text(d.to).c_str(),
               d.frame.payload.size(), why);
  std::abort();
}

void check_deliveries(const std::vector<SimDelivery>& deliveries,
                      const Kiv_Address (&live)[kConnections]) {
  for (const SimDelivery& d : deliveries) {
    bool connected = false;
    for (const Kiv_Address& a : live) connected = connected || a == d.to;
    if (!connected) fail(d, "no such connection");
    if (d.frame.to != d.to) fail(d, "its header names another destination");
    std::vector<uint8_t> datagram;
    if (!kiv_encode(d.frame, &datagram)) fail(d, "does not fit on the bus");
  }
}

Kiv_Address destination(uint8_t d, const Kiv_Address (&live)[kConnections]) {
  static const Kiv_Address services[] = {kKivBroker,  kKivNameService, kKivEventServer, kKivStore,
                                         kKivMonitor, kKivLogService,  kKivSimAdmin};
  if (d < 7) return services[d];
  if (d < 7 + kConnections) return live[d - 7];
  return Kiv_Address{kKivComponentNode, d, 0};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  SimStore store;
  std::string error;
  if (!store.open(":memory:", &error)) std::abort();
  SimOptions options;
  const SimStep steps[] = {SimStep::kInsert, SimStep::kRegister, SimStep::kProducer,
                           SimStep::kSubscribe, SimStep::kStoreInit};
  for (int i = 0; i < 5; ++i) {
    if ((data[0] >> i) & 1) options.refuse.insert(steps[i]);
  }
  options.ready_message = (data[0] & 0x20) == 0;
  Simulator sim(&store, options, nullptr);
  Kiv_Address live[kConnections];
  // The first connection is an administrator's; the others are components.
  auto role = [&](const Kiv_Address& a) {
    return &a == &live[0] ? SimRole::kAdministrator : SimRole::kComponent;
  };
  for (Kiv_Address& a : live) a = sim.connect(role(a));

  size_t pos = 1;
  while (pos < size) {
    const uint8_t h = data[pos++];
    Kiv_Address& connection = live[(h & 3) % kConnections];
    if (h & 4) {
      const std::vector<SimDelivery> out = sim.disconnect(connection);
      connection = Kiv_Address{};  // gone: nothing may be sent to it
      check_deliveries(out, live);
      connection = sim.connect(role(connection));
      continue;
    }
    const bool padded = (h & 8) != 0;
    if (size - pos < (padded ? 7u : 6u)) break;
    Kiv_Frame frame;
    frame.msg_class = data[pos];
    frame.msg_code = static_cast<int16_t>(data[pos + 1] | (data[pos + 2] << 8));
    frame.to = destination(data[pos + 3], live);
    const size_t length = data[pos + 4] | (data[pos + 5] << 8);
    pos += 6;
    const uint8_t filler = padded ? data[pos++] : 0;
    const size_t present = length < size - pos ? length : size - pos;
    frame.payload.assign(data + pos, data + pos + present);
    pos += present;
    if (padded && present < length) {
      const bool has_last = present > 0;
      const uint8_t last = has_last ? frame.payload.back() : filler;
      if (has_last) frame.payload.pop_back();
      frame.payload.resize(length - 1, filler);
      frame.payload.push_back(last);
    }
    check_deliveries(sim.handle_frame(connection, std::move(frame)), live);
  }
  return 0;
}
