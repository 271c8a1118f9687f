// The sockets of kivsim: two Unix SOCK_SEQPACKET listeners, the bus socket
// for components and the administration socket (mode 0600) for kivctl,
// whose accepted connections carry one frame per datagram between their
// peers and the Simulator, on a libevent loop.
//
// Sends never block the loop and never drop a frame: what a socket does not
// take at once waits in a SendQueues queue and goes out when the socket is
// writable. The queues' flow control decides when to stop reading a sender
// (its destinations are full) and when to read it again; a sender held over
// its share for too long is disconnected, logged once and shown to the
// monitors. A monitor too slow for the mirrors it is sent is told how many
// it missed rather than let its queue grow without bound. Likewise a
// subscriber too slow for the events components announce: the copies are
// its own burden, never the announcer's, and those that find its queue
// full are lost, shown to the monitors and logged once per episode.
//
// Each connection's user comes from its peer credentials (SO_PEERCRED), so
// that the simulator can keep the reserved names for their owners.
//
// Out of descriptors (EMFILE, ENFILE), a listener stops accepting for half a
// second at a time and logs once per episode, so that pending connections
// wait in the backlog instead of making the loop spin.
//
// Single-threaded.
#ifndef VASKEL_SIM_LIB_BUS_SERVER_H_
#define VASKEL_SIM_LIB_BUS_SERVER_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/lib/send_queues.h"
#include "sim/lib/simulator.h"

struct event_base;
struct event;

class BusServer {
 public:
  BusServer(Simulator* simulator, Simulator::Log log, FlowLimits limits = FlowLimits());
  ~BusServer();
  BusServer(const BusServer&) = delete;
  BusServer& operator=(const BusServer&) = delete;

  // Creates the sockets' directories when missing, removes stale sockets
  // left by a kivsim that is gone, and listens on both; the administration
  // socket gets mode 0600. False with `error` set when a path is in use or
  // cannot be made.
  bool listen(const std::string& bus_path, const std::string& admin_path, std::string* error);
  // Serves until SIGINT or SIGTERM; then removes the sockets. False with
  // `error` set when the loop could not run.
  bool run(std::string* error);

 private:
  struct Listener {
    BusServer* server = nullptr;
    int fd = -1;
    std::string path;
    SimRole role = SimRole::kComponent;
    struct event* acceptable = nullptr;
    struct event* resume = nullptr;  // the end of a pause after EMFILE/ENFILE
    bool exhausted = false;          // in an episode of descriptor exhaustion
    uint64_t pauses = 0;             // in this episode
  };
  struct Connection {
    BusServer* server = nullptr;
    int fd = -1;
    Kiv_Address address;
    struct event* readable = nullptr;
    struct event* writable = nullptr;
    bool reading = false;
    uint32_t unshown = 0;  // mirrors not queued for this monitor
    uint64_t lost = 0;     // event copies lost since its queue last had room
  };

  bool open_listener(Listener* l, std::string* error);
  static void on_accept(int fd, short what, void* arg);
  static void on_resume_accept(int fd, short what, void* arg);
  static void on_readable(int fd, short what, void* arg);
  static void on_writable(int fd, short what, void* arg);
  static void on_stall_check(int fd, short what, void* arg);
  static void on_signal(int signal, short what, void* arg);
  void close_connection(Connection* c, const std::string& reason);
  // Sends or queues each delivery; a non-null `sender` is charged for them.
  // Returns the connections that got a frame charged to the sender.
  std::vector<Kiv_Address> deliver(const std::vector<SimDelivery>& deliveries,
                                   const Kiv_Address* sender);
  // Whether `frame` of `sender` answers a request: a component's answer to
  // one that asked it (gone since or not), or an acknowledgement the
  // monitor asked for. Counts the frame either way.
  bool answers(const Kiv_Address& sender, const Kiv_Frame& frame);
  void send_or_queue(Connection* c, std::vector<uint8_t> datagram, const Kiv_Address* sender);
  void set_reading(Connection* c, bool on);
  void resume(const std::vector<Kiv_Address>& senders);
  double now() const;

  Simulator* simulator_;
  Simulator::Log log_;
  SendQueues queues_;
  Listener listeners_[2];
  event_base* base_ = nullptr;
  struct event* stall_check_ = nullptr;
  std::vector<struct event*> signal_events_;
  std::map<Kiv_Address, Connection*> connections_;
  std::vector<uint8_t> buf_;
};

#endif  // VASKEL_SIM_LIB_BUS_SERVER_H_
