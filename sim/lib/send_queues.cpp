/*
 * Keeps one queue of outgoing datagrams per destination, with running frame and byte totals. Each
 * queue records, for each sender, the share of those totals charged to it. push charges a share
 * and pop releases it. hold records the destinations that block a sender and when that sender
 * first went over its share. release, which pop calls, frees the senders that are no longer
 * blocked, and stalled lists those that have been over their share for stall_seconds. owed_
 * counts, for each pair of connections, the answers one owes the other, so that answers can tell a
 * reply from a request.
 */
#include "sim/lib/send_queues.h"

#include <algorithm>

void SendQueues::push(const Kiv_Address& to, std::vector<uint8_t> datagram,
                      const Kiv_Address* sender) {
  Queue& q = queues_[to];
  Item item;
  item.datagram = std::move(datagram);
  q.bytes += item.datagram.size();
  // A null sender leaves the datagram uncharged, so it counts toward the queue's totals but toward
  // no sender's share.
  if (sender != nullptr) {
    item.charged = true;
    item.sender = *sender;
    Share& share = q.shares[*sender];
    ++share.frames;
    share.bytes += item.datagram.size();
  }
  q.items.push_back(std::move(item));
}

bool SendQueues::empty(const Kiv_Address& to) const { return size(to) == 0; }

size_t SendQueues::size(const Kiv_Address& to) const {
  auto it = queues_.find(to);
  return it == queues_.end() ? 0 : it->second.items.size();
}

size_t SendQueues::bytes(const Kiv_Address& to) const {
  auto it = queues_.find(to);
  return it == queues_.end() ? 0 : it->second.bytes;
}

bool SendQueues::full(const Kiv_Address& to) const {
  return size(to) >= limits_.queue_frames || bytes(to) >= limits_.queue_bytes;
}

// With a limit of 64 frames, this holds for 32 queued frames and fails for 33; the byte limit must
// also be met.
bool SendQueues::at_most_half(const Kiv_Address& to) const {
  return size(to) * 2 <= limits_.queue_frames && bytes(to) * 2 <= limits_.queue_bytes;
}

size_t SendQueues::share(const Kiv_Address& sender, const Kiv_Address& to) const {
  auto it = queues_.find(to);
  if (it == queues_.end()) return 0;
  auto s = it->second.shares.find(sender);
  return s == it->second.shares.end() ? 0 : s->second.frames;
}

const std::vector<uint8_t>& SendQueues::front(const Kiv_Address& to) const {
  // at() and front() require a non-empty queue for `to`; callers check empty() first.
  return queues_.at(to).items.front().datagram;
}

bool SendQueues::over_share(const Kiv_Address& sender, const Kiv_Address& to) const {
  auto it = queues_.find(to);
  if (it == queues_.end()) return false;
  auto s = it->second.shares.find(sender);
  if (s == it->second.shares.end()) return false;
  return s->second.frames >= limits_.sender_frames || s->second.bytes >= limits_.sender_bytes;
}

bool SendQueues::blocks(const Kiv_Address& sender, const Kiv_Address& to) const {
  return over_share(sender, to) || full(to);
}

// The key is (debtor, creditor). A frame from A to B that B is owed one answer for is counted as
// an answer and pays off one unit. Any other frame from A to a connected B records that B now owes
// A one answer.
bool SendQueues::answers(const Kiv_Address& from, const Kiv_Address& to, bool to_connected) {
  auto owed = owed_.find({from, to});
  if (owed != owed_.end()) {
    if (--owed->second == 0) owed_.erase(owed);
    return true;
  }
  if (to_connected) ++owed_[{to, from}];
  return false;
}

std::vector<Kiv_Address> SendQueues::pop(const Kiv_Address& to) {
  auto it = queues_.find(to);
  if (it == queues_.end() || it->second.items.empty()) return {};
  Queue& q = it->second;
  const Item& item = q.items.front();
  q.bytes -= item.datagram.size();
  if (item.charged) {
    auto s = q.shares.find(item.sender);
    if (s != q.shares.end()) {
      s->second.bytes -= item.datagram.size();
      // A share is erased when its frame count reaches zero, so over_share and share read 0 for
      // senders with nothing queued.
      if (--s->second.frames == 0) q.shares.erase(s);
    }
  }
  q.items.pop_front();
  return release(to);
}

bool SendQueues::hold(const Kiv_Address& sender, const std::vector<Kiv_Address>& destinations,
                      double now, bool answering) {
  // A call replaces any earlier hold of the sender. If nothing blocks it, nothing is recorded and
  // false tells the caller to keep reading.
  Hold h;
  // A sender whose own queue is full does not read: nothing more is asked
  // of others by it until it does. An answer asks nothing.
  if (!answering && full(sender)) h.on.insert(sender);
  for (const Kiv_Address& to : destinations) {
    if (!blocks(sender, to)) continue;
    h.on.insert(to);
    // over_since keeps the time of the first destination on which the sender is over its own
    // share. A destination that is merely full does not start the stall clock.
    if (over_share(sender, to) && h.over_since < 0) h.over_since = now;
  }
  if (h.on.empty()) return false;
  held_[sender] = std::move(h);
  return true;
}

std::vector<Kiv_Address> SendQueues::release(const Kiv_Address& to) {
  std::vector<Kiv_Address> freed;
  for (auto it = held_.begin(); it != held_.end();) {
    Hold& h = it->second;
    // A destination is dropped from a hold only when it no longer blocks this sender, which means
    // it is neither full nor over the sender's share.
    if (h.on.count(to) != 0 && !blocks(it->first, to)) h.on.erase(to);
    if (h.on.empty()) {
      freed.push_back(it->first);
      it = held_.erase(it);
      continue;
    }
    // Once no share of it is full, a held sender only waits its turn.
    bool over = std::any_of(h.on.begin(), h.on.end(),
                            [&](const Kiv_Address& d) { return over_share(it->first, d); });
    if (!over) h.over_since = -1;
    ++it;
  }
  return freed;
}

std::vector<Kiv_Address> SendQueues::stalled(double now) const {
  std::vector<Kiv_Address> out;
  for (const auto& [sender, h] : held_) {
    // For example, with stall_seconds 10 and over_since 100.0, a sender is listed at now 110.0. A
    // value of -1 means not over share, so it never qualifies.
    if (h.over_since >= 0 && now - h.over_since >= limits_.stall_seconds) out.push_back(sender);
  }
  return out;
}

std::vector<Kiv_Address> SendQueues::forget(const Kiv_Address& connection) {
  held_.erase(connection);
  queues_.erase(connection);
  // What the gone connection owed it will never answer. What others owe it
  // stays owed: an answer on its way when the asker left is still an
  // answer, and must not make the one answering pay for it.
  for (auto it = owed_.begin(); it != owed_.end();) {
    if (it->first.first == connection) {
      it = owed_.erase(it);
    } else {
      ++it;
    }
  }
  std::vector<Kiv_Address> freed;
  // Holds on the gone connection's queue are dropped, and senders left with nothing blocking them
  // are returned so the caller can read them again.
  for (auto it = held_.begin(); it != held_.end();) {
    it->second.on.erase(connection);
    if (it->second.on.empty()) {
      freed.push_back(it->first);
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
  return freed;
}
