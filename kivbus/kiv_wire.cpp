/*
 * Encodes and decodes bus datagrams and reads and writes payload fields. Every integer is written
 * and read one byte at a time, low byte first, so the host's byte order never matters. The header
 * is magic, class, code, a reserved zero u16, the from and to addresses (10 bytes each) and the
 * u32 payload length: 2+2+2+2+10+10+4 = 32 bytes. The writer only appends; the reader keeps a
 * position and an ok flag, which every field read checks and which, once false, stays false.
 */
#include "kivbus/kiv_wire.h"

#include <cstring>

namespace {

void put16(std::vector<uint8_t>* out, uint16_t v) {
  out->push_back(static_cast<uint8_t>(v));
  out->push_back(static_cast<uint8_t>(v >> 8));
}

void put32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_address(std::vector<uint8_t>* out, const Kiv_Address& a) {
  put32(out, a.node);
  put32(out, a.component);
  put16(out, a.port);
}

// Combined in int and then narrowed: the bytes 4B 56 give 0x564B.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

Kiv_Address get_address(const uint8_t* p) {
  // Node at offset 0, component at 4, port at 8: kKivAddressSize bytes.
  return Kiv_Address{get32(p), get32(p + 4), get16(p + 8)};
}

}  // namespace

std::string kiv_address_text(const Kiv_Address& a) {
  return std::to_string(a.node) + "." + std::to_string(a.component) + "." + std::to_string(a.port);
}

bool kiv_encode(const Kiv_Frame& frame, std::vector<uint8_t>* out) {
  if (frame.payload.size() > kKivMaxPayload) return false;
  // Reserves on top of what out already holds, since encode appends.
  out->reserve(out->size() + kKivHeaderSize + frame.payload.size());
  put16(out, kKivMagic);
  // Negative class or code values travel as their u16 bit pattern (-1 as 0xFFFF), and decode
  // converts them back to int16_t.
  put16(out, static_cast<uint16_t>(frame.msg_class));
  put16(out, static_cast<uint16_t>(frame.msg_code));
  put16(out, 0);
  put_address(out, frame.from);
  put_address(out, frame.to);
  put32(out, static_cast<uint32_t>(frame.payload.size()));
  out->insert(out->end(), frame.payload.begin(), frame.payload.end());
  return true;
}

bool kiv_decode(const uint8_t* data, size_t size, Kiv_Frame* frame) {
  if (data == nullptr || size < kKivHeaderSize) return false;
  // Header offsets: magic 0, class 2, code 4, reserved 6, from 8, to 18, length 28.
  if (get16(data) != kKivMagic || get16(data + 6) != 0) return false;
  uint32_t length = get32(data + 28);
  // The size must match exactly: a length of 5 needs a 37-byte datagram, so missing or extra bytes
  // reject the whole frame.
  if (length > kKivMaxPayload || size != kKivHeaderSize + length) return false;
  frame->msg_class = static_cast<int16_t>(get16(data + 2));
  frame->msg_code = static_cast<int16_t>(get16(data + 4));
  frame->from = get_address(data + 8);
  frame->to = get_address(data + 18);
  frame->payload.assign(data + kKivHeaderSize, data + size);
  return true;
}

Kiv_PayloadWriter& Kiv_PayloadWriter::u8(uint8_t v) {
  buf_.push_back(v);
  return *this;
}
Kiv_PayloadWriter& Kiv_PayloadWriter::u16(uint16_t v) {
  put16(&buf_, v);
  return *this;
}
Kiv_PayloadWriter& Kiv_PayloadWriter::u32(uint32_t v) {
  put32(&buf_, v);
  return *this;
}
Kiv_PayloadWriter& Kiv_PayloadWriter::address(const Kiv_Address& a) {
  put_address(&buf_, a);
  return *this;
}
Kiv_PayloadWriter& Kiv_PayloadWriter::text(const std::string& s) {
  buf_.insert(buf_.end(), s.begin(), s.end());
  buf_.push_back(0);
  return *this;
}
Kiv_PayloadWriter& Kiv_PayloadWriter::bytes(const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  buf_.insert(buf_.end(), b, b + n);
  return *this;
}

bool Kiv_PayloadReader::need(size_t n) {
  // Written as size_ - pos_ < n so that a huge n cannot wrap around; pos_ never exceeds size_.
  if (!ok_ || size_ - pos_ < n) {
    ok_ = false;
    return false;
  }
  return true;
}

uint8_t Kiv_PayloadReader::u8() {
  if (!need(1)) return 0;
  return p_[pos_++];
}

uint16_t Kiv_PayloadReader::u16() {
  if (!need(2)) return 0;
  uint16_t v = get16(p_ + pos_);
  pos_ += 2;
  return v;
}

uint32_t Kiv_PayloadReader::u32() {
  if (!need(4)) return 0;
  uint32_t v = get32(p_ + pos_);
  pos_ += 4;
  return v;
}

Kiv_Address Kiv_PayloadReader::address() {
  if (!need(kKivAddressSize)) return Kiv_Address{};
  Kiv_Address a = get_address(p_ + pos_);
  pos_ += kKivAddressSize;
  return a;
}

const char* Kiv_PayloadReader::text() {
  if (!ok_) return nullptr;
  // Searches only the bytes still unread. At the end of the payload the length is 0, memchr finds
  // nothing, and the reader fails.
  const void* nul = std::memchr(p_ + pos_, 0, size_ - pos_);
  if (nul == nullptr) {
    ok_ = false;
    return nullptr;
  }
  const char* start = reinterpret_cast<const char*>(p_ + pos_);
  // The returned pointer points into the caller's payload and stays valid only while that buffer
  // lives.
  pos_ = static_cast<const uint8_t*>(nul) - p_ + 1;
  return start;
}

std::string Kiv_PayloadReader::text_string() {
  const char* t = text();
  // A missing text and an empty text both give ""; only ok() tells them apart.
  return t ? std::string(t) : std::string();
}

const uint8_t* Kiv_PayloadReader::bytes(size_t n) {
  // bytes(0) on a reader that is still ok succeeds and returns the current position.
  if (!need(n)) return nullptr;
  const uint8_t* start = p_ + pos_;
  pos_ += n;
  return start;
}
