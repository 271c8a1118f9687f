// The event service: producers announce events of a category; consumers
// subscribe to a category and number and receive them as class-3 messages.
#ifndef VASKEL_PLATFORM_OXA_H_
#define VASKEL_PLATFORM_OXA_H_

#include <cstdint>
#include <vector>

#include "vaskel/platform/kiv.h"

// The time stamp an event carries.
class Timeval {
 public:
  Timeval();
  uint32_t seconds;
  uint32_t microseconds;
};

class Oxa {
 public:
  // Asks the name service for the event server; its address arrives later
  // as a class-2, code-4 message. Non-zero when the question was sent.
  static int lookup_server(Kiv_Component* component);
};

struct Oxa_Producer {
  Kiv_Component* component = nullptr;
  uint8_t category = 0;
  uint8_t option1 = 0;
  uint8_t option2 = 0;
  uint8_t option3 = 0;
  // Non-zero: the component may announce events of `category`.
  int add(Kiv_Address& server);
};

struct Oxa_Consumer {
  Kiv_Component* component = nullptr;
  uint8_t category = 0;
  uint8_t number = 0;
  // Non-zero: events of `category` and `number` will be delivered.
  int subscribe(Kiv_Address& server);
};

class Oxa_Event {
 public:
  // An event to announce, with a zero-filled data area of `size` bytes.
  Oxa_Event(unsigned char category, unsigned char number, unsigned int size, Timeval* when);
  // A received event; a malformed one has category 0, number 0 and no data.
  explicit Oxa_Event(Kiv_Message* msg);

  unsigned char category() const { return category_; }
  unsigned char number() const { return number_; }
  // The data area, or null when the event has none.
  void* data() { return data_.empty() ? nullptr : data_.data(); }
  size_t data_size() const { return data_.size(); }

  // Non-zero: published.
  int announce(Kiv_Component* component, Kiv_Process* process);

  // Delivery scope (2: the chassis) and whether the data area is filled in.
  uint32_t scope = 0;
  uint8_t data_valid = 0;

  // The record as it travels inside a class-3 message and an announcement.
  std::vector<uint8_t> encode() const;

 private:
  unsigned char category_ = 0;
  unsigned char number_ = 0;
  Timeval when_;
  std::vector<uint8_t> data_;
};

#endif  // VASKEL_PLATFORM_OXA_H_
