// The bus socket of kivsim: a Unix SOCK_SEQPACKET listener whose accepted
// connections carry one frame per datagram between the components and the
// Simulator, on a libevent loop.
//
// Sends never block the loop: a frame for a connection whose socket buffer
// is full is dropped with a log line, so one stuck component cannot stall
// the bus.
//
// Single-threaded.
#ifndef VASKEL_SIM_LIB_BUS_SERVER_H_
#define VASKEL_SIM_LIB_BUS_SERVER_H_

#include <map>
#include <string>
#include <vector>

#include "sim/lib/simulator.h"

struct event_base;
struct event;

class BusServer {
 public:
  BusServer(Simulator* simulator, Simulator::Log log);
  ~BusServer();
  BusServer(const BusServer&) = delete;
  BusServer& operator=(const BusServer&) = delete;

  // Creates the socket's directory when missing, removes a stale socket left
  // by a kivsim that is gone, and listens. False with `error` set when the
  // path is in use or cannot be made.
  bool listen(const std::string& path, std::string* error);
  // Serves until SIGINT or SIGTERM; then removes the socket. False with
  // `error` set when the loop could not run.
  bool run(std::string* error);

 private:
  struct Connection {
    BusServer* server = nullptr;
    int fd = -1;
    Kiv_Address address;
    struct event* readable = nullptr;
  };

  static void on_accept(int fd, short what, void* arg);
  static void on_readable(int fd, short what, void* arg);
  static void on_signal(int signal, short what, void* arg);
  void close_connection(Connection* c);
  void deliver(const std::vector<SimDelivery>& deliveries);

  Simulator* simulator_;
  Simulator::Log log_;
  std::string path_;
  int listen_fd_ = -1;
  event_base* base_ = nullptr;
  struct event* accept_event_ = nullptr;
  std::vector<struct event*> signal_events_;
  std::map<Kiv_Address, Connection*> connections_;
  std::vector<uint8_t> buf_;
};

#endif  // VASKEL_SIM_LIB_BUS_SERVER_H_
