// The readiness gate: the daemon tells the monitor it is ready for its
// configuration only once the store client is ready (condition 0), the
// event producer and both subscriptions are in place (1) and the monitor has
// seen the component (2), in whatever order they come.
#ifndef VASKEL_CORE_READINESS_H_
#define VASKEL_CORE_READINESS_H_

#include <bitset>
#include <string>

class readiness_gate {
 public:
  // Clears condition `bit`: true when that opened the gate. A condition
  // already cleared changes nothing.
  bool clear(unsigned int bit);
  bool open() const { return waiting_.none(); }
  // Conditions 2, 1, 0 as "1" (still waited for) or "0", for the trace.
  std::bitset<3> waiting() const { return waiting_; }
  // What is still waited for, in words for the service manager's status:
  // "the store, the events, the monitor" or part of it; empty when open.
  std::string waiting_for() const;

  // The event producer and both subscriptions are in place: later answers
  // of the name service change nothing.
  bool events_set_up() const { return events_set_up_; }
  void set_events_set_up() { events_set_up_ = true; }

 private:
  std::bitset<3> waiting_ = std::bitset<3>().set();
  bool events_set_up_ = false;
};

#endif  // VASKEL_CORE_READINESS_H_
