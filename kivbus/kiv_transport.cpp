/*
 * Implements the two transports: a Unix SOCK_SEQPACKET socket carrying one encoded frame per
 * datagram, and an in-memory queue for tests. Socket sends go through kiv_encode and receives
 * through kiv_decode. send() and try_send() differ only in MSG_DONTWAIT, and both report a lost
 * peer through the sticky gone_ flag. The memory transport counts room down to act like a full
 * socket, and it calls responder synchronously from each accepted send, so any reply it queues is
 * already waiting for the next receive().
 */
#include "kivbus/kiv_transport.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

std::chrono::steady_clock::time_point kiv_monotonic_now() {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // The value is assembled from seconds plus nanoseconds, so it compares only with other values
  // from this function.
  return std::chrono::steady_clock::time_point(std::chrono::seconds(now.tv_sec) +
                                               std::chrono::nanoseconds(now.tv_nsec));
}

// ---- Socket transport -----------------------------------------------------

std::unique_ptr<Kiv_SocketTransport> Kiv_SocketTransport::connect(const std::string& path) {
  sockaddr_un addr{};
  // sun_path also needs room for the terminating NUL, so a path of exactly sizeof(sun_path) bytes
  // is refused too.
  if (path.size() >= sizeof(addr.sun_path)) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // close() may overwrite errno, so connect's error is saved and restored for the caller.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return nullptr;
  }
  return std::make_unique<Kiv_SocketTransport>(fd);
}

Kiv_SocketTransport::Kiv_SocketTransport(int fd)
    : fd_(fd), buf_(new uint8_t[kKivMaxDatagram + 1]) {}

Kiv_SocketTransport::~Kiv_SocketTransport() {
  if (fd_ >= 0) ::close(fd_);
}

Kiv_Transport::Sent Kiv_SocketTransport::send_datagram(const Kiv_Frame& frame, int flags) {
  std::vector<uint8_t> datagram;
  if (!kiv_encode(frame, &datagram)) return Sent::kFailed;
  ssize_t n;
  do {
    // MSG_NOSIGNAL makes a closed peer give EPIPE instead of a SIGPIPE that would end the process;
    // an interrupted send is retried.
    n = ::send(fd_, datagram.data(), datagram.size(), flags | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(datagram.size())) return Sent::kSent;
  // Lack of buffer memory is treated like a full socket: the caller keeps the frame and retries.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == ENOMEM)) {
    return Sent::kWouldBlock;
  }
  // gone_ is set only for these errors and never cleared.
  if (n < 0 && (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN)) gone_ = true;
  return Sent::kFailed;
}

bool Kiv_SocketTransport::send(const Kiv_Frame& frame) {
  return send_datagram(frame, 0) == Sent::kSent;
}

Kiv_Transport::Sent Kiv_SocketTransport::try_send(const Kiv_Frame& frame) {
  return send_datagram(frame, MSG_DONTWAIT);
}

Kiv_Transport::Receive Kiv_SocketTransport::receive(Kiv_Frame* frame, int timeout_ms) {
  // The deadline is fixed once, so retries after EINTR or after a datagram that fails to decode do
  // not lengthen the total wait.
  auto deadline = kiv_monotonic_now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // A negative timeout waits without limit; a positive one waits what is left, e.g. 100 ms with
    // 30 ms already gone gives 70. At or past the deadline the wait is 0, poll returns 0, and the
    // result is kNothing.
    int wait = timeout_ms < 0 ? -1 : 0;
    if (timeout_ms > 0) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - kiv_monotonic_now());
      wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    // Only looking: the non-blocking read says by itself whether anything waits.
    if (timeout_ms != 0) {
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, wait);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return Receive::kNothing;
    }
    // Reads one byte more than the largest valid datagram. A datagram that then fails to decode is
    // dropped, and the loop goes on to the next one.
    ssize_t n = ::recv(fd_, buf_.get(), kKivMaxDatagram + 1, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // With a timeout, readiness that had nothing behind it leads back to poll; with timeout 0
        // there is nothing.
        if (timeout_ms != 0) continue;
        return Receive::kNothing;
      }
      return Receive::kClosed;
    }
    // A zero-length read is taken as the peer having closed.
    if (n == 0) return Receive::kClosed;
    // An oversized datagram is cut by the kernel; MSG_TRUNC reports its real
    // size, so it fails the decode's length check and is dropped.
    if (static_cast<size_t>(n) <= kKivMaxDatagram &&
        kiv_decode(buf_.get(), static_cast<size_t>(n), frame)) {
      return Receive::kFrame;
    }
  }
}

// ---- Memory transport -----------------------------------------------------

bool Kiv_MemoryTransport::send(const Kiv_Frame& frame) { return try_send(frame) == Sent::kSent; }

Kiv_Transport::Sent Kiv_MemoryTransport::try_send(const Kiv_Frame& frame) {
  // These checks come before the room check, so an oversized frame fails even when there is no
  // room. The size limit is the same one kiv_encode applies.
  if (closed || refuse_sends || frame.payload.size() > kKivMaxPayload) return Sent::kFailed;
  if (room == 0) return Sent::kWouldBlock;
  // SIZE_MAX means no limit and is never counted down; room 2 accepts two frames and then gives
  // kWouldBlock.
  if (room != SIZE_MAX) --room;
  sent.push_back(frame);
  // The frame is recorded before the responder runs, and anything the responder queues through
  // deliver() comes out of later receive() calls.
  if (responder) responder(frame, *this);
  return Sent::kSent;
}

Kiv_Transport::Receive Kiv_MemoryTransport::receive(Kiv_Frame* frame, int) {
  // Queued frames are handed out before closed is reported; the timeout is ignored.
  if (inbound.empty()) return closed ? Receive::kClosed : Receive::kNothing;
  *frame = std::move(inbound.front());
  inbound.pop_front();
  return Receive::kFrame;
}
