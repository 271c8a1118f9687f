// How frames travel between a process and the bus: the bus socket, and an
// in-memory stand-in for unit tests.
#ifndef KIVBUS_KIV_TRANSPORT_H_
#define KIVBUS_KIV_TRANSPORT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kivbus/kiv_wire.h"

// The monotonic clock, read without std::chrono::steady_clock::now(): that
// one is out of line in the C++ runtime library, and its first call faults
// a further 64 kB of the library's code into the process's resident memory.
std::chrono::steady_clock::time_point kiv_monotonic_now();

// Carries frames between this process and the bus.
class Kiv_Transport {
 public:
  enum class Receive { kFrame, kNothing, kClosed };
  enum class Sent { kSent, kWouldBlock, kFailed };
  virtual ~Kiv_Transport() = default;
  // Sends one frame, waiting for room if need be (command-line clients).
  virtual bool send(const Kiv_Frame& frame) = 0;
  // Sends one frame without waiting: kWouldBlock when the bus cannot take
  // it now; the caller keeps it and tries again once fd() is writable.
  virtual Sent try_send(const Kiv_Frame& frame) {
    return send(frame) ? Sent::kSent : Sent::kFailed;
  }
  // Waits up to timeout_ms (0: only looks; negative: for as long as the peer
  // is there) for the next well-formed frame.
  virtual Receive receive(Kiv_Frame* frame, int timeout_ms) = 0;
  // Descriptor that becomes readable when a frame may be waiting; -1 if none.
  virtual int fd() const = 0;
  // A send failed because the other side is gone.
  virtual bool gone() const { return false; }
};

// The bus socket: SOCK_SEQPACKET, one frame per datagram.
class Kiv_SocketTransport : public Kiv_Transport {
 public:
  // Connects to `path`; null with errno set on failure.
  static std::unique_ptr<Kiv_SocketTransport> connect(const std::string& path);
  explicit Kiv_SocketTransport(int fd);
  ~Kiv_SocketTransport() override;
  bool send(const Kiv_Frame& frame) override;
  Sent try_send(const Kiv_Frame& frame) override;
  Receive receive(Kiv_Frame* frame, int timeout_ms) override;
  int fd() const override { return fd_; }
  bool gone() const override { return gone_; }

 private:
  Sent send_datagram(const Kiv_Frame& frame, int flags);

  int fd_;
  bool gone_ = false;
  // Room for the largest datagram and one byte more, to tell a longer one.
  // Not zero-filled: only what a datagram writes is ever read.
  std::unique_ptr<uint8_t[]> buf_;
};

// An in-memory bus for unit tests: what the process sends is recorded in
// `sent` and offered to `responder`, which plays the platform and may queue
// answers with deliver(); receive() hands out the queued frames in order.
// It takes `room` more frames, then would block, as a socket whose peer
// does not read.
class Kiv_MemoryTransport : public Kiv_Transport {
 public:
  bool send(const Kiv_Frame& frame) override;
  Sent try_send(const Kiv_Frame& frame) override;
  Receive receive(Kiv_Frame* frame, int timeout_ms) override;
  int fd() const override { return -1; }
  bool gone() const override { return closed; }

  void deliver(Kiv_Frame frame) { inbound.push_back(std::move(frame)); }

  std::vector<Kiv_Frame> sent;
  std::deque<Kiv_Frame> inbound;
  std::function<void(const Kiv_Frame&, Kiv_MemoryTransport&)> responder;
  bool closed = false;
  bool refuse_sends = false;
  size_t room = SIZE_MAX;
};

#endif  // KIVBUS_KIV_TRANSPORT_H_
