#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/lib/send_queues.h"

namespace {

using Addresses = std::vector<Kiv_Address>;

const Kiv_Address kDaemon{1, 1, 0};
const Kiv_Address kFlooder{1, 2, 0};
const Kiv_Address kPeer{1, 3, 0};

// Queues of 4 frames, 2 of them one sender's, a stall after 5 s.
SendQueues small_queues() { return SendQueues(FlowLimits{4, 2, 5}); }

// Pushes one frame from `sender` (null: the platform's own) to `to` and
// asks whether the sender must now be held.
bool send(SendQueues& q, const Kiv_Address* sender, const Kiv_Address& to, double now = 0) {
  q.push(to, std::vector<uint8_t>{1}, sender);
  return sender != nullptr && q.hold(*sender, {to}, now);
}

// Given frames queued for a destination, expect a sender held once its share
// is full or the queue is full, whoever filled it, and a connection whose own
// queue is full held: it does not read. Nothing is ever refused.
TEST(SendQueuesTest, HoldsSendersAtTheirBounds) {
  struct Case {
    const char* what;
    int platform_frames;  // queued for the destination first
    int peer_frames;      // then from kPeer
    const Kiv_Address* to;
    int frames;  // then from kFlooder, the last one decides
    bool held;
  };
  const Case cases[] = {
      {"one frame", 0, 0, &kDaemon, 1, false},
      {"share full", 0, 0, &kDaemon, 2, true},
      {"queue full of the platform's frames", 3, 0, &kDaemon, 1, true},
      {"queue full of others' frames", 1, 2, &kDaemon, 1, true},
      {"below both bounds", 1, 1, &kDaemon, 1, false},
      {"own queue full", 3, 1, &kFlooder, 1, true},
      {"own replies unread", 0, 0, &kFlooder, 2, true},
  };
  for (const Case& c : cases) {
    SendQueues q = small_queues();
    for (int i = 0; i < c.platform_frames; ++i) send(q, nullptr, *c.to);
    for (int i = 0; i < c.peer_frames; ++i) send(q, &kPeer, *c.to);
    bool held = false;
    for (int i = 0; i < c.frames; ++i) held = send(q, &kFlooder, *c.to);
    EXPECT_EQ(c.held, held) << c.what;
    EXPECT_EQ(c.held, q.held(kFlooder)) << c.what;
    EXPECT_EQ(static_cast<size_t>(c.platform_frames + c.peer_frames + c.frames), q.size(*c.to))
        << c.what << ": nothing is dropped";
  }
}

// Given frames of each size, expect the bounds counted in bytes as in
// frames: a sender held once its share or the queue is full in bytes, cut
// off only for its own share, and the queue full and back to half by bytes.
TEST(SendQueuesTest, HoldsSendersAtTheirByteBounds) {
  struct Case {
    const char* what;
    size_t peer_bytes;            // one frame from kPeer first, when not 0
    std::vector<size_t> flooder;  // then frames of these sizes from kFlooder
    bool held;
    bool stalled;
    bool full;
  };
  const Case cases[] = {
      {"under every bound", 0, {100, 100}, false, false, false},
      {"share full in bytes", 0, {200, 200}, true, true, false},
      {"one frame over the share", 0, {500}, true, true, false},
      {"queue full in bytes, mostly others'", 700, {300}, true, false, true},
      {"queue full in bytes, sender under its share", 650, {150, 150, 50}, true, false, true},
  };
  for (const Case& c : cases) {
    // 100 frames or 1000 bytes a queue, 50 frames or 400 bytes a sender.
    SendQueues q(FlowLimits{100, 50, 5, 1000, 400});
    if (c.peer_bytes != 0) {
      q.push(kDaemon, std::vector<uint8_t>(c.peer_bytes), &kPeer);
      q.hold(kPeer, {kDaemon}, 0);
    }
    bool held = false;
    for (size_t size : c.flooder) {
      q.push(kDaemon, std::vector<uint8_t>(size), &kFlooder);
      held = q.hold(kFlooder, {kDaemon}, 0);
    }
    EXPECT_EQ(c.held, held) << c.what;
    EXPECT_EQ(c.full, q.full(kDaemon)) << c.what;
    bool stalled = false;
    for (const Kiv_Address& a : q.stalled(5)) stalled = stalled || a == kFlooder;
    EXPECT_EQ(c.stalled, stalled) << c.what;
    while (!q.at_most_half(kDaemon)) q.pop(kDaemon);
    EXPECT_LE(q.bytes(kDaemon), 500u) << c.what;
  }
}

// Given two held senders, expect each freed as soon as one of its own frames
// has gone out, and not by the other's.
TEST(SendQueuesTest, FreesHeldSendersInTurn) {
  SendQueues q = small_queues();
  send(q, &kFlooder, kDaemon);
  ASSERT_TRUE(send(q, &kFlooder, kDaemon));
  send(q, &kPeer, kDaemon);
  ASSERT_TRUE(send(q, &kPeer, kDaemon));
  EXPECT_EQ(Addresses{kFlooder}, q.pop(kDaemon));
  EXPECT_EQ(Addresses{}, q.pop(kDaemon)) << "the peer's share is still full";
  EXPECT_EQ(Addresses{kPeer}, q.pop(kDaemon));
  EXPECT_FALSE(q.anyone_held());
}

// Given senders held for a while, expect only the one over its own share for
// the stall time to be named, and a gone destination to free its senders.
TEST(SendQueuesTest, NamesStalledSenders) {
  SendQueues q = small_queues();
  send(q, &kFlooder, kDaemon, 0);
  ASSERT_TRUE(send(q, &kFlooder, kDaemon, 1));
  send(q, nullptr, kDaemon);
  ASSERT_TRUE(send(q, &kPeer, kDaemon, 2)) << "held by a full queue, under its share";
  EXPECT_EQ(Addresses{}, q.stalled(5.9));
  EXPECT_EQ(Addresses{kFlooder}, q.stalled(6));

  EXPECT_EQ((Addresses{kFlooder, kPeer}), q.forget(kDaemon));
  EXPECT_EQ(0u, q.size(kDaemon));
  EXPECT_EQ(Addresses{}, q.stalled(10));
}

// Given a component whose own queue others have filled, expect it held
// when it asks something more, never when what it sends answers: its
// answers are what lets the askers go on.
TEST(SendQueuesTest, AnsweringNeverHoldsTheOneAnswering) {
  SendQueues q = small_queues();
  for (const Kiv_Address* asker : {&kFlooder, &kFlooder, &kPeer, &kPeer}) send(q, asker, kDaemon);
  ASSERT_EQ(4u, q.size(kDaemon));
  EXPECT_FALSE(q.hold(kDaemon, {}, 0, true)) << "an answer";
  EXPECT_FALSE(q.held(kDaemon));
  EXPECT_TRUE(q.hold(kDaemon, {}, 0, false)) << "a request of its own";
}

// Given a component that asks another and does not read the answers,
// expect the answers never charged to the one answering, so that it is
// never held or cut off for them; frames beyond the questions are charged.
TEST(SendQueuesTest, AnswersAreNotCharged) {
  SendQueues q = small_queues();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(q.answers(kFlooder, kDaemon)) << "questions";
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(q.answers(kDaemon, kFlooder)) << "answers";
  EXPECT_FALSE(q.answers(kDaemon, kFlooder)) << "an unasked frame";
  EXPECT_TRUE(q.answers(kFlooder, kDaemon)) << "which the other may answer";
  EXPECT_FALSE(q.answers(kPeer, kDaemon, false)) << "a frame to no one";
  EXPECT_FALSE(q.answers(kDaemon, kPeer)) << "asks nothing";

  // An asker that leaves with questions open: the answers on their way are
  // still answers; what it owed others is forgotten.
  EXPECT_FALSE(q.answers(kPeer, kFlooder));
  EXPECT_FALSE(q.answers(kFlooder, kDaemon));
  q.forget(kFlooder);
  EXPECT_TRUE(q.answers(kDaemon, kFlooder, false)) << "an answer to a gone asker";
  EXPECT_FALSE(q.answers(kDaemon, kFlooder, false)) << "only as many as were asked";
  EXPECT_FALSE(q.answers(kFlooder, kPeer, false)) << "nothing owed by a gone connection";
}

}  // namespace
