// The bus wire format, shared by every side of the bus: the daemon's
// platform layer, the simulated switch platform and its command line.
//
// One message travels as one SOCK_SEQPACKET datagram: a fixed 32-byte
// header followed by the payload. All integers are little endian. A
// datagram whose length is not exactly header + payload length, or whose
// payload exceeds kKivMaxPayload, is malformed and is dropped whole.
//
// Class 0 is the platform's own traffic (slot insertion, registrations,
// subscriptions, store and monitor requests, log and alarm records). It
// never reaches a component's recv_msg; every other class does.
#ifndef KIVBUS_KIV_WIRE_H_
#define KIVBUS_KIV_WIRE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A bus address: node, component and port.
struct Kiv_Address {
  uint32_t node = 0;
  uint32_t component = 0;
  uint16_t port = 0;

  bool operator==(const Kiv_Address& o) const {
    return node == o.node && component == o.component && port == o.port;
  }
  bool operator!=(const Kiv_Address& o) const { return !(*this == o); }
  bool operator<(const Kiv_Address& o) const {
    if (node != o.node) return node < o.node;
    if (component != o.component) return component < o.component;
    return port < o.port;
  }
};

std::string kiv_address_text(const Kiv_Address& a);  // "node.component.port"

constexpr uint16_t kKivMagic = 0x564B;  // "KV"
constexpr size_t kKivHeaderSize = 32;
constexpr size_t kKivMaxPayload = 65536;
constexpr size_t kKivMaxDatagram = kKivHeaderSize + kKivMaxPayload;
constexpr size_t kKivAddressSize = 10;

// The platform's fixed service addresses; components get node 1.
constexpr Kiv_Address kKivBroker{0, 1, 0};
constexpr Kiv_Address kKivNameService{0, 2, 0};
constexpr Kiv_Address kKivEventServer{0, 3, 0};
constexpr Kiv_Address kKivStore{0, 4, 0};
constexpr Kiv_Address kKivMonitor{0, 5, 0};
constexpr Kiv_Address kKivLogService{0, 6, 0};
constexpr uint32_t kKivComponentNode = 1;

// Message classes the platform delivers to components.
namespace kiv_class {
constexpr int16_t kPlatform = 0;
constexpr int16_t kNameService = 2;   // code 4: answer to Oxa::lookup_server
constexpr int16_t kEvent = 3;         // an announced event
constexpr int16_t kReadiness = 4;     // code 51: the monitor sees the component
constexpr int16_t kStoreReply = 103;  // code 1 status reply, code 2 value reply
constexpr int16_t kConfigRead = 105;  // code 96: read your configuration
constexpr int16_t kLookup = 113;      // lookup request (any code), reply code 2
}  // namespace kiv_class

// The codes of those classes.
namespace kiv_delivered {
constexpr int16_t kServerAddress = 4;       // class 2: addr of the server looked up
constexpr int16_t kMonitorReady = 51;       // class 4
constexpr int16_t kStoreStatus = 1;         // class 103: u32 id, i32 status, text
constexpr int16_t kStoreValue = 2;          // class 103: ..., i32 number, text, text value
constexpr int16_t kReadConfiguration = 96;  // class 105
constexpr int16_t kLookupReply = 2;         // class 113
}  // namespace kiv_delivered

// Event categories and numbers.
namespace kiv_event {
constexpr uint8_t kMonitorCategory = 2;  // the monitor's lifecycle requests
constexpr uint8_t kCheckpoint = 2;       // data: u32 0 = checkpoint proper, else a size request
constexpr uint8_t kShutdown = 4;
constexpr uint8_t kHostNameCategory = 90;  // number 0: the switch's host name, text data
}  // namespace kiv_event

// Codes of class 0 and their payloads (u8/u16/u32/i32 little endian; "text"
// is the bytes of a text followed by one NUL; "addr" is u32 node, u32
// component, u16 port). A request that expects a reply starts its payload
// with a u32 sequence number `seq`; the reply starts with the same `seq` and
// an i32 status (kiv_status::kOk when accepted). The broker stamps every
// frame it routes with the sending connection's address, so `from` can be
// trusted.
namespace kiv_code {
// To the broker. Reply: seq, status, addr (the connection's address).
constexpr int16_t kInsert = 1;  // seq, text component name
constexpr int16_t kInsertReply = 2;
constexpr int16_t kRemove = 3;  // empty; no reply
// To the name service.
constexpr int16_t kRegister = 10;       // seq, u32 scope, u32 instance
constexpr int16_t kRegisterReply = 11;  // seq, status
constexpr int16_t kLookupServer = 12;   // empty; answered by class 2 code 4 whose payload is addr
// To the event server (the address the name service gave).
constexpr int16_t kProducerAdd = 20;     // seq, u8 category, u8 option1, u8 option2, u8 option3
constexpr int16_t kProducerReply = 21;   // seq, status
constexpr int16_t kSubscribe = 22;       // seq, u8 category, u8 number
constexpr int16_t kSubscribeReply = 23;  // seq, status
constexpr int16_t kAnnounce = 24;        // event record (below); no reply
// To the store.
constexpr int16_t kStoreInit = 30;         // seq
constexpr int16_t kStoreInitReply = 31;    // seq, status; on success kStoreClientReady follows
constexpr int16_t kStoreClientReady = 32;  // store -> client, empty
constexpr int16_t kGetAttr = 33;           // u32 id, text key; answered by class 103
constexpr int16_t kSetAttr =
    34;  // u32 id, i32 type, text key, text value; answered by class 103 code 1
// To the monitor.
constexpr int16_t kReadyForConf = 40;   // empty
constexpr int16_t kConfReadAck = 41;    // i32 result
constexpr int16_t kCheckpointAck = 42;  // i32 result, u32 size
constexpr int16_t kShutdownAck = 43;    // i32 result
// To the log service.
constexpr int16_t kAppLog = 50;  // u32 severity, u32 message id, i32 x4, u32 facility, text
constexpr int16_t kAlarm = 51;   // u32 kind, u32 alarm id, i32 x4, text
// Codes from here on belong to the simulator's own tools.
constexpr int16_t kAdminFirst = 100;
}  // namespace kiv_code

// Payloads of the classes components see:
//   class 2 code 4    addr of the event server
//   class 3 (code 0)  event record: u8 category, u8 number, u32 scope,
//                     u8 data_valid, u32 seconds, u32 microseconds,
//                     u32 data size, data bytes
//   class 4 code 51   empty
//   class 103 code 1  u32 id, i32 status, text
//   class 103 code 2  u32 id, i32 status, i32 number, text, text value
//   class 105 code 96 empty
//   class 113         LookupRequest / LookupReply records of the lookup service

namespace kiv_status {
constexpr int32_t kOk = 0;
constexpr int32_t kRefused = 1;
constexpr int32_t kNoSuchKey = 2;
constexpr int32_t kMalformed = 3;
}  // namespace kiv_status

// One message as it crosses the bus.
struct Kiv_Frame {
  int16_t msg_class = 0;
  int16_t msg_code = 0;
  Kiv_Address from;
  Kiv_Address to;
  std::vector<uint8_t> payload;
};

// Appends the datagram for `frame` to `out`; false when the payload is too big.
bool kiv_encode(const Kiv_Frame& frame, std::vector<uint8_t>* out);
// Decodes one whole datagram; false when it is malformed.
bool kiv_decode(const uint8_t* data, size_t size, Kiv_Frame* frame);

// Builds and reads payloads field by field. The reader never reads past the
// end: once a field does not fit, ok() is false and every later field reads
// as zero or empty.
class Kiv_PayloadWriter {
 public:
  Kiv_PayloadWriter& u8(uint8_t v);
  Kiv_PayloadWriter& u16(uint16_t v);
  Kiv_PayloadWriter& u32(uint32_t v);
  Kiv_PayloadWriter& i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
  Kiv_PayloadWriter& address(const Kiv_Address& a);
  Kiv_PayloadWriter& text(const std::string& s);  // bytes then one NUL
  Kiv_PayloadWriter& bytes(const void* p, size_t n);
  std::vector<uint8_t> take() { return std::move(buf_); }

 private:
  std::vector<uint8_t> buf_;
};

class Kiv_PayloadReader {
 public:
  Kiv_PayloadReader(const void* data, size_t size)
      : p_(static_cast<const uint8_t*>(data)), size_(data ? size : 0) {}
  explicit Kiv_PayloadReader(const std::vector<uint8_t>& v)
      : Kiv_PayloadReader(v.data(), v.size()) {}
  uint8_t u8();
  uint16_t u16();
  uint32_t u32();
  int32_t i32() { return static_cast<int32_t>(u32()); }
  Kiv_Address address();
  // A NUL-terminated text inside the payload: returns a pointer to it (into
  // the payload) and steps over its NUL; null when no NUL follows.
  const char* text();
  std::string text_string();
  const uint8_t* bytes(size_t n);
  size_t remaining() const { return ok_ ? size_ - pos_ : 0; }
  bool ok() const { return ok_; }

 private:
  bool need(size_t n);
  const uint8_t* p_;
  size_t size_;
  size_t pos_ = 0;
  bool ok_ = true;
};

#endif  // KIVBUS_KIV_WIRE_H_
