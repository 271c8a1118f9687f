// The platform calls the daemon relies on: store replies, events, name
// service answers, tagged addresses and bounded concatenation; and the
// operating system's side of speaking to a service manager.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "vaskel/os/system.h"
#include "vaskel/platform/dru.h"
#include "vaskel/platform/kiv.h"
#include "vaskel/platform/oxa.h"
#include "vaskel/platform/rk_client.h"
#include "vaskel/platform/zep_addr.h"

namespace {

// Wraps a frame of the given class, code and payload in a Kiv_Message. The tests below use class
// 103 with code 1 for store status replies and code 2 for value replies, class 3 for event
// records, and class 2 with code 4 for lookup responses.
Kiv_Message message(int16_t msg_class, int16_t code, const std::vector<uint8_t>& payload) {
  Kiv_Frame f;
  f.msg_class = msg_class;
  f.msg_code = code;
  f.payload = payload;
  return Kiv_Message(f);
}

// Takes the vector by value, so the caller's copy keeps its full length. It drops the last `drop`
// bytes. `drop` must not exceed v.size(): the unsigned subtraction would wrap around. Every caller
// keeps drop between 1 and the size.
std::vector<uint8_t> cut(std::vector<uint8_t> v, size_t drop) {
  v.resize(v.size() - drop);
  return v;
}

}  // namespace

TEST(RkClient, ParsesWellFormedReplies) {
  rkClient client;
  Kiv_PayloadWriter s;
  // A status reply is a u32 id, an i32 code and a text, in that order; statusMsg reads them back
  // into id, code and text.
  s.u32(1002).i32(-5).text("no such key");
  Kiv_Message status = message(103, 1, s.take());
  unsigned int id = 0;
  int code = 0;
  char* text = nullptr;
  ASSERT_EQ(client.statusMsg(&status, &id, &code, &text, nullptr), 0);
  EXPECT_EQ(id, 1002u);
  EXPECT_EQ(code, -5);
  EXPECT_STREQ(text, "no such key");

  Kiv_PayloadWriter v;
  // A value reply is the u32 id, the i32 code and an i32 number, then two texts. attrData returns
  // the first text through `text` and the second through `val`.
  v.u32(15).i32(0).i32(77).text("t").text("3-a.example");
  Kiv_Message value = message(103, 2, v.take());
  int number = 0;
  char* val = nullptr;
  ASSERT_EQ(client.attrData(&value, &id, &code, &text, &number, &val, nullptr), 0);
  EXPECT_EQ(id, 15u);
  EXPECT_EQ(number, 77);
  EXPECT_STREQ(text, "t");
  EXPECT_STREQ(val, "3-a.example");
}

// Given every way a store reply can be short or unterminated, expect a
// negative result (and, under the sanitizers, no read past the payload).
TEST(RkClient, RejectsMalformedReplies) {
  rkClient client;
  Kiv_PayloadWriter v;
  // The first text is empty but still terminated, so every truncation of this payload removes at
  // least one byte the parser needs.
  v.u32(3).i32(0).i32(0).text("").text("3-sw1");
  std::vector<uint8_t> value = v.take();
  Kiv_PayloadWriter s;
  s.u32(3).i32(1).text("x");
  std::vector<uint8_t> status = s.take();

  unsigned int id;
  int code, number;
  char *text, *val;
  // drop runs up to the full size, so the last case is an empty payload. Each shorter payload,
  // including those that cut only a terminator, must give a negative result.
  for (size_t drop = 1; drop <= value.size(); ++drop) {
    Kiv_Message m = message(103, 2, cut(value, drop));
    EXPECT_LT(client.attrData(&m, &id, &code, &text, &number, &val, nullptr), 0) << drop;
  }
  for (size_t drop = 1; drop <= status.size(); ++drop) {
    Kiv_Message m = message(103, 1, cut(status, drop));
    EXPECT_LT(client.statusMsg(&m, &id, &code, &text, nullptr), 0) << drop;
  }
  // A well-formed value payload under the status code must still be refused by attrData: the
  // message code is checked, not only the payload.
  Kiv_Message wrong_code = message(103, 1, value);
  EXPECT_LT(client.attrData(&wrong_code, &id, &code, &text, &number, &val, nullptr), 0);
}

TEST(OxaEvent, RoundTripsAndRejectsTruncatedRecords) {
  Timeval when;
  // The arguments are read back below as category 2, number 2 and a data size of 4.
  Oxa_Event sent(2, 2, 4, &when);
  sent.scope = 2;
  sent.data_valid = 1;
  // The data is zeroed so the encoded record has known contents.
  std::memset(sent.data(), 0, 4);
  std::vector<uint8_t> record = sent.encode();

  Kiv_Message whole = message(3, 0, record);
  // Decoding the whole record restores category, number, data size and the scope set above.
  Oxa_Event got(&whole);
  EXPECT_EQ(got.category(), 2);
  EXPECT_EQ(got.number(), 2);
  EXPECT_EQ(got.data_size(), 4u);
  EXPECT_EQ(got.scope, 2u);

  // One byte short: the constructor must leave category 0 and no data rather than read past the
  // payload.
  Kiv_Message short_msg = message(3, 0, cut(record, 1));
  Oxa_Event bad(&short_msg);
  EXPECT_EQ(bad.category(), 0);
  EXPECT_EQ(bad.data(), nullptr);

  // An event built with a data size of zero has no data buffer: data() is null.
  Oxa_Event empty_event(2, 4, 0, nullptr);
  EXPECT_EQ(empty_event.data(), nullptr);
}

TEST(DruLookupResponse, ReadsTheServerAddress) {
  Kiv_PayloadWriter w;
  w.address({0, 3, 0});
  Kiv_Message ok = message(2, 4, w.take());
  EXPECT_EQ(Dru_Lookup_Response(&ok).address(), (Kiv_Address{0, 3, 0}));
  // Three bytes are too few for an address, so address() must give a default-constructed
  // Kiv_Address.
  Kiv_Message truncated = message(2, 4, {1, 2, 3});
  EXPECT_EQ(Dru_Lookup_Response(&truncated).address(), Kiv_Address{});
}

// Given plain texts, expect the tagged form or an error, and the way back.
TEST(ZepAddr, ConvertsBetweenPlainTaggedAndSocketForms) {
  struct Case {
    const char* plain;
    // A null `tagged` means str_2_zep_addr must fail and leave `out` empty.
    const char* tagged;  // null: conversion fails
  };
  // IPv4 gets the "1-" tag and IPv6 the "2-" tag; an IPv4-mapped IPv6 text stays IPv6. Refused
  // inputs: empty text, text already tagged, host names, a five-part dotted quad, a scoped IPv6
  // address and trailing characters.
  const Case cases[] = {
      {"192.0.2.1", "1-192.0.2.1"},
      {"fd00::1", "2-fd00::1"},
      {"::ffff:192.0.2.1", "2-::ffff:192.0.2.1"},
      {"", nullptr},
      {"0-", nullptr},
      {"3-example.com", nullptr},
      {"example.com", nullptr},
      {"1.2.3.4.5", nullptr},
      {"fd00::1%eth0", nullptr},
      {"1.2.3.4;}", nullptr},
  };
  for (const Case& c : cases) {
    char out[256];
    int rc = str_2_zep_addr(c.plain, out, sizeof(out));
    if (c.tagged == nullptr) {
      EXPECT_NE(rc, 0) << c.plain;
      // `out` is uninitialised before the call, so this passes only if the function writes an
      // empty string on failure.
      EXPECT_STREQ(out, "") << c.plain;
      continue;
    }
    ASSERT_EQ(rc, 0) << c.plain;
    EXPECT_STREQ(out, c.tagged);
    sockaddr_storage ss;
    // Each accepted case goes round trip: tagged text to sockaddr_storage and back to the plain
    // text. The 46 bytes match INET6_ADDRSTRLEN, which fits the longest IPv6 text.
    zep_addr_2_sockaddr_storage(out, ss);
    char back[46];
    sockaddr_storage_2_str(ss, back, 46);
    EXPECT_STREQ(back, c.plain);
  }
  char small[5];
  EXPECT_NE(str_2_zep_addr("192.0.2.1", small, sizeof(small)), 0);
}

TEST(ZepAddr, UnusableTaggedTextsGiveNoAddress) {
  for (const char* tagged :
       {"", "1", "0-", "3-example.com", "1-fd00::1", "2-192.0.2.1", "1-garbage", "9-1.2.3.4"}) {
    sockaddr_storage ss;
    // Filling with 0x55 shows the family really was set to AF_UNSPEC, not left at zero by chance.
    std::memset(&ss, 0x55, sizeof(ss));
    zep_addr_2_sockaddr_storage(tagged, ss);
    EXPECT_EQ(ss.ss_family, AF_UNSPEC) << tagged;
    // The text starts as "x", so an empty result proves sockaddr_storage_2_str wrote an empty
    // string for an unusable address.
    char text[46] = "x";
    sockaddr_storage_2_str(ss, text, 46);
    EXPECT_STREQ(text, "") << tagged;
  }
}

TEST(Strlcat, BoundsAndReportsTheWantedLength) {
  char buf[8] = "abc";
  // strlcat returns strlen(dst) + strlen(src): 3 + 2 = 5.
  EXPECT_EQ(strlcat(buf, "de", sizeof(buf)), 5u);
  EXPECT_STREQ(buf, "abcde");
  // It wants 5 + 5 = 10 characters, but only 7 fit before the terminator in 8 bytes, so "abcdefg"
  // is kept.
  EXPECT_EQ(strlcat(buf, "fghij", sizeof(buf)), 10u);
  EXPECT_STREQ(buf, "abcdefg");
  char full[4] = {'a', 'b', 'c', 'd'};  // no NUL within the size
  // With no terminator within the size, the destination's length counts as the full 4. The result
  // is 4 + 2 = 6 and nothing is appended.
  EXPECT_EQ(strlcat(full, "xy", sizeof(full)), 6u);
}

// Given command lines, expect the plain ones split into their words and the
// rest left to the shell.
TEST(RunCommand, SplitsOnlyPlainCommandLines) {
  struct Case {
    const char* command;
    bool plain;
    std::vector<std::string> words;
    // The target of a trailing "2> path" redirection; empty when there is none.
    const char* stderr_file;
  };
  // Plain means space-separated words with an optional final "2>" followed by exactly one path as
  // a separate word. Anything else goes to the shell: substitutions, quotes, globs, separators,
  // pipes, assignments, other redirections, "2>" joined to its path or without a single path, and
  // builtins such as exit and cd.
  const Case cases[] = {
      {"named -c /etc/named.conf", true, {"named", "-c", "/etc/named.conf"}, ""},
      {"named -4 -c /etc/named.conf", true, {"named", "-4", "-c", "/etc/named.conf"}, ""},
      {"/usr/bin/killall -9 named", true, {"/usr/bin/killall", "-9", "named"}, ""},
      {"/usr/bin/cmp -s /etc/resolv.conf.tmp /etc/resolv.conf 2> /dev/null",
       true,
       {"/usr/bin/cmp", "-s", "/etc/resolv.conf.tmp", "/etc/resolv.conf"},
       "/dev/null"},
      {"", false, {}, ""},
      {"2> /dev/null", false, {}, ""},
      {"cmp a b 2>", false, {}, ""},
      {"cmp a b 2> x y", false, {}, ""},
      {"cmp a b 2>/dev/null", false, {}, ""},
      {"cmp a b > out", false, {}, ""},
      {"echo $(touch x)", false, {}, ""},
      {"echo `id`", false, {}, ""},
      {"a; b", false, {}, ""},
      {"a | b", false, {}, ""},
      {"a && b", false, {}, ""},
      {"echo 'quoted'", false, {}, ""},
      {"echo *", false, {}, ""},
      {"VAR=1 cmd", false, {}, ""},
      {"exit 3", false, {}, ""},
      {"cd /tmp", false, {}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words;
    std::string stderr_file;
    bool plain = split_plain_command(c.command, &words, &stderr_file);
    EXPECT_EQ(plain, c.plain) << c.command;
    // words and stderr_file are compared only for plain commands; for the rest their contents are
    // not specified.
    if (plain) {
      EXPECT_EQ(words, c.words) << c.command;
      EXPECT_EQ(stderr_file, c.stderr_file) << c.command;
    }
  }
}

// Given real commands, expect the wait statuses system() would give.
TEST(RunCommand, GivesTheShellsWaitStatus) {
  RealSystem real;
  // run_command returns a wait status as system() does: the exit code sits in bits 8 to 15, so
  // exit 1 gives 256.
  EXPECT_EQ(real.run_command("true"), 0);
  EXPECT_EQ(real.run_command("false"), 1 << 8);
  // 127 is the status the shell gives for a program that cannot be run; the split path must report
  // the same.
  EXPECT_EQ(real.run_command("/nonexistent/program -x"), 127 << 8);
  // cmp exits 2 when its files are missing. The trailing "2> /dev/null" keeps this line plain, so
  // it runs without the shell.
  EXPECT_EQ(real.run_command("/usr/bin/cmp -s /nonexistent/a /nonexistent/b 2> /dev/null"), 2 << 8);
  // "exit 3" is not plain, so it goes to the shell and its status comes back unchanged.
  EXPECT_EQ(real.run_command("exit 3"), 3 << 8);  // through the shell
}

// Given values of NOTIFY_SOCKET, expect a path or an abstract name (its "@"
// a zero byte, its length exact) and nothing else taken.
TEST(ServiceManager, NotifySocketAddresses) {
  struct Case {
    const char* value;
    bool taken;
    std::string path;  // sun_path's bytes within the length
  };
  // A "/" plus sizeof(sun_path) - 1 more bytes fills sun_path exactly, leaving no room for a
  // terminator. It is still taken, since the length, not a terminator, bounds the path.
  const std::string longest = "/" + std::string(sizeof(sockaddr_un::sun_path) - 1, 'x');
  // A leading "@" becomes a zero byte (an abstract name). Unset, empty, a bare "@" or "/", and
  // relative paths are not taken.
  const Case cases[] = {
      {"/run/systemd/notify", true, "/run/systemd/notify"},
      {"@/org/freedesktop/systemd1/notify/42", true,
       std::string(1, '\0') + "/org/freedesktop/systemd1/notify/42"},
      {longest.c_str(), true, longest},
      {nullptr, false, ""},
      {"", false, ""},
      {"@", false, ""},
      {"/", false, ""},
      {"run/notify", false, ""},
      {"x", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    sockaddr_un address;
    socklen_t length = 0;
    ASSERT_EQ(notify_socket_address(c.value, &address, &length), c.taken);
    if (!c.taken) continue;
    EXPECT_EQ(address.sun_family, AF_UNIX);
    // The length counts no terminator: "/run/systemd/notify" is 19 bytes, so the length is the
    // offset of sun_path plus 19.
    ASSERT_EQ(length, offsetof(sockaddr_un, sun_path) + c.path.size());
    EXPECT_EQ(std::string(address.sun_path, c.path.size()), c.path);
  }
  // One byte more than sun_path holds must be refused.
  std::string too_long = longest + "x";
  sockaddr_un address;
  socklen_t length;
  EXPECT_FALSE(notify_socket_address(too_long.c_str(), &address, &length));
}

// Given a service manager listening on an abstract socket, expect the state
// to arrive as one datagram, and the commands the daemon runs (named among
// them) not to be told where to report.
TEST(ServiceManager, StateReachesTheSocketAndNotTheCommands) {
  int listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // The process id in the abstract name keeps concurrent runs apart, and an abstract name leaves
  // no file to remove.
  std::string name = "@vaskel-notify-test-" + std::to_string(::getpid());
  sockaddr_un address;
  socklen_t length;
  ASSERT_TRUE(notify_socket_address(name.c_str(), &address, &length));
  // Binding with the length from notify_socket_address puts the listener at the very name the
  // daemon will send to.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
  RealSystem real;
  real.notify_service_manager("READY=1\nSTATUS=ready");
  std::string environment;
  // env runs as a child process, so its output shows the environment the daemon's commands
  // receive.
  real.run_command_output("env", &environment);
  ::unsetenv("NOTIFY_SOCKET");
  char received[64] = {};
  // MSG_DONTWAIT makes a missing datagram fail the test instead of blocking it. One byte is kept
  // back for a terminator.
  ssize_t n = ::recv(listener, received, sizeof(received) - 1, MSG_DONTWAIT);
  ::close(listener);
  // A failed recv (n < 0) compares as an empty string.
  EXPECT_EQ(std::string(received, n > 0 ? static_cast<size_t>(n) : 0), "READY=1\nSTATUS=ready");
  // Finding PATH proves env ran and its output was captured, so the missing NOTIFY_SOCKET below
  // means something.
  EXPECT_NE(environment.find("PATH="), std::string::npos);
  EXPECT_EQ(environment.find("NOTIFY_SOCKET"), std::string::npos) << environment;
}

// Given values of JOURNAL_STREAM against standard error's device 8 and
// inode 1234, expect only the exact pair to match.
TEST(ServiceManager, JournalStreamMatchesOnlyItsOwnStream) {
  // Only the exact decimal "device:inode" pair matches. A sign, whitespace, trailing text, a
  // missing or extra field and a device number too large to parse are all rejected.
  const std::pair<const char*, bool> cases[] = {
      {"8:1234", true},
      {"8:1235", false},
      {"9:1234", false},
      {"", false},
      {"8:", false},
      {":1234", false},
      {" 8:1234", false},
      {"+8:1234", false},
      {"8:1234x", false},
      {"8:-1234", false},
      {"8", false},
      {"8:1234:1", false},
      {"99999999999999999999999:1234", false},
  };
  for (const auto& [value, matches] : cases) {
    EXPECT_EQ(is_journal_stream(value, 8, 1234), matches) << value;
  }
}

// Given standard error that JOURNAL_STREAM names, expect an error written
// there once, with the journal's priority prefix and without the name the
// journal adds itself.
TEST(ServiceManager, ErrorsReachTheJournalOnce) {
  char path[] = "/tmp/vaskel-stderr-XXXXXX";
  // The temporary file stands in as standard error; fstat gives the device and inode that
  // JOURNAL_STREAM must name.
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  // Flushing before dup2 sends anything already buffered to the real standard error, not the file.
  std::fflush(stderr);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  // JOURNAL_STREAM names exactly this file, so log_error sees that standard error is the journal.
  std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
  RealSystem().log_error("named is not running");
  // Flushed before standard error is restored, so the text is in the file when it is read.
  std::fflush(stderr);
  ::unsetenv("JOURNAL_STREAM");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  char text[128] = {};
  // The duplicated descriptor shares the file offset, which now sits at the end, so the read uses
  // pread from offset 0.
  ssize_t n = ::pread(fd, text, sizeof(text) - 1, 0);
  ::close(fd);
  ::unlink(path);
  // "<3>" is the journal's priority prefix for errors. The whole file must be this one line, with
  // no program name and no second copy.
  EXPECT_EQ(std::string(text, n > 0 ? static_cast<size_t>(n) : 0), "<3>named is not running\n");
}
