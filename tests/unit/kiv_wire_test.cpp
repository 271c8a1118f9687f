// The bus wire format and the payload codec.
#include "kivbus/kiv_wire.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vaskel/platform/kiv.h"

namespace {

// A negative msg_code and all-ones address parts test sign and width on the wire. Payload byte i
// is i*7 mod 256; for example, i=40 gives 24.
Kiv_Frame sample_frame(size_t payload_size) {
  Kiv_Frame f;
  f.msg_class = 113;
  f.msg_code = -2;
  f.from = {1, 7, 3};
  f.to = {0xffffffffu, 2, 0xffff};
  for (size_t i = 0; i < payload_size; ++i) f.payload.push_back(static_cast<uint8_t>(i * 7));
  return f;
}

// Compared field by field, so a failure names the field that differs.
void expect_same(const Kiv_Frame& a, const Kiv_Frame& b) {
  EXPECT_EQ(a.msg_class, b.msg_class);
  EXPECT_EQ(a.msg_code, b.msg_code);
  EXPECT_EQ(a.from, b.from);
  EXPECT_EQ(a.to, b.to);
  EXPECT_EQ(a.payload, b.payload);
}

}  // namespace

// Given frames from empty to the largest payload, expect each to decode to itself.
TEST(KivWire, RoundTripsEveryPayloadSize) {
  // Sizes cover empty, one byte, 276 and the maximum; each datagram must be exactly the fixed
  // header plus the payload.
  for (size_t size : {size_t{0}, size_t{1}, size_t{276}, kKivMaxPayload}) {
    Kiv_Frame in = sample_frame(size);
    std::vector<uint8_t> datagram;
    ASSERT_TRUE(kiv_encode(in, &datagram)) << size;
    EXPECT_EQ(datagram.size(), kKivHeaderSize + size);
    Kiv_Frame out;
    ASSERT_TRUE(kiv_decode(datagram.data(), datagram.size(), &out)) << size;
    expect_same(in, out);
  }
}

TEST(KivWire, RefusesOversizedPayloadOnEncode) {
  std::vector<uint8_t> datagram;
  // One byte over kKivMaxPayload must be refused before anything is encoded.
  EXPECT_FALSE(kiv_encode(sample_frame(kKivMaxPayload + 1), &datagram));
}

// Given a damaged datagram, expect it to be refused whole.
TEST(KivWire, RejectsMalformedDatagrams) {
  std::vector<uint8_t> good;
  ASSERT_TRUE(kiv_encode(sample_frame(10), &good));
  struct Case {
    const char* what;
    std::vector<uint8_t> datagram;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  // Thirty-one bytes ends inside the header, short of the four bytes at offsets 28 to 31 changed
  // below.
  cases.push_back({"header cut", std::vector<uint8_t>(good.begin(), good.begin() + 31)});
  cases.push_back({"payload cut", std::vector<uint8_t>(good.begin(), good.end() - 1)});
  auto longer = good;
  longer.push_back(0);
  cases.push_back({"trailing byte", longer});
  auto magic = good;
  magic[0] ^= 1;
  cases.push_back({"bad magic", magic});
  auto reserved = good;
  // Byte 7 must be zero for a datagram to be accepted.
  reserved[7] = 1;
  cases.push_back({"reserved set", reserved});
  auto huge = good;
  // Declares a length of 0xffffffff, far beyond the ten bytes actually present; it must be refused
  // rather than trusted.
  huge[28] = 0xff, huge[29] = 0xff, huge[30] = 0xff, huge[31] = 0xff;
  cases.push_back({"length overflow", huge});
  for (const Case& c : cases) {
    Kiv_Frame out;
    EXPECT_FALSE(kiv_decode(c.datagram.data(), c.datagram.size(), &out)) << c.what;
  }
}

// Given fields that do not fit, expect the reader to stop and never read past the end.
TEST(KivPayload, ReaderStopsAtTheEnd) {
  Kiv_PayloadWriter w;
  w.u32(42).text("abc").u8(9);
  std::vector<uint8_t> bytes = w.take();
  Kiv_PayloadReader r(bytes);
  EXPECT_EQ(r.u32(), 42u);
  EXPECT_STREQ(r.text(), "abc");
  EXPECT_EQ(r.u8(), 9);
  EXPECT_TRUE(r.ok());
  // Reading past the end yields 0 and clears ok.
  EXPECT_EQ(r.u16(), 0);
  EXPECT_FALSE(r.ok());

  // Text with no NUL terminator yields nullptr rather than reading on.
  const uint8_t unterminated[] = {'a', 'b'};
  Kiv_PayloadReader t(unterminated, sizeof(unterminated));
  EXPECT_EQ(t.text(), nullptr);
  EXPECT_FALSE(t.ok());

  // A null buffer with a non-zero size must not be read at all.
  Kiv_PayloadReader nothing(nullptr, 100);
  EXPECT_EQ(nothing.u8(), 0);
  EXPECT_FALSE(nothing.ok());
}

// Given a socket pair, expect whole frames across, and damaged or
// oversized datagrams skipped without losing the next good one.
TEST(KivSocketTransport, CarriesFramesAndSkipsBadDatagrams) {
  int fds[2];
  // SOCK_SEQPACKET keeps datagram boundaries, so each send below arrives as one datagram that
  // receive takes or skips whole.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
  Kiv_SocketTransport a(fds[0]);
  Kiv_SocketTransport b(fds[1]);

  const uint8_t junk[] = {1, 2, 3};
  ASSERT_EQ(::send(fds[0], junk, sizeof(junk), 0), 3);
  std::vector<uint8_t> oversized(kKivMaxDatagram + 100, 0);
  ASSERT_GT(::send(fds[0], oversized.data(), oversized.size(), 0), 0);
  Kiv_Frame in = sample_frame(300);
  ASSERT_TRUE(a.send(in));

  Kiv_Frame out;
  // The junk and the oversized datagram are both skipped, and the first result is the good frame.
  ASSERT_EQ(b.receive(&out, 1000), Kiv_Transport::Receive::kFrame);
  expect_same(in, out);
  EXPECT_EQ(b.receive(&out, 0), Kiv_Transport::Receive::kNothing);

  ::shutdown(fds[0], SHUT_RDWR);
  // After the peer shuts down, receive reports kClosed rather than kNothing.
  EXPECT_EQ(b.receive(&out, 1000), Kiv_Transport::Receive::kClosed);
}
