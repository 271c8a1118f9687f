// The small world the daemon's fuzz targets run in: the fake OS of the unit
// tests, an in-memory bus on which a stand-in platform accepts every call,
// and a fresh vaskel_comp for each input.
//
// Creating the fake OS's temporary root costs more than most inputs, so one
// FakeSystem serves the whole process; begin_input() puts back everything an
// input may have changed (the files the daemon writes, the recorded commands,
// the trace, the process-wide flags, the bus), so each input runs as if it
// were the first and a saved input replays the same way on its own.
//
// Single-threaded, like the daemon.
#ifndef VASKEL_FUZZ_WORLD_H_
#define VASKEL_FUZZ_WORLD_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_platform.h"
#include "support/fake_resolver.h"
#include "support/fake_system.h"
#include "vaskel/core/vaskel_comp.h"
#include "vaskel/platform/kiv.h"

class FuzzWorld {
 public:
  // The process's world, created on first use.
  static FuzzWorld& get();

  // Starts an input: the state above reset, and a new component on a new
  // bus (the previous input's component is destroyed first).
  vaskel_comp& begin_input();

  FakeSystem& sys() { return sys_; }
  Kiv_MemoryTransport& bus() { return *bus_; }
  vaskel_comp& comp() { return *comp_; }
  const Kiv_Address& component_address() const { return component_address_; }

  // Queues a message for the component; pump() hands out everything queued
  // and ends every lookup's resolution that it started.
  void deliver(int16_t msg_class, int16_t code, std::vector<uint8_t> payload,
               const Kiv_Address& from);
  void pump();
  // A class-103 value reply for attribute `id`.
  void deliver_value(unsigned int id, const std::string& value);
  // The monitor's "read your configuration", then one value reply per
  // entry of `values` in id order, then pump(): the last one (id 15)
  // completes the read and activates.
  void read_config(const std::vector<std::string>& values);

  // The frames the component sent of `msg_class` (and, for class 0, `code`).
  std::vector<Kiv_Frame> sent(int16_t msg_class, int16_t code) const;

 private:
  FuzzWorld();
  void end_input();

  FakeSystem sys_;
  FakePlatform platform_;
  FakeResolver resolver_;
  Kiv_MemoryTransport* bus_ = nullptr;
  std::unique_ptr<vaskel_comp> comp_;
  const Kiv_Address component_address_{kKivComponentNode, 7, 0};
};

// Aborts unless /etc/resolv.conf, when present, holds nothing but "search"
// lines and "nameserver ADDRESS" lines, and every forwarder in
// /etc/named.conf, when present, is a numeric IPv4 or IPv6 address on the
// forwarders line of the options block.
void check_installed_files(const FakeSystem& sys);

// A configuration every attribute of which holds a typical value, in id order.
std::vector<std::string> typical_config();

// Splits `data` at each NUL byte: n NULs give n + 1 pieces.
std::vector<std::string> split_at_nul(const uint8_t* data, size_t size);

#endif  // VASKEL_FUZZ_WORLD_H_
