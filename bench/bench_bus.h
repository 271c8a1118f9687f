// The benchmark programs' side of the component bus: one connection to
// kivsim's bus socket, and the few requests a load client needs (joining
// the bus, the simulator's administration requests, finding the daemon,
// watching the bus as a monitor).
//
// Blocking and single-threaded; one BenchBus per thread that talks on the bus.
#ifndef VASKEL_BENCH_BENCH_BUS_H_
#define VASKEL_BENCH_BENCH_BUS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vaskel/platform/kiv.h"

class BenchBus {
 public:
  // Connects to the bus socket at `path`; false with `error` set on failure.
  bool connect(const std::string& path, std::string* error);
  // Connects to kivsim's administration socket instead ($KIV_ADMIN, else
  // the one beside the bus socket at `bus_path`): the only connection on
  // which the administration requests below, but find, are answered.
  bool connect_admin(const std::string& bus_path, std::string* error);

  // Joins the bus as a component named `name`; `address` is what the broker gave.
  bool insert(const std::string& name, std::string* error);
  const Kiv_Address& address() const { return address_; }

  // An administration request (sim/lib/admin_protocol.h): sends it and waits
  // up to `timeout_ms` for its reply; on success `body` holds what follows
  // the reply's message. Frames that are not the reply are dropped.
  bool admin(int16_t code, const std::vector<uint8_t>& args, int timeout_ms,
             std::vector<uint8_t>* body, std::string* error);
  // The newest component inserted under `name`.
  bool find(const std::string& name, Kiv_Address* address, std::string* error);
  // Sets attributes of the configuration store, all or none.
  bool config_set(const std::vector<std::pair<std::string, std::string>>& values,
                  std::string* error);
  // Asks every configurable component to read its configuration and waits for
  // the acknowledgements; `lines` are the simulator's "NAME result=R" lines.
  bool commit(int timeout_ms, std::vector<std::string>* lines, std::string* error);
  // Makes this connection a bus monitor: from now on a kMirror frame arrives
  // for every frame that crosses the bus.
  bool become_monitor(std::string* error);

  bool send(int16_t msg_class, int16_t code, const Kiv_Address& to, std::vector<uint8_t> payload);
  Kiv_Transport::Receive receive(Kiv_Frame* frame, int timeout_ms);

 private:
  std::unique_ptr<Kiv_SocketTransport> transport_;
  Kiv_Address address_;
  uint32_t next_seq_ = 1;
};

// One frame seen by a monitor: what the kMirror frame says crossed the bus.
struct MirroredFrame {
  int16_t msg_class = 0;
  int16_t msg_code = 0;
  Kiv_Address from;
  Kiv_Address to;
};
// Reads a kMirror frame; false for any other frame.
bool read_mirror(const Kiv_Frame& frame, MirroredFrame* seen);

#endif  // VASKEL_BENCH_BENCH_BUS_H_
