// The switch platform's side of an in-memory bus, for unit tests and fuzz
// targets: it accepts every call unless told to refuse it, records what the
// component sent and delivers messages to it.
#ifndef VASKEL_TESTS_SUPPORT_FAKE_PLATFORM_H_
#define VASKEL_TESTS_SUPPORT_FAKE_PLATFORM_H_

#include <set>
#include <string>
#include <vector>

#include "vaskel/platform/kiv.h"

// Plays the platform on the in-memory bus: accepts every call unless told
// to refuse it, and records what the component sent.
struct FakePlatform {
  Kiv_MemoryTransport* bus = nullptr;
  std::set<int16_t> refuse;    // class-0 request codes answered with a refusal
  bool echo_requests = false;  // print "request CODE" to stderr (death tests)
  Kiv_Address component_address{kKivComponentNode, 7, 0};

  // Installs a fresh in-memory bus in the process's Kiv_Bus.
  void install();
  // Frames the component sent of class 0 with `code`.
  std::vector<Kiv_Frame> sent(int16_t code) const;
  // Every class-0 kSetAttr as "KEY=VALUE", in order.
  std::vector<std::string> set_attrs() const;
  // The text of every alarm record, in order.
  std::vector<std::string> alarms() const;
  void clear_sent() { bus->sent.clear(); }

  // Messages to the component.
  void deliver(int16_t msg_class, int16_t code, std::vector<uint8_t> payload = {},
               Kiv_Address from = kKivMonitor);
  void deliver_value(unsigned int id, const std::string& value, int status = 0);
  void deliver_status(unsigned int id, int status);
  void deliver_event(uint8_t category, uint8_t number, const std::vector<uint8_t>& data);
};

// The 16 values of a typical configuration, in id order.
std::vector<std::string> sample_config();

#endif  // VASKEL_TESTS_SUPPORT_FAKE_PLATFORM_H_
