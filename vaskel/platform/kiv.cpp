/*
 * A client of a message bus: one Kiv_Bus, created on first use and never destroyed, owns the
 * transport, the frames not yet written, the frames set aside while a call waits, and a libevent
 * base. Kiv_Slot::insert asks the broker for an address and attaches a single component. send
 * queues behind any unwritten frame to keep order, and call blocks until its matching reply,
 * parking everything else for drain() to dispatch later. run_loop drives reads, writes, timers and
 * watches, each handler wrapped by guarded so that an exception stops the loop and is rethrown
 * there.
 */
#include "vaskel/platform/kiv.h"

#include <event2/event.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>

#include "vaskel/platform/rk_client.h"

// ---- Kiv_Message ----------------------------------------------------------

Kiv_Message::Kiv_Message(int msg_class, unsigned int size, bool)
    : msg_class(static_cast<int16_t>(msg_class)), msg_code(0), storage_(size, 0) {
  // The payload points into storage_, so the message owns its bytes; a size of 0 leaves the
  // pointer null.
  payload = storage_.empty() ? nullptr : storage_.data();
  payload_size = size;
}

Kiv_Message::Kiv_Message(const Kiv_Frame& frame)
    : msg_class(frame.msg_class),
      msg_code(frame.msg_code),
      sender(frame.from),
      storage_(frame.payload) {
  // As above: a frame with an empty payload gives a null payload and size 0.
  payload = storage_.empty() ? nullptr : storage_.data();
  payload_size = static_cast<uint32_t>(storage_.size());
}

// The bytes are copied, not shared, so the copy outlives the original; a null payload copies as
// empty whatever payload_size says (null with size 8 gives null with size 0).
Kiv_Message::Kiv_Message(const Kiv_Message& other)
    : msg_class(other.msg_class), msg_code(other.msg_code), sender(other.sender) {
  const uint8_t* p = static_cast<const uint8_t*>(other.payload);
  if (p != nullptr) storage_.assign(p, p + other.payload_size);
  payload = storage_.empty() ? nullptr : storage_.data();
  payload_size = static_cast<uint32_t>(storage_.size());
}

Kiv_Message::~Kiv_Message() = default;

// Ends the message with delete, so it applies only to messages made with new.
void Kiv_Message::done() { delete this; }

// ---- Kiv_Component --------------------------------------------------------

Kiv_Component::Kiv_Component() = default;
// Stops the bus dispatching to this object; detach clears the slot only when this is the component
// attached.
Kiv_Component::~Kiv_Component() { Kiv_Bus::instance().detach(this); }
// Defaults for the hooks a component may override: no name, messages ignored, not configurable, a
// checkpoint allowed.
int Kiv_Component::get_name(char*, int) { return 0; }
int Kiv_Component::get_instance(char*, int) { return 0; }
int Kiv_Component::recv_msg(Kiv_Message*) { return 0; }
bool Kiv_Component::configurable() { return false; }
bool Kiv_Component::prepare_for_checkpoint() { return true; }
bool Kiv_Component::checkpoint_on_reset() { return false; }
bool Kiv_Component::notify_on_shutdown() { return false; }
void Kiv_Component::inserted() {}
void Kiv_Component::removed() {}
void Kiv_Component::msg_complete(Kiv_Message*) {}
void Kiv_Component::comp_debug() {}

// The payload is copied into the frame. 1 when the bus took the frame, written or queued; 0 for a
// null message or a refusal. The trailing flag is not read.
int Kiv_Component::send_msg(Kiv_Message* msg, Kiv_Address to, bool) {
  if (msg == nullptr) return 0;
  const uint8_t* p = static_cast<const uint8_t*>(msg->payload);
  std::vector<uint8_t> payload;
  if (p != nullptr) payload.assign(p, p + msg->payload_size);
  return Kiv_Bus::instance().send(msg->msg_class, msg->msg_code, to, std::move(payload)) ? 1 : 0;
}

// ---- Kiv_Slot -------------------------------------------------------------

Kiv_Slot::Kiv_Slot() = default;

// Connects on first use, sends the component's name to the broker and attaches it at the address
// the reply carries; any failure returns 0 with nothing attached.
int Kiv_Slot::insert(Kiv_Component* component) {
  Kiv_Bus& bus = Kiv_Bus::instance();
  if (component == nullptr || !bus.ensure_connected()) return 0;
  char name[64] = {};
  // Passing one byte less than the buffer keeps a terminating zero; a negative length sends an
  // empty name.
  int length = component->get_name(name, sizeof(name) - 1);
  if (length < 0) length = 0;
  std::vector<uint8_t> reply;
  Kiv_PayloadWriter w;
  w.text(std::string(name, static_cast<size_t>(length)));
  if (bus.call(kiv_code::kInsert, kKivBroker, w.take(), kiv_code::kInsertReply, &reply) !=
      kiv_status::kOk) {
    return 0;
  }
  Kiv_PayloadReader r(reply);
  // call has already stripped the sequence and status, so the reply begins with the address.
  Kiv_Address address = r.address();
  if (!r.ok()) return 0;
  component_ = component;
  // The bus holds one component: attaching replaces whatever was attached before.
  bus.attach(component, address);
  component->inserted();
  return 1;
}

// Does nothing when no component was inserted. The removal is sent without waiting for an answer,
// then the component is detached and told.
void Kiv_Slot::remove() {
  if (component_ == nullptr) return;
  Kiv_Bus& bus = Kiv_Bus::instance();
  bus.send(kiv_class::kPlatform, kiv_code::kRemove, kKivBroker, {});
  bus.detach(component_);
  component_->removed();
  component_ = nullptr;
}

// ---- Timers ---------------------------------------------------------------

Timer_Base::Timer_Base() = default;
Timer_Base::~Timer_Base() = default;

Kiv_Timer::Kiv_Timer() = default;
// Disarmed before the event is freed, so no pending expiry refers to a destroyed timer.
Kiv_Timer::~Kiv_Timer() {
  Kiv_Bus::instance().disarm(this);
  if (event_ != nullptr) event_free(event_);
}
// Only stores the period, used by the next start(); the flag is not read.
void Kiv_Timer::set(timeval period, bool) { period_ = period; }
// One-shot: the event has no EV_PERSIST, so it fires once per start(), and starting an armed timer
// schedules it afresh from now.
void Kiv_Timer::start() { Kiv_Bus::instance().arm(this); }
int Kiv_Timer::handle_timeout() { return timeout(); }

// The timeout argument is not used; this runs until run_loop ends.
int Kiv::handle_events(timeval*) { return Kiv_Bus::instance().run_loop(); }

// ---- Kiv_Bus --------------------------------------------------------------

Kiv_Bus& Kiv_Bus::instance() {
  static Kiv_Bus* bus = new Kiv_Bus();  // never destroyed: components may outlive main
  return *bus;
}

Kiv_Bus::Kiv_Bus() {
  const char* env = std::getenv("KIV_BUS");
  // An empty KIV_BUS counts as unset.
  path_ = (env != nullptr && *env != '\0') ? env : "/run/kiv/bus";
}

// Everything tied to the old connection is dropped: its events watch the old descriptor, queued
// frames and parked frames are discarded, and the address and component are cleared.
void Kiv_Bus::use_transport(std::unique_ptr<Kiv_Transport> transport) {
  if (read_event_ != nullptr) {
    event_free(read_event_);
    read_event_ = nullptr;
  }
  if (write_event_ != nullptr) {
    event_free(write_event_);
    write_event_ = nullptr;
  }
  outgoing_.clear();
  outgoing_bytes_ = 0;
  backlogged_ = false;
  transport_ = std::move(transport);
  address_ = Kiv_Address{};
  event_server_ = kKivEventServer;
  component_ = nullptr;
  store_callbacks_ = nullptr;
  waiting_.clear();
  closed_ = false;
  stopped_ = false;
}

// Connects lazily; once a transport exists it only reports whether it is still open, and a closed
// one is not reconnected.
bool Kiv_Bus::ensure_connected() {
  if (transport_ != nullptr) return !closed_;
  auto socket = Kiv_SocketTransport::connect(path_);
  if (socket == nullptr) return false;
  transport_ = std::move(socket);
  return true;
}

bool Kiv_Bus::send(int16_t msg_class, int16_t code, const Kiv_Address& to,
                   std::vector<uint8_t> payload) {
  // Refused without queuing: no transport, a closed bus, or a payload over kKivMaxPayload.
  if (transport_ == nullptr || closed_ || payload.size() > kKivMaxPayload) return false;
  Kiv_Frame frame;
  frame.msg_class = msg_class;
  frame.msg_code = code;
  frame.from = address_;
  frame.to = to;
  frame.payload = std::move(payload);
  // Behind frames that still wait, a frame waits too: the bus keeps order.
  if (!outgoing_.empty()) {
    enqueue(std::move(frame));
    return true;
  }
  // A would-block counts as success because the frame is queued; only kFailed returns false.
  switch (transport_->try_send(frame)) {
    case Kiv_Transport::Sent::kSent:
      return true;
    case Kiv_Transport::Sent::kWouldBlock:
      enqueue(std::move(frame));
      return true;
    case Kiv_Transport::Sent::kFailed:
      break;
  }
  // The bus closes only when the transport reports itself gone; a single refused frame leaves it
  // open.
  if (transport_->gone()) closed_ = true;
  return false;
}

void Kiv_Bus::enqueue(Kiv_Frame frame) {
  // The header is counted with the payload, exactly as write_pending subtracts it, so the total
  // returns to 0 when the queue empties.
  outgoing_bytes_ += kKivHeaderSize + frame.payload.size();
  outgoing_.push_back(std::move(frame));
  // Before run_loop creates the write event the frame only waits; run_loop arms the event if the
  // queue is non-empty.
  if (write_event_ != nullptr) event_add(write_event_, nullptr);
  update_backlog();
}

void Kiv_Bus::update_backlog() {
  // Half-way down before new work is taken again, so that the process does
  // not flip between taking and refusing with every frame that goes out.
  bool over = outgoing_.size() >= kBacklogFrames || outgoing_bytes_ >= kBacklogBytes;
  bool under = outgoing_.size() <= kBacklogFrames / 2 && outgoing_bytes_ <= kBacklogBytes / 2;
  // Hysteresis: with a limit of 100 frames the flag sets when the 100th frame is queued and clears
  // only once 50 or fewer remain, with bytes likewise under half. The listener hears only changes.
  bool backlogged = backlogged_ ? !under : over;
  if (backlogged == backlogged_) return;
  backlogged_ = backlogged;
  if (backlog_listener_) backlog_listener_(backlogged);
}

void Kiv_Bus::write_pending() {
  while (transport_ != nullptr && !closed_ && !outgoing_.empty()) {
    Kiv_Transport::Sent sent = transport_->try_send(outgoing_.front());
    if (sent == Kiv_Transport::Sent::kWouldBlock) break;
    if (sent == Kiv_Transport::Sent::kFailed && transport_->gone()) {
      closed_ = true;
      break;
    }
    // Sent, or refused outright (not for want of room), which no retry
    // would change and which must not hold up every frame behind it.
    outgoing_bytes_ -= kKivHeaderSize + outgoing_.front().payload.size();
    outgoing_.pop_front();
  }
  // A persistent write event on a writable socket would fire on every loop turn, so it is removed
  // when there is nothing to write or the bus is closed.
  if (write_event_ != nullptr && (outgoing_.empty() || closed_)) event_del(write_event_);
  update_backlog();
}

// Blocks up to timeout_ms; true only when the queue empties. A zero or negative timeout makes one
// write attempt and then returns false unless that emptied it.
bool Kiv_Bus::flush(int timeout_ms) {
  auto deadline = kiv_monotonic_now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    write_pending();
    if (outgoing_.empty()) return true;
    if (closed_ || transport_ == nullptr || transport_->fd() < 0) return false;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - kiv_monotonic_now());
    if (left.count() <= 0) return false;
    pollfd writable{transport_->fd(), POLLOUT, 0};
    // Readiness itself is not checked: the loop simply tries writing again, and a timeout returns
    // to the deadline check above. EINTR is retried.
    if (::poll(&writable, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
  }
}

// Prefixes the payload with a fresh sequence, sends it as a platform frame, then blocks until a
// reply with reply_code from `to` carrying that sequence. Returns the reply's status, or -1 on a
// closed bus, timeout, stop or send failure.
int32_t Kiv_Bus::call(int16_t code, const Kiv_Address& to, const std::vector<uint8_t>& payload,
                      int16_t reply_code, std::vector<uint8_t>* reply) {
  if (transport_ == nullptr || closed_) return -1;
  // The sequence tells this call's reply from late replies to earlier calls that gave up.
  uint32_t sequence = next_sequence_++;
  Kiv_PayloadWriter w;
  w.u32(sequence).bytes(payload.data(), payload.size());
  if (!send(kiv_class::kPlatform, code, to, w.take())) return -1;

  auto deadline = kiv_monotonic_now() + std::chrono::milliseconds(call_timeout_ms_);
  for (;;) {
    int wait = -1;
    // A timeout of zero or less waits without limit.
    if (call_timeout_ms_ > 0) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - kiv_monotonic_now());
      if (left.count() <= 0) return -1;
      wait = static_cast<int>(left.count());
    }
    Kiv_Frame frame;
    Kiv_Transport::Receive got;
    if (transport_->fd() >= 0) {
      // The request itself may still wait in the outgoing queue: the wait
      // is also for room to write it, and for a stop.
      pollfd ready[2] = {{transport_->fd(), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (!outgoing_.empty()) ready[0].events |= POLLOUT;
      int n = ::poll(ready, stop_fd_ >= 0 ? 2 : 1, wait);
      if (n < 0 && errno != EINTR) return -1;
      // A poll timeout or interruption goes back to the deadline check.
      if (n <= 0) continue;
      // The stop is reported to the caller through stop_signalled_; the request may still sit in
      // the outgoing queue.
      if (stop_fd_ >= 0 && (ready[1].revents & POLLIN) != 0) {
        stop_signalled_ = true;
        return -1;
      }
      if ((ready[0].revents & POLLOUT) != 0) {
        write_pending();
        if (closed_) return -1;
      }
      // Only writability: nothing to read yet.
      if ((ready[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      got = transport_->receive(&frame, 0);
    } else {
      // A transport without a descriptor is written and read directly, waiting inside receive.
      write_pending();
      got = transport_->receive(&frame, wait);
    }
    if (got == Kiv_Transport::Receive::kClosed) {
      closed_ = true;
      return -1;
    }
    if (got == Kiv_Transport::Receive::kNothing) {
      // The in-memory bus answers at once or never.
      if (transport_->fd() < 0) return -1;
      continue;
    }
    // A reply counts only when class, code, sender and sequence all match.
    if (frame.msg_class == kiv_class::kPlatform && frame.msg_code == reply_code &&
        frame.from == to) {
      Kiv_PayloadReader r(frame.payload);
      uint32_t got_sequence = r.u32();
      int32_t status = r.i32();
      if (r.ok() && got_sequence == sequence) {
        if (reply != nullptr) {
          // Skips the u32 sequence and i32 status, which r.ok() proved present: a 12-byte payload
          // leaves a 4-byte reply.
          reply->assign(frame.payload.begin() + 8, frame.payload.end());
        }
        return status;
      }
    }
    // Every other frame, including stale replies, is parked in arrival order for drain() or
    // pump().
    waiting_.push_back(std::move(frame));
  }
}

// address_ becomes the `from` of every frame send builds.
void Kiv_Bus::attach(Kiv_Component* component, const Kiv_Address& address) {
  component_ = component;
  address_ = address;
}

void Kiv_Bus::detach(Kiv_Component* component) {
  if (component_ == component) component_ = nullptr;
}

namespace {

// The classes only a platform service may send, and who that is. The broker
// stamps every frame with its sender's real address, so another component
// cannot pass for the store or the monitor.
bool from_its_service(const Kiv_Frame& frame, const Kiv_Address& event_server) {
  switch (frame.msg_class) {
    case kiv_class::kNameService:
      return frame.from == kKivNameService;
    case kiv_class::kEvent:
      return frame.from == event_server;
    case kiv_class::kReadiness:
    case kiv_class::kConfigRead:
      return frame.from == kKivMonitor;
    case kiv_class::kStoreReply:
      return frame.from == kKivStore;
    default:
      return true;
  }
}

}  // namespace

// Platform frames are consumed here and only the store's client-ready notice acts; other classes
// reach the component only when from_its_service accepts their sender.
void Kiv_Bus::dispatch(const Kiv_Frame& frame) {
  if (frame.msg_class == kiv_class::kPlatform) {
    // Late replies to calls that gave up waiting fall through here unread.
    if (frame.msg_code == kiv_code::kStoreClientReady && frame.from == kKivStore &&
        store_callbacks_ != nullptr) {
      store_callbacks_->clientReady();
    }
    return;
  }
  if (component_ == nullptr || !from_its_service(frame, event_server_)) return;
  // The message lives only for this call, so recv_msg cannot keep the pointer after it returns.
  Kiv_Message msg(frame);
  component_->recv_msg(&msg);
}

// Frames parked by calls made inside a handler are handled in the same pass, since the loop checks
// the queue again.
void Kiv_Bus::drain() {
  while (!waiting_.empty()) {
    Kiv_Frame frame = std::move(waiting_.front());
    waiting_.pop_front();
    dispatch(frame);
  }
}

// Never blocks: dispatches parked frames, then whatever the transport has now, and returns how
// many; it stops at the first receive that yields no frame.
size_t Kiv_Bus::pump() {
  size_t count = 0;
  for (;;) {
    while (!waiting_.empty()) {
      Kiv_Frame frame = std::move(waiting_.front());
      waiting_.pop_front();
      dispatch(frame);
      ++count;
    }
    if (transport_ == nullptr) return count;
    Kiv_Frame frame;
    Kiv_Transport::Receive got = transport_->receive(&frame, 0);
    if (got != Kiv_Transport::Receive::kFrame) {
      if (got == Kiv_Transport::Receive::kClosed) closed_ = true;
      return count;
    }
    dispatch(frame);
    ++count;
  }
}

event_base* Kiv_Bus::base() {
  if (base_ == nullptr) base_ = event_base_new();
  return base_;
}

void Kiv_Bus::arm(Kiv_Timer* timer) {
  if (timer->event_ == nullptr) {
    // One event per timer, created on first arming and reused; if creation fails the timer stays
    // unarmed.
    timer->event_ = evtimer_new(base(), &Kiv_Bus::on_timer, timer);
    if (timer->event_ == nullptr) return;
  }
  evtimer_add(timer->event_, &timer->period_);
  timer->armed_ = true;
}

void Kiv_Bus::disarm(Kiv_Timer* timer) {
  if (timer->event_ != nullptr) evtimer_del(timer->event_);
  timer->armed_ = false;
}

void Kiv_Bus::on_timer(int, short, void* arg) {
  auto* timer = static_cast<Kiv_Timer*>(arg);
  // Cleared before the handler runs so that the handler can arm the timer again.
  timer->armed_ = false;
  instance().guarded([timer] {
    timer->handle_timeout();
    // Delivers frames parked by calls the handler made.
    instance().drain();
  });
}

struct Kiv_Bus::Watch {
  struct event* event = nullptr;
  std::function<void()> work;
};

// On any failure nothing is kept and null is returned.
Kiv_Bus::Watch* Kiv_Bus::add_watch(int fd, short what, std::function<void()> work) {
  auto* watch = new Watch;
  watch->work = std::move(work);
  watch->event = event_new(base(), fd, what, &Kiv_Bus::on_watch, watch);
  if (watch->event == nullptr || event_add(watch->event, nullptr) != 0) {
    if (watch->event != nullptr) event_free(watch->event);
    delete watch;
    return nullptr;
  }
  return watch;
}

Kiv_Bus::Watch* Kiv_Bus::watch_readable(int fd, std::function<void()> work) {
  return add_watch(fd, EV_READ | EV_PERSIST, std::move(work));
}

Kiv_Bus::Watch* Kiv_Bus::watch_writable(int fd, std::function<void()> work) {
  return add_watch(fd, EV_WRITE | EV_PERSIST, std::move(work));
}

Kiv_Bus::Watch* Kiv_Bus::watch_signal(int signal_number, std::function<void()> work) {
  // Uses libevent's signal events, persistent like the descriptor watches.
  return add_watch(signal_number, EV_SIGNAL | EV_PERSIST, std::move(work));
}

// A null watch is ignored.
void Kiv_Bus::unwatch(Watch* watch) {
  if (watch == nullptr) return;
  event_free(watch->event);
  delete watch;
}

void Kiv_Bus::on_watch(int, short, void* arg) {
  auto* watch = static_cast<Watch*>(arg);
  Kiv_Bus& bus = instance();
  // The work may unwatch itself: run a copy.
  std::function<void()> work = watch->work;
  bus.guarded([&bus, &work] {
    work();
    bus.drain();
  });
  // run_loop only checks closed_ and stopped_ between loop turns, so the turn is cut short here.
  if (bus.closed_ || bus.stopped_) event_base_loopbreak(bus.base());
}

// run_loop returns this status once and clears the stop.
void Kiv_Bus::stop_loop(int status) {
  stopped_ = true;
  stop_status_ = status;
  event_base_loopbreak(base());
}

void Kiv_Bus::on_readable(int, short, void* arg) {
  auto* bus = static_cast<Kiv_Bus*>(arg);
  bus->guarded([bus] {
    // Take what is there now, one message at a time; calls made by the
    // handlers may queue more, which drain() hands out in order.
    for (int budget = 64; budget > 0 && !bus->closed_; --budget) {
      bus->drain();
      Kiv_Frame frame;
      Kiv_Transport::Receive got = bus->transport_->receive(&frame, 0);
      if (got == Kiv_Transport::Receive::kClosed) {
        bus->closed_ = true;
        break;
      }
      // Nothing more now: the next readability wakes this again.
      if (got == Kiv_Transport::Receive::kNothing) break;
      bus->dispatch(frame);
    }
    bus->drain();
  });
  if (bus->closed_) event_base_loopbreak(bus->base());
}

void Kiv_Bus::on_writable(int, short, void* arg) {
  auto* bus = static_cast<Kiv_Bus*>(arg);
  bus->guarded([bus] { bus->write_pending(); });
  if (bus->closed_) event_base_loopbreak(bus->base());
}

void Kiv_Bus::guarded(const std::function<void()>& work) {
  // An exception must not unwind through the event library's C frames: it
  // is kept, the loop is stopped, and run_loop hands it on.
  try {
    work();
  } catch (...) {
    failure_ = std::current_exception();
    event_base_loopbreak(base());
  }
}

int Kiv_Bus::run_loop() {
  // Needs a transport with a descriptor: one without cannot be watched by the loop.
  if (transport_ == nullptr || transport_->fd() < 0) return -1;
  // The events are made once per transport; use_transport frees them so a new transport gets its
  // own.
  if (read_event_ == nullptr) {
    read_event_ =
        event_new(base(), transport_->fd(), EV_READ | EV_PERSIST, &Kiv_Bus::on_readable, this);
    if (read_event_ == nullptr || event_add(read_event_, nullptr) != 0) return -1;
  }
  if (write_event_ == nullptr) {
    write_event_ =
        event_new(base(), transport_->fd(), EV_WRITE | EV_PERSIST, &Kiv_Bus::on_writable, this);
    if (write_event_ == nullptr) return -1;
    // Frames that start-up could not write yet.
    if (!outgoing_.empty() && event_add(write_event_, nullptr) != 0) return -1;
  }
  // Messages that arrived while construction waited on the platform.
  guarded([this] { drain(); });
  // One turn at a time, draining between turns, so that frames parked outside any handler are
  // dispatched too.
  while (!closed_ && !stopped_ && failure_ == nullptr) {
    if (event_base_loop(base(), EVLOOP_ONCE) < 0) return -1;
    guarded([this] { drain(); });
  }
  if (failure_ != nullptr) {
    std::exception_ptr failure = failure_;
    failure_ = nullptr;
    // A handler that failed because the bus had gone (a request it could not
    // send) ends the loop as the loss of the bus does. Any other failure
    // leaves the loop to the caller.
    if (!closed_) std::rethrow_exception(failure);
  }
  // Cleared so that a later run_loop runs again.
  if (stopped_) {
    stopped_ = false;
    return stop_status_;
  }
  // The bus closed, or a failure arrived along with the bus closing.
  return 0;
}

// The returned function ends the watch; an empty function when the watch could not be made.
std::function<void()> watch_on_loop(int fd, std::function<void()> on_readable) {
  Kiv_Bus::Watch* watch = Kiv_Bus::instance().watch_readable(fd, std::move(on_readable));
  if (watch == nullptr) return {};
  return [watch] { Kiv_Bus::instance().unwatch(watch); };
}
