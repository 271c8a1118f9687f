// rkClient::statusMsg and rkClient::attrData on class-103 messages whose
// payload is the input.
//
// Each parse is tried on a message of each reply code. Checked: a parse takes
// only its own code; it succeeds exactly when every field is there (u32 id,
// i32 status, [i32 number,] then one NUL-terminated text, or two for a value
// reply); and what it hands back is the fields' values and texts that point
// into the payload where they begin.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vaskel/platform/kiv.h"
#include "vaskel/platform/rk_client.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The offset just after the NUL ending the text that starts at `from`, or 0.
size_t after_text(const uint8_t* p, size_t size, size_t from) {
  if (from >= size) return 0;
  const void* nul = std::memchr(p + from, 0, size - from);
  return nul ? static_cast<const uint8_t*>(nul) - p + 1 : 0;
}

Kiv_Message message(int16_t code, const uint8_t* data, size_t size) {
  Kiv_Frame frame;
  frame.msg_class = kiv_class::kStoreReply;
  frame.msg_code = code;
  frame.payload.assign(data, data + size);
  return Kiv_Message(frame);
}

void check_status(rkClient& client, int16_t code, const uint8_t* data, size_t size) {
  Kiv_Message msg = message(code, data, size);
  const uint8_t* p = static_cast<const uint8_t*>(msg.payload);
  const bool parses = code == 1 && size >= 8 && after_text(p, size, 8) != 0;
  unsigned int id = 0;
  int status = 0;
  char* text = nullptr;
  const int result = client.statusMsg(&msg, &id, &status, &text, nullptr);
  check((result == 0) == parses);
  check(result == 0 || result < 0);
  if (!parses) return;
  check(id == le32(p));
  check(status == static_cast<int>(le32(p + 4)));
  check(text == reinterpret_cast<const char*>(p + 8));
}

void check_value(rkClient& client, int16_t code, const uint8_t* data, size_t size) {
  Kiv_Message msg = message(code, data, size);
  const uint8_t* p = static_cast<const uint8_t*>(msg.payload);
  const size_t value_at = size >= 12 ? after_text(p, size, 12) : 0;
  const bool parses = code == 2 && value_at != 0 && after_text(p, size, value_at) != 0;
  unsigned int id = 0;
  int status = 0;
  int number = 0;
  char* text = nullptr;
  char* value = nullptr;
  const int result = client.attrData(&msg, &id, &status, &text, &number, &value, nullptr);
  check((result == 0) == parses);
  check(result == 0 || result < 0);
  if (!parses) return;
  check(id == le32(p));
  check(status == static_cast<int>(le32(p + 4)));
  check(number == static_cast<int>(le32(p + 8)));
  check(text == reinterpret_cast<const char*>(p + 12));
  check(value == reinterpret_cast<const char*>(p + value_at));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rkClient client;
  for (int16_t code : {1, 2}) {
    check_status(client, code, data, size);
    check_value(client, code, data, size);
  }
  return 0;
}
