// The frames kivsim holds for connections whose sockets are full, and the
// flow control built on them, without the sockets: the bus server asks it
// what to do and carries it out.
//
// A frame that a connection's socket does not take at once waits in that
// connection's queue; nothing is dropped here for want of room (the bus
// server alone decides to lose a copy of an announced event). Each frame
// in a queue is charged to the connection whose frame caused it (the
// sender; none for the monitor's mirrors), except what an answer brings
// about: an answer is a frame from one component to another that has sent
// it frames it has not answered yet (see answers()), or an acknowledgement
// the monitor asked for. After kivsim has handled a frame from a
// sender it asks hold(): the sender is held, and kivsim stops reading its
// socket, while a destination of a charged frame is full (its queue has
// queue_frames frames or queue_bytes bytes) or holds sender_frames frames
// or sender_bytes bytes of the sender's (its share), or, unless the frame
// answered a request, while the sender's own queue is full. So a component
// that floods another is held by its share, one that does not read its
// replies holds itself, and a component answering requests is never held
// for it: neither by the one that asked and does not read, nor by the
// askers that filled its own queue. Holding it there would stop the very
// frames that let its askers go on, and a component that waits for room to
// send its answers would then never read again. The platform's own frames
// (store replies, reads, events) always go out in order.
//
// A held sender whose share of some destination stays full for
// stall_seconds is over its bound; stalled() names it so that it can be
// disconnected. A sender held only because others filled a destination is
// not.
//
// Single-threaded. Times are seconds on any steady clock.
#ifndef VASKEL_SIM_LIB_SEND_QUEUES_H_
#define VASKEL_SIM_LIB_SEND_QUEUES_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "kivbus/kiv_wire.h"

// A queue is full at queue_frames frames or queue_bytes bytes, and a
// sender's share of it at sender_frames frames or sender_bytes bytes,
// whichever comes first: counted in frames alone, 256 frames of up to 64 KiB
// let one destination hold 16 MiB.
struct FlowLimits {
  size_t queue_frames = 256;         // frames a destination's queue holds before senders wait
  size_t sender_frames = 64;         // frames of one sender a destination's queue may hold
  double stall_seconds = 5;          // a sender held over its share this long is cut off
  size_t queue_bytes = 1024 * 1024;  // bytes a destination's queue holds before senders wait
  size_t sender_bytes = 256 * 1024;  // bytes of one sender a destination's queue may hold
};

class SendQueues {
 public:
  explicit SendQueues(FlowLimits limits) : limits_(limits) {}

  const FlowLimits& limits() const { return limits_; }

  // Queues one datagram for `to`, charged to `sender` (null: to nobody).
  void push(const Kiv_Address& to, std::vector<uint8_t> datagram, const Kiv_Address* sender);
  bool empty(const Kiv_Address& to) const;
  size_t size(const Kiv_Address& to) const;
  size_t bytes(const Kiv_Address& to) const;
  // The queue of `to` is at its bound, in frames or in bytes.
  bool full(const Kiv_Address& to) const;
  // The queue of `to` is at most half its bound, in frames and in bytes.
  bool at_most_half(const Kiv_Address& to) const;
  // Frames of `sender` waiting in the queue of `to`.
  size_t share(const Kiv_Address& sender, const Kiv_Address& to) const;
  // The oldest datagram for `to`; only when !empty(to).
  const std::vector<uint8_t>& front(const Kiv_Address& to) const;
  // The oldest datagram for `to` went out. Returns the senders that were
  // held and now may be read again.
  std::vector<Kiv_Address> pop(const Kiv_Address& to);

  // Whether a frame from component `from` to component `to` answers one
  // that `to` sent it, and so is not charged to `from`. Counts the frame
  // either way: an answer pays off one question; any other frame to a
  // connected `to` (`to_connected`) is one more question `to` may answer.
  // An answer to a component that has gone since it asked is still an
  // answer.
  bool answers(const Kiv_Address& from, const Kiv_Address& to, bool to_connected = true);

  // After a frame of `sender` reached `destinations`: true when the sender
  // must now be held (it then stays held until pop() or forget() frees it).
  // `answering`: the frame answered one sent to the sender.
  bool hold(const Kiv_Address& sender, const std::vector<Kiv_Address>& destinations, double now,
            bool answering = false);
  bool held(const Kiv_Address& sender) const { return held_.count(sender) != 0; }
  bool anyone_held() const { return !held_.empty(); }
  // Held senders whose share of some destination has been full since
  // stall_seconds before `now`.
  std::vector<Kiv_Address> stalled(double now) const;

  // The connection is gone: its queue is discarded and it is no longer held.
  // Returns the senders its queue held back, now free.
  std::vector<Kiv_Address> forget(const Kiv_Address& connection);

 private:
  struct Item {
    std::vector<uint8_t> datagram;
    bool charged = false;
    Kiv_Address sender;
  };
  struct Share {
    size_t frames = 0;
    size_t bytes = 0;
  };
  struct Queue {
    std::deque<Item> items;
    size_t bytes = 0;
    std::map<Kiv_Address, Share> shares;
  };
  struct Hold {
    std::set<Kiv_Address> on;  // destinations that hold the sender back
    double over_since = -1;    // when its share of one of them was full; -1: never
  };

  bool blocks(const Kiv_Address& sender, const Kiv_Address& to) const;
  bool over_share(const Kiv_Address& sender, const Kiv_Address& to) const;
  // Re-checks the senders held on `to`; returns those now free.
  std::vector<Kiv_Address> release(const Kiv_Address& to);

  FlowLimits limits_;
  std::map<Kiv_Address, Queue> queues_;
  // Frames the second connection sent the first that the first has not
  // answered.
  std::map<std::pair<Kiv_Address, Kiv_Address>, uint64_t> owed_;
  std::map<Kiv_Address, Hold> held_;
};

#endif  // VASKEL_SIM_LIB_SEND_QUEUES_H_
