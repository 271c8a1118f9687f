/*
 * Implements BenchBus as a blocking client over one socket transport. connect or connect_admin
 * opens the transport, and insert joins the bus and stores the address the broker gave, which
 * every later send uses as its sender. admin tags each request with a sequence number from
 * next_seq_ and waits for the matching reply, and find, config_set, commit and become_monitor are
 * all built on it. Frames that are not the awaited reply are read and dropped. read_mirror decodes
 * what a monitor connection receives.
 */
#include "bench/bench_bus.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "sim/lib/admin_protocol.h"

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds until the deadline, truncated and clamped to 0, and callers treat 0 as
// expired: with 0.9 ms left this returns 0, so the wait ends slightly early.
int ms_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

bool BenchBus::connect(const std::string& path, std::string* error) {
  transport_ = Kiv_SocketTransport::connect(path);
  if (!transport_) {
    *error = "cannot reach the bus at " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool BenchBus::connect_admin(const std::string& bus_path, std::string* error) {
  const char* env = std::getenv("KIV_ADMIN");
  // An empty KIV_ADMIN counts as unset, so the default administration path derived from bus_path
  // is used.
  return connect(env != nullptr && *env != '\0' ? env : kiv_default_admin_path(bus_path), error);
}

bool BenchBus::send(int16_t msg_class, int16_t code, const Kiv_Address& to,
                    std::vector<uint8_t> payload) {
  Kiv_Frame frame;
  frame.msg_class = msg_class;
  frame.msg_code = code;
  // Before insert succeeds this is a default-constructed address; insert's own request goes out
  // with it.
  frame.from = address_;
  frame.to = to;
  frame.payload = std::move(payload);
  return transport_->send(frame);
}

Kiv_Transport::Receive BenchBus::receive(Kiv_Frame* frame, int timeout_ms) {
  return transport_->receive(frame, timeout_ms);
}

bool BenchBus::insert(const std::string& name, std::string* error) {
  // Shared counter with admin, starting at 1, so the reply can be told apart from replies to
  // earlier requests.
  uint32_t seq = next_seq_++;
  if (!send(kiv_class::kPlatform, kiv_code::kInsert, kKivBroker,
            Kiv_PayloadWriter().u32(seq).text(name).take())) {
    *error = "cannot send on the bus";
    return false;
  }
  // A fixed 5 s budget in total: each receive waits only for what remains, so unrelated frames
  // cannot stretch the wait.
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    int left = ms_left(deadline);
    Kiv_Frame f;
    // A closed connection ends the loop and reports the same missing-reply error as a timeout.
    if (left == 0 || receive(&f, left) == Kiv_Transport::Receive::kClosed) break;
    Kiv_PayloadReader r(f.payload);
    if (f.msg_class != kiv_class::kPlatform || f.msg_code != kiv_code::kInsertReply ||
        r.u32() != seq) {
      continue;
    }
    int32_t status = r.i32();
    Kiv_Address address = r.address();
    // ok() is false when the payload ended before status or address, which is treated like a
    // refusal.
    if (!r.ok() || status != kiv_status::kOk) {
      *error = "the bus refused to insert " + name;
      return false;
    }
    // address_ changes only on success.
    address_ = address;
    return true;
  }
  *error = "no insert reply from the broker";
  return false;
}

bool BenchBus::admin(int16_t code, const std::vector<uint8_t>& args, int timeout_ms,
                     std::vector<uint8_t>* body, std::string* error) {
  uint32_t seq = next_seq_++;
  Kiv_PayloadWriter w;
  w.u32(seq).bytes(args.data(), args.size());
  if (!send(kiv_class::kPlatform, code, kKivSimAdmin, w.take())) {
    *error = "cannot send on the bus";
    return false;
  }
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int left = ms_left(deadline);
    Kiv_Frame f;
    if (left == 0) break;
    Kiv_Transport::Receive got = receive(&f, left);
    if (got == Kiv_Transport::Receive::kClosed) {
      *error = "the bus closed the connection";
      return false;
    }
    if (got != Kiv_Transport::Receive::kFrame) continue;
    Kiv_PayloadReader r(f.payload);
    // A reply carries the request code plus one and must come from the simulator's admin address.
    if (f.msg_class != kiv_class::kPlatform || f.msg_code != code + 1 || f.from != kKivSimAdmin ||
        r.u32() != seq) {
      continue;
    }
    int32_t status = r.i32();
    std::string message = r.text_string();
    if (!r.ok() || status != kiv_status::kOk) {
      *error = message.empty() ? "kivsim refused request " + std::to_string(code) : message;
      return false;
    }
    // The body is everything after the message, possibly nothing; callers pass null when they need
    // none.
    size_t rest = r.remaining();
    const uint8_t* p = r.bytes(rest);
    if (body != nullptr) body->assign(p, p + rest);
    return true;
  }
  *error = "no reply from kivsim to request " + std::to_string(code);
  return false;
}

bool BenchBus::find(const std::string& name, Kiv_Address* address, std::string* error) {
  std::vector<uint8_t> body;
  if (!admin(kiv_admin::kFind, Kiv_PayloadWriter().text(name).take(), 5000, &body, error)) {
    return false;
  }
  Kiv_PayloadReader r(body);
  *address = r.address();
  if (!r.ok()) {
    *error = "malformed find reply";
    return false;
  }
  return true;
}

bool BenchBus::config_set(const std::vector<std::pair<std::string, std::string>>& values,
                          std::string* error) {
  Kiv_PayloadWriter w;
  w.u32(static_cast<uint32_t>(values.size()));
  // Layout: a u32 count, then key and value as text, pair after pair.
  for (const auto& [key, value] : values) w.text(key).text(value);
  return admin(kiv_admin::kConfigSet, w.take(), 5000, nullptr, error);
}

bool BenchBus::commit(int timeout_ms, std::vector<std::string>* lines, std::string* error) {
  std::vector<uint8_t> body;
  if (!admin(kiv_admin::kCommit, {}, timeout_ms, &body, error)) return false;
  Kiv_PayloadReader r(body);
  lines->clear();
  // Reading stops at the first failed field; on a truncated body this returns false with the lines
  // read so far.
  for (uint32_t n = r.u32(); n > 0 && r.ok(); --n) lines->push_back(r.text_string());
  return r.ok();
}

bool BenchBus::become_monitor(std::string* error) {
  return admin(kiv_admin::kMonitor, {}, 5000, nullptr, error);
}

bool read_mirror(const Kiv_Frame& frame, MirroredFrame* seen) {
  if (frame.msg_class != kiv_class::kPlatform || frame.msg_code != kiv_admin::kMirror ||
      frame.from != kKivSimAdmin) {
    return false;
  }
  Kiv_PayloadReader r(frame.payload);
  // Class and code travel as u16 and are reinterpreted as signed.
  seen->msg_class = static_cast<int16_t>(r.u16());
  seen->msg_code = static_cast<int16_t>(r.u16());
  seen->from = r.address();
  seen->to = r.address();
  // Discarded, but reading it makes ok() fail on a payload cut short before it.
  r.u32();
  return r.ok();
}
