/*
 * Runs the simulated switch's bus over two Unix seqpacket listening sockets, one for components
 * and one for administration, with a libevent loop. Each accepted connection gets an address from
 * the Simulator and is kept in connections_ under it. Each datagram read from a connection is
 * decoded and handed to the Simulator, and the deliveries it returns are encoded and then sent at
 * once or queued in queues_. A sender whose frames push a destination's queue over a limit stops
 * being read until frames drain. A check that repeats every second cuts off senders held too long.
 * listen must succeed before run, which returns when a signal breaks the loop.
 */
#include "sim/lib/bus_server.h"

#include <errno.h>
#include <event2/event.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sim/lib/admin_protocol.h"

namespace {

std::string errno_text(int e) { return std::strerror(e); }

// mkdir -p of the directories above `path`.
bool make_parents(const std::string& path, std::string* error) {
  // The search starts at index 1 so that a leading slash gives no empty directory name. An
  // existing directory (EEXIST) is accepted; for /run/kiv/bus, /run and then /run/kiv are made.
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
  // sun_path needs room for the terminating NUL, hence >=; the copy below includes it.
  if (path.empty() || path.size() >= sizeof(addr->sun_path)) {
    *error = path + ": not a usable socket path";
    return false;
  }
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The monitor asked for it: an acknowledgement of a read, a checkpoint or
// a shutdown.
bool acknowledgement(const Kiv_Frame& frame) {
  return frame.msg_class == kiv_class::kPlatform && frame.to == kKivMonitor &&
         (frame.msg_code == kiv_code::kConfReadAck || frame.msg_code == kiv_code::kCheckpointAck ||
          frame.msg_code == kiv_code::kShutdownAck);
}

// A socket file at `path` is stale when nobody accepts on it.
bool someone_listens(const sockaddr_un& addr) {
  // A probe connect. Success means a live server accepts there. Failure marks the file as stale,
  // and open_listener then removes it.
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool listening = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return listening;
}

}  // namespace

// buf_ is one byte longer than the largest datagram. With MSG_TRUNC, recv reports a datagram's
// full length, so a longer datagram is seen as malformed instead of being silently cut.
BusServer::BusServer(Simulator* simulator, Simulator::Log log, FlowLimits limits)
    : simulator_(simulator), log_(std::move(log)), queues_(limits), buf_(kKivMaxDatagram + 1) {}

// Tears everything down directly, with no disconnect notices to the Simulator. A socket file is
// unlinked only where its listener's fd was set.
BusServer::~BusServer() {
  while (!connections_.empty()) {
    Connection* c = connections_.begin()->second;
    connections_.erase(connections_.begin());
    event_free(c->readable);
    event_free(c->writable);
    ::close(c->fd);
    delete c;
  }
  for (struct event* e : signal_events_) event_free(e);
  if (stall_check_) event_free(stall_check_);
  for (Listener& l : listeners_) {
    if (l.acceptable) event_free(l.acceptable);
    if (l.resume) event_free(l.resume);
    if (l.fd >= 0) {
      ::close(l.fd);
      ::unlink(l.path.c_str());
    }
  }
  if (base_) event_base_free(base_);
}

// Monotonic seconds, unaffected by changes to the wall clock; the flow limits and stall checks
// compare these values.
double BusServer::now() const {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool BusServer::open_listener(Listener* l, std::string* error) {
  const std::string& path = l->path;
  sockaddr_un addr;
  if (!fill_address(path, &addr, error) || !make_parents(path, error)) return false;
  struct stat st;
  // lstat does not follow a symlink at the path, so a link is refused like any other non-socket
  // file. An existing socket is replaced only if no server answers the probe.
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
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = path + ": " + errno_text(errno);
    return false;
  }
  // The administration socket is its owner's alone from the moment it exists.
  mode_t old_mask = ::umask(l->role == SimRole::kAdministrator ? 0177 : 0);
  int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // bind's errno is saved before the umask call that restores the mask.
  int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) {
    *error = path + ": " + errno_text(bind_errno);
    ::close(fd);
    return false;
  }
  // The fd is recorded before the steps that can still fail. If chmod or listen fails, the
  // destructor then closes it and unlinks the file.
  l->fd = fd;
  if (l->role == SimRole::kAdministrator && ::chmod(path.c_str(), 0600) != 0) {
    *error = path + ": " + errno_text(errno);
    return false;
  }
  if (::listen(fd, 64) != 0) {
    *error = path + ": " + errno_text(errno);
    return false;
  }
  return true;
}

bool BusServer::listen(const std::string& bus_path, const std::string& admin_path,
                       std::string* error) {
  // Checked up front. Otherwise the second listener would find the first one's socket already
  // listening and report another bus there.
  if (bus_path == admin_path) {
    *error = bus_path + ": the bus and the administration socket must differ";
    return false;
  }
  listeners_[0].path = bus_path;
  listeners_[0].role = SimRole::kComponent;
  listeners_[1].path = admin_path;
  listeners_[1].role = SimRole::kAdministrator;
  // Each listener gets a pointer back to the server for its callbacks. The bus is opened first; if
  // the admin socket then fails, the destructor cleans up the bus listener.
  for (Listener& l : listeners_) {
    l.server = this;
    if (!open_listener(&l, error)) return false;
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
  for (Listener& l : listeners_) {
    l.acceptable = event_new(base_, l.fd, EV_READ | EV_PERSIST, on_accept, &l);
    l.resume = evtimer_new(base_, on_resume_accept, &l);
    event_add(l.acceptable, nullptr);
  }
  // Created with no timeout and added, with a one-second period, only when a sender is first held.
  // EV_PERSIST repeats it until on_stall_check finds no one held.
  stall_check_ = event_new(base_, -1, EV_PERSIST, on_stall_check, this);
  for (int sig : {SIGINT, SIGTERM}) {
    struct event* e = evsignal_new(base_, sig, on_signal, this);
    event_add(e, nullptr);
    signal_events_.push_back(e);
  }
  // Returns after on_signal calls event_base_loopbreak, or when no events remain.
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
  Listener* l = static_cast<Listener*>(arg);
  BusServer* self = l->server;
  int fd = ::accept4(l->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
      // The pending connection stays in the backlog; retrying at once would
      // only fail again, as fast as the loop can turn.
      if (!l->exhausted && self->log_) {
        self->log_(l->path + ": cannot accept (" + errno_text(e) +
                   "); accepting every 0.5 s until descriptors are free");
      }
      // pauses counts the 0.5 s waits since exhaustion began and is reported once accepting works
      // again.
      l->exhausted = true;
      ++l->pauses;
      event_del(l->acceptable);
      timeval pause{0, 500000};
      evtimer_add(l->resume, &pause);
    } else if (e != EAGAIN && e != EWOULDBLOCK && e != EINTR && e != ECONNABORTED && self->log_) {
      self->log_(l->path + ": accept: " + errno_text(e));
    }
    return;
  }
  if (l->exhausted) {
    if (self->log_) {
      self->log_(l->path + ": accepting again after " + std::to_string(l->pauses) +
                 " pause(s) for want of descriptors");
    }
    l->exhausted = false;
    l->pauses = 0;
  }
  // The user of the process that connected, as the kernel saw it; one whose
  // user cannot be told owns nothing.
  ucred peer{};
  socklen_t peer_size = sizeof peer;
  // Stays (uid_t)-1 when SO_PEERCRED fails, which the Simulator receives as the unknown user.
  uid_t uid = static_cast<uid_t>(-1);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) == 0) uid = peer.uid;
  Connection* c = new Connection;
  c->server = self;
  c->fd = fd;
  // The Simulator assigns the address by the listener's role. Frames from this connection and
  // deliveries to it are then found in connections_ under that key.
  c->address = self->simulator_->connect(l->role, uid);
  c->readable = event_new(self->base_, fd, EV_READ | EV_PERSIST, on_readable, c);
  c->writable = event_new(self->base_, fd, EV_WRITE | EV_PERSIST, on_writable, c);
  self->connections_[c->address] = c;
  // reading is still false on a new connection, so this call flips it and arms the read event.
  self->set_reading(c, true);
}

void BusServer::on_resume_accept(int, short, void* arg) {
  Listener* l = static_cast<Listener*>(arg);
  event_add(l->acceptable, nullptr);
}

// Keeps the reading flag and the read event in step; calling it twice with the same value does
// nothing.
void BusServer::set_reading(Connection* c, bool on) {
  if (c->reading == on) return;
  c->reading = on;
  if (on) {
    event_add(c->readable, nullptr);
  } else {
    event_del(c->readable);
  }
}

// Senders that have since disconnected are skipped.
void BusServer::resume(const std::vector<Kiv_Address>& senders) {
  for (const Kiv_Address& a : senders) {
    auto it = connections_.find(a);
    if (it != connections_.end()) set_reading(it->second, true);
  }
}

void BusServer::on_readable(int, short, void* arg) {
  Connection* c = static_cast<Connection*>(arg);
  BusServer* self = c->server;
  // A bounded batch per wake-up keeps one busy connection from starving the rest.
  for (int batch = 0; batch < 32 && c->reading; ++batch) {
    ssize_t n = ::recv(c->fd, self->buf_.data(), self->buf_.size(), MSG_DONTWAIT | MSG_TRUNC);
    // EINTR retries but still uses up one of the 32 reads in the batch.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // A zero-length read (end of stream) or a hard error closes the connection. close_connection
    // frees c, so returning at once is required.
    if (n <= 0) return self->close_connection(c, "");
    const Kiv_Address sender = c->address;
    Kiv_Frame frame;
    std::vector<SimDelivery> deliveries;
    bool answering = false;
    if (static_cast<size_t>(n) > kKivMaxDatagram ||
        !kiv_decode(self->buf_.data(), static_cast<size_t>(n), &frame)) {
      deliveries = self->simulator_->malformed(sender, static_cast<size_t>(n));
    } else {
      // Evaluated before handle_frame takes ownership of the frame.
      answering = self->answers(sender, frame);
      deliveries = self->simulator_->handle_frame(sender, std::move(frame));
    }
    // Nothing an answer brings about is charged to the one answering: the
    // answer itself, its refusal when the asker has gone, the reply to the
    // commit an acknowledgement completes.
    std::vector<Kiv_Address> reached = self->deliver(deliveries, answering ? nullptr : &sender);
    // Delivering may have found a peer gone and closed it; `c` is still
    // this connection, which only its own read end can close.
    if (self->queues_.hold(sender, reached, self->now(), answering)) {
      // hold found the sender over its limit at some destination. Reading stops until pops there
      // resume it, and the stall check is started unless it is already pending.
      self->set_reading(c, false);
      // Without this test, each held sender would push the pending check back by another second.
      if (!event_pending(self->stall_check_, EV_TIMEOUT, nullptr)) {
        timeval second{1, 0};
        event_add(self->stall_check_, &second);
      }
    }
  }
}

void BusServer::on_stall_check(int, short, void* arg) {
  BusServer* self = static_cast<BusServer*>(arg);
  for (const Kiv_Address& a : self->queues_.stalled(self->now())) {
    auto it = self->connections_.find(a);
    // The address may already be gone; it is skipped.
    if (it == self->connections_.end()) continue;
    char reason[96];
    std::snprintf(reason, sizeof reason, "held over its share of a destination's queue for %g s",
                  self->queues_.limits().stall_seconds);
    self->close_connection(it->second, reason);
  }
  // Nobody is held any more, so the repeating check stops until on_readable starts it again.
  if (!self->queues_.anyone_held()) event_del(self->stall_check_);
}

void BusServer::on_writable(int, short, void* arg) {
  Connection* c = static_cast<Connection*>(arg);
  BusServer* self = c->server;
  const Kiv_Address address = c->address;
  SendQueues& q = self->queues_;
  // Frames leave in queue order. Each pop returns the senders it freed, and they are read again.
  while (!q.empty(address)) {
    const std::vector<uint8_t>& datagram = q.front(address);
    ssize_t n = ::send(c->fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // ENOBUFS is treated like a full socket buffer: wait for the next writable event.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) return;
    if (n < 0) {
      // The peer is gone; its read end reports it and closes the connection.
      event_del(c->writable);
      return;
    }
    self->resume(q.pop(address));
  }
  // Everything is sent. Removing the persistent write event stops the loop from waking for a
  // socket that is always writable.
  event_del(c->writable);
  // Loss and unshown notes wait until the queue is at most half full, so a queue near its limit
  // does not switch on and off with each frame.
  if (c->lost != 0 && q.at_most_half(address)) {
    self->simulator_->lost_ended(address, c->lost);
    c->lost = 0;
  }
  if (c->unshown != 0 && q.at_most_half(address)) {
    // The note about unshown mirrors is sent with no sender, so nobody is charged for it.
    SimDelivery note = self->simulator_->unshown(address, c->unshown);
    c->unshown = 0;
    std::vector<uint8_t> datagram;
    if (kiv_encode(note.frame, &datagram)) self->send_or_queue(c, std::move(datagram), nullptr);
  }
}

void BusServer::close_connection(Connection* c, const std::string& reason) {
  Kiv_Address address = c->address;
  // lost_ended is reported first, while the connection still exists. Freed senders then resume,
  // and the disconnect notices go out last, charged to no one.
  if (c->lost != 0) simulator_->lost_ended(address, c->lost);
  connections_.erase(address);
  event_free(c->readable);
  event_free(c->writable);
  ::close(c->fd);
  delete c;
  resume(queues_.forget(address));
  deliver(simulator_->disconnect(address, reason), nullptr);
}

void BusServer::send_or_queue(Connection* c, std::vector<uint8_t> datagram,
                              const Kiv_Address* sender) {
  // A direct send is tried only when nothing is already queued, so frames to one destination keep
  // their order.
  if (queues_.empty(c->address)) {
    ssize_t n;
    do {
      n = ::send(c->fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return;
    // A peer that is gone is closed when its read end says so.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) return;
  }
  // The frame is charged to sender (when not null) in the destination's queue, and the write event
  // drains it later.
  queues_.push(c->address, std::move(datagram), sender);
  event_add(c->writable, nullptr);
}

bool BusServer::answers(const Kiv_Address& sender, const Kiv_Frame& frame) {
  if (acknowledgement(frame)) return true;
  const Kiv_Address& to = frame.to;
  // Only frames to another component-node connection can count as answers, and queues_ decides.
  if (to.node != kKivComponentNode || to == sender) return false;
  return queues_.answers(sender, to, connections_.count(to) != 0);
}

std::vector<Kiv_Address> BusServer::deliver(const std::vector<SimDelivery>& deliveries,
                                            const Kiv_Address* sender) {
  std::vector<Kiv_Address> reached;
  for (const SimDelivery& d : deliveries) {
    auto it = connections_.find(d.to);
    // Deliveries to addresses with no connection are dropped.
    if (it == connections_.end()) continue;
    Connection* c = it->second;
    std::vector<uint8_t> datagram;
    if (!kiv_encode(d.frame, &datagram)) {
      if (log_) {
        log_("cannot send a frame of " + std::to_string(d.frame.payload.size()) + " bytes to " +
             kiv_address_text(d.to) + ": too big for the bus");
      }
      continue;
    }
    bool mirror = d.frame.msg_class == kiv_class::kPlatform &&
                  d.frame.msg_code == kiv_admin::kMirror && d.frame.from == kKivSimAdmin;
    if (mirror) {
      // A full queue never holds a mirror. The frame is dropped and counted in unshown, which is
      // reported once the queue drains.
      if (queues_.full(d.to)) {
        ++c->unshown;
        continue;
      }
      send_or_queue(c, std::move(datagram), nullptr);
      continue;
    }
    if (d.fan_out) {
      if (queues_.full(d.to)) {
        // ++c->lost == 1 tells the Simulator whether this is the first loss since the count was
        // last reset. Its notices are delivered in turn, charged to no one.
        deliver(simulator_->lost(d, ++c->lost == 1), nullptr);
        continue;
      }
      send_or_queue(c, std::move(datagram), nullptr);
      continue;
    }
    // Only ordinary deliveries are charged to the sender. reached lists each destination once, for
    // hold to check.
    send_or_queue(c, std::move(datagram), sender);
    if (sender != nullptr && std::find(reached.begin(), reached.end(), d.to) == reached.end()) {
      reached.push_back(d.to);
    }
  }
  return reached;
}
