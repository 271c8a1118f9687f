#include "sim/lib/bus_server.h"

#include <errno.h>
#include <event2/event.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace {

std::string errno_text(int e) { return std::strerror(e); }

// mkdir -p of the directories above `path`.
bool make_parents(const std::string& path, std::string* error) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string dir = path.substr(0, slash);
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      *error = dir + ": " + errno_text(errno);
      return false;
    }
  }
  return true;
}

bool fill_address(const std::string& path, sockaddr_un* addr, std::string* error) {
  if (path.empty() || path.size() >= sizeof(addr->sun_path)) {
    *error = path + ": not a usable socket path";
    return false;
  }
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// A socket file at `path` is stale when nobody accepts on it.
bool someone_listens(const sockaddr_un& addr) {
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool listening = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return listening;
}

}  // namespace

BusServer::BusServer(Simulator* simulator, Simulator::Log log)
    : simulator_(simulator), log_(std::move(log)), buf_(kKivMaxDatagram + 1) {}

BusServer::~BusServer() {
  while (!connections_.empty()) {
    Connection* c = connections_.begin()->second;
    connections_.erase(connections_.begin());
    event_free(c->readable);
    ::close(c->fd);
    delete c;
  }
  for (struct event* e : signal_events_) event_free(e);
  if (accept_event_) event_free(accept_event_);
  if (base_) event_base_free(base_);
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(path_.c_str());
  }
}

bool BusServer::listen(const std::string& path, std::string* error) {
  sockaddr_un addr;
  if (!fill_address(path, &addr, error) || !make_parents(path, error)) return false;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = path + ": exists and is not a socket";
      return false;
    }
    if (someone_listens(addr)) {
      *error = path + ": another bus is already listening there";
      return false;
    }
    ::unlink(path.c_str());
  }
  listen_fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    *error = path + ": " + errno_text(errno);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  path_ = path;
  if (::listen(listen_fd_, 64) != 0) {
    *error = path + ": " + errno_text(errno);
    return false;
  }
  return true;
}

bool BusServer::run(std::string* error) {
  base_ = event_base_new();
  if (base_ == nullptr) {
    *error = "cannot create the event loop";
    return false;
  }
  ::signal(SIGPIPE, SIG_IGN);
  accept_event_ = event_new(base_, listen_fd_, EV_READ | EV_PERSIST, on_accept, this);
  event_add(accept_event_, nullptr);
  for (int sig : {SIGINT, SIGTERM}) {
    struct event* e = evsignal_new(base_, sig, on_signal, this);
    event_add(e, nullptr);
    signal_events_.push_back(e);
  }
  if (event_base_dispatch(base_) < 0) {
    *error = "the event loop failed";
    return false;
  }
  return true;
}

void BusServer::on_signal(int, short, void* arg) {
  BusServer* self = static_cast<BusServer*>(arg);
  if (self->log_) self->log_("stopping");
  event_base_loopbreak(self->base_);
}

void BusServer::on_accept(int, short, void* arg) {
  BusServer* self = static_cast<BusServer*>(arg);
  int fd = ::accept4(self->listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno != EAGAIN && errno != EINTR && self->log_) self->log_("accept: " + errno_text(errno));
    return;
  }
  Connection* c = new Connection;
  c->server = self;
  c->fd = fd;
  c->address = self->simulator_->connect();
  c->readable = event_new(self->base_, fd, EV_READ | EV_PERSIST, on_readable, c);
  event_add(c->readable, nullptr);
  self->connections_[c->address] = c;
}

void BusServer::on_readable(int, short, void* arg) {
  Connection* c = static_cast<Connection*>(arg);
  BusServer* self = c->server;
  // A bounded batch per wake-up keeps one busy connection from starving the rest.
  for (int batch = 0; batch < 32; ++batch) {
    ssize_t n = ::recv(c->fd, self->buf_.data(), self->buf_.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) return self->close_connection(c);
    Kiv_Frame frame;
    if (static_cast<size_t>(n) > kKivMaxDatagram ||
        !kiv_decode(self->buf_.data(), static_cast<size_t>(n), &frame)) {
      if (self->log_) {
        self->log_("dropped a malformed datagram of " + std::to_string(n) + " bytes from " +
                   kiv_address_text(c->address));
      }
      continue;
    }
    self->deliver(self->simulator_->handle_frame(c->address, std::move(frame)));
  }
}

void BusServer::close_connection(Connection* c) {
  connections_.erase(c->address);
  event_free(c->readable);
  ::close(c->fd);
  Kiv_Address address = c->address;
  delete c;
  deliver(simulator_->disconnect(address));
}

void BusServer::deliver(const std::vector<SimDelivery>& deliveries) {
  std::vector<uint8_t> datagram;
  for (const SimDelivery& d : deliveries) {
    auto it = connections_.find(d.to);
    if (it == connections_.end()) continue;
    datagram.clear();
    if (!kiv_encode(d.frame, &datagram)) continue;
    ssize_t n;
    do {
      n = ::send(it->second->fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EPIPE && errno != ECONNRESET && log_) {
      log_("dropped a frame for " + kiv_address_text(d.to) + ": " + errno_text(errno));
    }
  }
}
