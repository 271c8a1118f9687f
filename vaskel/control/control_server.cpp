/*
 * Serves the control socket on the loop through callbacks keyed by a connection id. open() watches
 * the listening socket, and accept_ready() files each accepted peer in connections_ with a request
 * deadline. readable() gathers bytes up to the first line end, stops reading and hands the line to
 * the handler. answer() stores the reply and writes what it can at once, and writable() sends the
 * rest before dropping the connection. One sweep timer, armed for the earliest deadline, closes
 * late connections; callbacks that come after a drop find no id and do nothing.
 */
#include "vaskel/control/control_server.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "vaskel/os/system.h"
#include "vaskel/trace/trace_log.h"

namespace {

const char kTag[] = "control";
constexpr size_t kReadBytes = 256;

}  // namespace

// The destructor removes both watches and closes the descriptor, so erasing a connection from
// connections_ is all the cleanup it needs.
struct control_server::connection {
  ~connection() {
    Kiv_Bus::instance().unwatch(read_watch);
    Kiv_Bus::instance().unwatch(write_watch);
    os().close_fd(fd);
  }
  int fd = -1;
  std::string in;
  std::string out;
  size_t sent = 0;
  Kiv_Bus::Watch* read_watch = nullptr;
  Kiv_Bus::Watch* write_watch = nullptr;
  int64_t deadline_us = 0;
};

control_server::control_server(handler handle)
    : handle_(std::move(handle)), sweep_timer_([this] { sweep(); }) {}

control_server::~control_server() {
  close();
  Kiv_Bus::instance().disarm(&sweep_timer_);
}

bool control_server::open(const std::string& path) {
  close();
  int fd = os().listen_control(path.c_str());
  if (fd < 0) return false;
  listen_fd_ = fd;
  path_ = path;
  listen_watch_ = Kiv_Bus::instance().watch_readable(fd, [this] { accept_ready(); });
  TraceLog::instance()->printf("%s: listening on %s\n", kTag, path.c_str());
  return true;
}

void control_server::close() {
  // Clearing the map runs each connection's destructor, which unwatches and closes its socket.
  connections_.clear();
  Kiv_Bus::instance().disarm(&sweep_timer_);
  if (listen_fd_ < 0) return;
  Kiv_Bus::instance().unwatch(listen_watch_);
  listen_watch_ = nullptr;
  os().close_fd(listen_fd_);
  listen_fd_ = -1;
  os().unlink(path_.c_str());
}

void control_server::accept_ready() {
  // A few at a time, so that a crowd of clients shares the loop with the rest.
  for (size_t taken = 0; taken < kMaxConnections && listen_fd_ >= 0; ++taken) {
    uid_t peer = 0;
    int fd = os().accept_control(listen_fd_, &peer);
    if (fd < 0) return;
    // Only root (peer 0) and the daemon's own user are served.
    if (peer != 0 && peer != os().user_id()) {
      static const char kRefused[] = "error: not allowed\n";
      os().send_bytes(fd, kRefused, sizeof(kRefused) - 1);
      os().close_fd(fd);
      TraceLog::instance()->printf("%s: refused a client of user %u\n", kTag,
                                   static_cast<unsigned>(peer));
      continue;
    }
    if (connections_.size() >= kMaxConnections) {
      os().close_fd(fd);
      if (!over_limit_) {
        TraceLog::instance()->printf("%s: %zu clients connected, more are turned away\n", kTag,
                                     kMaxConnections);
      }
      over_limit_ = true;
      ++turned_away_;
      continue;
    }
    if (over_limit_) {
      TraceLog::instance()->printf("%s: room again, %lu clients were turned away\n", kTag,
                                   turned_away_);
      over_limit_ = false;
      turned_away_ = 0;
    }
    // Ids only count up, so a callback captured for a dropped connection cannot reach a newer one
    // that shares its id.
    uint64_t id = next_id_++;
    auto c = std::make_unique<connection>();
    c->fd = fd;
    c->read_watch = Kiv_Bus::instance().watch_readable(fd, [this, id] { readable(id); });
    connection& made = *c;
    connections_[id] = std::move(c);
    set_deadline(made, kRequestMs);
  }
}

void control_server::readable(uint64_t id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  connection& c = *it->second;
  char buffer[kReadBytes];
  ssize_t n = os().receive_bytes(c.fd, buffer, sizeof(buffer));
  // A transient error leaves the connection waiting for the next readable delivery.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    drop(id);  // gone before its request was whole
    return;
  }
  c.in.append(buffer, static_cast<size_t>(n));
  size_t end = c.in.find('\n');
  if (end == std::string::npos) {
    // Without a line end, more than kMaxRequestBytes buffered can no longer become a valid
    // request; 129 bytes with no '\n' is refused at once.
    if (c.in.size() > kMaxRequestBytes) answer(id, "error: request too long\n");
    return;
  }
  // A line end at position 128 means 128 characters, which is accepted; at 129 the request is
  // refused.
  if (end > kMaxRequestBytes) {
    answer(id, "error: request too long\n");
    return;
  }
  std::string request = c.in.substr(0, end);
  if (!request.empty() && request.back() == '\r') request.pop_back();
  // One request per connection: nothing more is read from it.
  Kiv_Bus::instance().unwatch(c.read_watch);
  c.read_watch = nullptr;
  set_deadline(c, kAnswerMs);
  // The handler may call the reply function before returning or later; either way answer() looks
  // the connection up again by id.
  handle_(request, [this, id](const std::string& reply) { answer(id, reply); });
}

void control_server::answer(uint64_t id, const std::string& reply) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;  // the client left, or ran out of time
  connection& c = *it->second;
  // A non-empty out means the connection already has an answer, so any answer after the first is
  // ignored.
  if (!c.out.empty()) return;
  // Reading stops here as well, since a "too long" answer comes before any request line was taken.
  Kiv_Bus::instance().unwatch(c.read_watch);
  c.read_watch = nullptr;
  c.out = reply;
  c.sent = 0;
  set_deadline(c, kReplyMs);
  // writable() may send everything and drop the connection, which leaves c dangling; hence the
  // count check before c is touched again.
  writable(id);
  if (connections_.count(id) != 0 && c.write_watch == nullptr) {
    c.write_watch = Kiv_Bus::instance().watch_writable(c.fd, [this, id] { writable(id); });
    // Without a write watch the rest of the reply could never be sent, so the connection is
    // closed.
    if (c.write_watch == nullptr) drop(id);
  }
}

void control_server::writable(uint64_t id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  connection& c = *it->second;
  while (c.sent < c.out.size()) {
    ssize_t n = os().send_bytes(c.fd, c.out.data() + c.sent, c.out.size() - c.sent);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) break;  // the client left
    c.sent += static_cast<size_t>(n);
  }
  // Reached once the whole reply is sent or the peer is gone; both end the connection.
  drop(id);
}

void control_server::sweep() {
  int64_t now = os().monotonic_us();
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->second->deadline_us > now) {
      ++it;
      continue;
    }
    TraceLog::instance()->printf("%s: a client ran out of time, disconnected\n", kTag);
    // Erasing runs the destructor, which closes the socket.
    it = connections_.erase(it);
  }
  arm_sweep();
}

void control_server::set_deadline(connection& c, int ms) {
  c.deadline_us = os().monotonic_us() + static_cast<int64_t>(ms) * 1000;
  arm_sweep();
}

void control_server::arm_sweep() {
  Kiv_Bus::instance().disarm(&sweep_timer_);
  if (connections_.empty()) return;
  int64_t first = connections_.begin()->second->deadline_us;
  for (const auto& entry : connections_) first = std::min(first, entry.second->deadline_us);
  // An overdue deadline still waits 1 ms: 200 µs past gives wait_us 1000, that is timeval {0,
  // 1000}.
  int64_t wait_us = std::max<int64_t>(first - os().monotonic_us(), 1000);
  sweep_timer_.set(
      timeval{static_cast<time_t>(wait_us / 1000000), static_cast<suseconds_t>(wait_us % 1000000)},
      false);
  sweep_timer_.start();
}

void control_server::drop(uint64_t id) {
  connections_.erase(id);
  arm_sweep();
}
