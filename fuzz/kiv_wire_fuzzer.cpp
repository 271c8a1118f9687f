// The bus wire format on any bytes: kiv_decode and Kiv_PayloadReader.
//
// The whole input is offered to kiv_decode as one datagram: it must accept
// exactly the well-formed ones, and a decoded frame must encode back to the
// same bytes. Then the input is read again as a reading program: byte 0 is
// the number of reads (mod 32), the next bytes choose each read, and the rest
// is the payload they read. Every value, every text pointer, ok() and
// remaining() are compared with a plain model of the format.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kivbus/kiv_wire.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

uint32_t le(const uint8_t* p, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}

void check_decode(const uint8_t* data, size_t size) {
  const bool well_formed = size >= kKivHeaderSize && le(data, 2) == kKivMagic &&
                           le(data + 6, 2) == 0 && le(data + 28, 4) <= kKivMaxPayload &&
                           size == kKivHeaderSize + le(data + 28, 4);
  Kiv_Frame frame;
  const bool decoded = kiv_decode(data, size, &frame);
  check(decoded == well_formed);
  if (!decoded) return;
  std::vector<uint8_t> again;
  check(kiv_encode(frame, &again));
  check(again.size() == size && std::memcmp(again.data(), data, size) == 0);
}

// The model: where the reader stands in `payload` and whether it still reads.
struct Model {
  const uint8_t* payload;
  size_t size;
  size_t pos = 0;
  bool ok = true;

  // The next n bytes, or null (and no longer ok) when they are not there.
  const uint8_t* take(size_t n) {
    if (!ok || size - pos < n) {
      ok = false;
      return nullptr;
    }
    const uint8_t* p = payload + pos;
    pos += n;
    return p;
  }
};

void check_reader(const uint8_t* data, size_t size) {
  if (size == 0) return;
  size_t reads = data[0] % 32;
  if (size - 1 < reads) reads = size - 1;
  const uint8_t* program = data + 1;
  Model model{program + reads, size - 1 - reads};
  Kiv_PayloadReader reader(model.payload, model.size);
  for (size_t i = 0; i < reads; ++i) {
    const uint8_t op = program[i];
    switch (op % 8) {
      case 0: {
        const uint8_t* p = model.take(1);
        check(reader.u8() == (p ? p[0] : 0));
        break;
      }
      case 1: {
        const uint8_t* p = model.take(2);
        check(reader.u16() == (p ? le(p, 2) : 0));
        break;
      }
      case 2: {
        const uint8_t* p = model.take(4);
        check(reader.u32() == (p ? le(p, 4) : 0));
        break;
      }
      case 3: {
        const uint8_t* p = model.take(4);
        check(reader.i32() == static_cast<int32_t>(p ? le(p, 4) : 0));
        break;
      }
      case 4: {
        const uint8_t* p = model.take(kKivAddressSize);
        Kiv_Address expected{};
        if (p != nullptr)
          expected = Kiv_Address{le(p, 4), le(p + 4, 4), static_cast<uint16_t>(le(p + 8, 2))};
        check(reader.address() == expected);
        break;
      }
      case 5:
      case 6: {
        const uint8_t* start = model.ok ? model.payload + model.pos : nullptr;
        const void* nul = start ? std::memchr(start, 0, model.size - model.pos) : nullptr;
        if (nul == nullptr) {
          model.ok = false;
        } else {
          model.take(static_cast<const uint8_t*>(nul) - start + 1);
        }
        if (op % 8 == 5) {
          check(reader.text() == (nul ? reinterpret_cast<const char*>(start) : nullptr));
        } else {
          check(reader.text_string() ==
                (nul ? std::string(reinterpret_cast<const char*>(start)) : ""));
        }
        break;
      }
      case 7: {
        const size_t n = op / 8;
        const uint8_t* p = model.take(n);
        check(reader.bytes(n) == p);
        break;
      }
    }
    check(reader.ok() == model.ok);
    check(reader.remaining() == (model.ok ? model.size - model.pos : 0));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_decode(data, size);
  check_reader(data, size);
  return 0;
}
