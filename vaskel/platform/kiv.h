// The component bus: messages, components, slots, timers and the event loop.
//
// A process holds one connection to the bus (Kiv_Bus). A component joins it
// through Kiv_Slot::insert, which gives the connection its bus address; from
// then on every message that reaches the connection is handed to that
// component's recv_msg, one at a time, from inside Kiv::handle_events.
//
// Calls whose answer says whether the platform accepted something (insert,
// registration, producer, subscription, store-client init) are a request and
// a reply with a bounded wait. Messages that arrive while such a call waits
// are kept and dispatched afterwards, in arrival order.
//
// Sending never blocks the loop. A frame the socket does not take at once
// waits in an outgoing queue, in order, and the loop writes it when the
// socket becomes writable (a write event armed only while the queue holds
// something, so an idle process is never woken for it). A platform that
// stops reading the process must not stop the process from reading the
// platform: if it did, both would wait on each other for good. The queue
// has a soft bound (kBacklogFrames, kBacklogBytes): past it the process is
// "backlogged" and should stop taking on new work whose answers would only
// lengthen the queue, but every frame it sends is still kept, since what it
// sends then is answers it already owes and its own requests to the
// platform, neither of which may be lost.
//
// Single-threaded: everything runs on the thread that calls handle_events.
#ifndef VASKEL_PLATFORM_KIV_H_
#define VASKEL_PLATFORM_KIV_H_

#include <sys/time.h>

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kivbus/kiv_transport.h"
#include "kivbus/kiv_wire.h"

struct event_base;
struct event;
class Kiv_Component;

// Only ever passed as null.
class Kiv_Process;

class Kiv_Message {
 public:
  // A message of `msg_class` with a zero-filled writable payload of `size` bytes.
  Kiv_Message(int msg_class, unsigned int size, bool);
  // A received message (used by the bus when delivering).
  explicit Kiv_Message(const Kiv_Frame& frame);
  Kiv_Message(const Kiv_Message& other);
  Kiv_Message& operator=(const Kiv_Message&) = delete;
  virtual ~Kiv_Message();

  // Ends the creator's use of a message it created with new.
  void done();

  int16_t msg_class;
  int16_t msg_code;
  Kiv_Address sender;
  void* payload;
  uint32_t payload_size;

 private:
  std::vector<uint8_t> storage_;
};

class Kiv_Component {
 public:
  Kiv_Component();
  virtual ~Kiv_Component();

  virtual int get_name(char* buf, int len);
  virtual int get_instance(char* buf, int len);
  virtual int recv_msg(Kiv_Message* msg);
  virtual bool configurable();
  virtual bool prepare_for_checkpoint();
  virtual bool checkpoint_on_reset();
  virtual bool notify_on_shutdown();
  virtual void inserted();
  virtual void removed();
  virtual void msg_complete(Kiv_Message* msg);
  virtual void comp_debug();

  // Sends `msg` to `to`; non-zero when it was sent. The message stays the caller's.
  int send_msg(Kiv_Message* msg, Kiv_Address to, bool);
};

class Kiv_Slot {
 public:
  Kiv_Slot();
  // Joins the bus under the component's name; non-zero when it is on the bus.
  int insert(Kiv_Component* component);
  void remove();

 private:
  Kiv_Component* component_ = nullptr;
};

class Timer_Base {
 public:
  Timer_Base();
  virtual ~Timer_Base();
};

// A one-shot timer: start() arms it for one period; on expiry the bus calls
// handle_timeout(), which calls the subclass's timeout().
class Kiv_Timer : public Timer_Base {
 public:
  Kiv_Timer();
  ~Kiv_Timer() override;
  void set(timeval period, bool);
  void start();
  virtual int handle_timeout();
  virtual int timeout() = 0;

  bool armed() const { return armed_; }

 private:
  friend class Kiv_Bus;
  timeval period_{0, 0};
  struct event* event_ = nullptr;
  bool armed_ = false;
};

class Kiv {
 public:
  // Runs the event loop; returns 0 when the bus connection is gone, negative
  // on failure. An exception from a component's handler ends the loop and
  // passes to the caller, unless the bus was gone by then.
  static int handle_events(timeval* limit);
};

class RKCallbacks;

// The process's one connection to the bus.
class Kiv_Bus {
 public:
  static Kiv_Bus& instance();

  // Where to connect: set before the first insert. Defaults to $KIV_BUS, else
  // /run/kiv/bus.
  void set_path(const std::string& path) { path_ = path; }
  const std::string& path() const { return path_; }
  // Replaces the connection (tests install a Kiv_MemoryTransport). Forgets
  // the address, queued frames and the attached component.
  void use_transport(std::unique_ptr<Kiv_Transport> transport);
  Kiv_Transport* transport() { return transport_.get(); }

  // Connects when not yet connected; false when the bus cannot be reached.
  bool ensure_connected();
  const Kiv_Address& address() const { return address_; }

  // The outgoing queue's soft bound. Replies a process owes are bounded by
  // its own limits on the requests it takes, so the queue stays bounded
  // once it stops taking new ones here.
  static constexpr size_t kBacklogFrames = 256;
  static constexpr size_t kBacklogBytes = 512 * 1024;
  // How long a clean stop waits for the outgoing queue to go out.
  static constexpr int kFinalFlushMs = 1000;

  // Sends one frame from this process's address, or queues it behind those
  // still waiting; false when it cannot ever be sent (no bus, the bus gone,
  // a payload over kKivMaxPayload). Never waits.
  bool send(int16_t msg_class, int16_t code, const Kiv_Address& to, std::vector<uint8_t> payload);
  // True from when the outgoing queue reaches kBacklogFrames or
  // kBacklogBytes until it has drained to half of both.
  bool send_backlogged() const { return backlogged_; }
  size_t outgoing_frames() const { return outgoing_.size(); }
  size_t outgoing_bytes() const { return outgoing_bytes_; }
  // Told each time send_backlogged() changes, on the loop thread.
  void set_backlog_listener(std::function<void(bool backlogged)> listener) {
    backlog_listener_ = std::move(listener);
  }
  // Writes queued frames while the transport takes them, oldest first. The
  // loop calls it when the socket is writable.
  void write_pending();
  // Writes queued frames for up to `timeout_ms` (the last thing before the
  // process ends); true when none is left.
  bool flush(int timeout_ms);
  // Sends a class-0 request (the sequence number is prepended here) and
  // waits for the reply with `reply_code` and the same number. On success
  // `reply` holds the reply's payload after the sequence number and status.
  // Returns the reply's status, or -1 when the bus is gone (or nothing came
  // back within the call timeout, when one is set).
  int32_t call(int16_t code, const Kiv_Address& to, const std::vector<uint8_t>& payload,
               int16_t reply_code, std::vector<uint8_t>* reply = nullptr);
  // A platform that is slow but alive must not turn a slow start into a
  // failed one, so by default (0) a call waits for as long as the bus
  // connection lasts; a positive value gives up after that many ms.
  void set_call_timeout_ms(int ms) { call_timeout_ms_ = ms; }
  // A descriptor that becomes readable when the process is asked to stop
  // (a signalfd for SIGTERM and SIGINT), -1 for none. A call waiting for
  // the platform gives up when it does, without reading it, and
  // stop_signalled() then tells the caller's failure from a refusal.
  void set_stop_fd(int fd) { stop_fd_ = fd; }
  int stop_fd() const { return stop_fd_; }
  bool stop_signalled() const { return stop_signalled_; }

  // The event server this process registered and subscribed at (the
  // address the name service gave): events are taken from it only, and
  // announcements go to it. kKivEventServer until then.
  void set_event_server(const Kiv_Address& address) { event_server_ = address; }
  const Kiv_Address& event_server() const { return event_server_; }

  void attach(Kiv_Component* component, const Kiv_Address& address);
  void detach(Kiv_Component* component);
  Kiv_Component* component() const { return component_; }
  void set_store_callbacks(RKCallbacks* callbacks) { store_callbacks_ = callbacks; }

  // Hands one frame to the process: class 0 to the platform layer, every
  // other class to the component's recv_msg. The classes of the platform's
  // services (2, 3, 4, 103, 105) are delivered only from those services.
  void dispatch(const Kiv_Frame& frame);
  // Dispatches every frame that is already waiting; returns how many. Tests
  // drive a component with it.
  size_t pump();

  // Timers, on the loop's clock.
  void arm(Kiv_Timer* timer);
  void disarm(Kiv_Timer* timer);

  // Other sources the loop waits on besides the bus: a descriptor that
  // becomes readable (a resolver's eventfd, a pidfd) or a signal, delivered
  // by the loop and never inside a signal handler. `work` runs on the loop
  // thread like a message handler (an exception is kept for run_loop, and
  // frames that its calls queue are handed out after it). A watch stays
  // until unwatch(); it does not keep the loop running once the bus is gone.
  // Null when the event library refuses.
  struct Watch;
  Watch* watch_readable(int fd, std::function<void()> work);
  // The same for a descriptor that can take more bytes; watched only while
  // something waits to be written, so that it does not wake the loop idle.
  Watch* watch_writable(int fd, std::function<void()> work);
  Watch* watch_signal(int signal_number, std::function<void()> work);
  void unwatch(Watch* watch);
  // Ends run_loop after the current callback, as the loss of the bus does,
  // but with `status` as its result. For a stop the process asked for.
  void stop_loop(int status);

  int run_loop();

 private:
  Kiv_Bus();
  event_base* base();
  void drain();
  static void on_readable(int fd, short what, void* arg);
  static void on_writable(int fd, short what, void* arg);
  static void on_timer(int fd, short what, void* arg);
  static void on_watch(int fd, short what, void* arg);
  Watch* add_watch(int fd, short what, std::function<void()> work);
  void guarded(const std::function<void()>& work);
  void enqueue(Kiv_Frame frame);
  void update_backlog();

  std::string path_;
  std::unique_ptr<Kiv_Transport> transport_;
  Kiv_Address address_;
  Kiv_Address event_server_ = kKivEventServer;
  Kiv_Component* component_ = nullptr;
  RKCallbacks* store_callbacks_ = nullptr;
  std::deque<Kiv_Frame> waiting_;
  uint32_t next_sequence_ = 1;
  int call_timeout_ms_ = 0;
  int stop_fd_ = -1;
  bool stop_signalled_ = false;
  event_base* base_ = nullptr;
  struct event* read_event_ = nullptr;
  struct event* write_event_ = nullptr;
  std::deque<Kiv_Frame> outgoing_;
  size_t outgoing_bytes_ = 0;
  bool backlogged_ = false;
  std::function<void(bool)> backlog_listener_;
  bool closed_ = false;
  bool stopped_ = false;
  int stop_status_ = 0;
  std::exception_ptr failure_;
};

// Watches `fd` on the bus's loop for code that knows nothing of the bus
// (the resolver threads): `on_readable` runs on the loop whenever `fd` is
// readable. Returns what ends the watch, or an empty function when the loop
// refuses it.
std::function<void()> watch_on_loop(int fd, std::function<void()> on_readable);

#endif  // VASKEL_PLATFORM_KIV_H_
