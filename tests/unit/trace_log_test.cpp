#include "vaskel/trace/trace_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "support/fake_system.h"

namespace {

const char kCurrent[] = "/tmp/vaskel.out";

std::string generation(int g) { return std::string(kCurrent) + "." + std::to_string(g); }

// The fake's clock stands at 12/04 18:42:48.007 (UTC, which the fake uses as
// local time).
const char kStamp[] = "12/04 18:42:48.007 ";

// The lines "line from" to "line to" as printed by trace(n).
std::string lines(int from, int to) {
  std::string text;
  for (int n = from; n <= to; ++n) text += kStamp + ("t: line " + std::to_string(n) + "\n");
  return text;
}

void trace(int n) { TraceLog::instance()->printf("%s: line %d\n", "t", n); }
void trace_range(int from, int to) {
  for (int n = from; n <= to; ++n) trace(n);
}

class TraceLogTest : public ::testing::Test {
 protected:
  TraceLogTest() {
    TraceLog::reset_for_tests();
    fake.now = {1764873768, 7000};
  }
  ~TraceLogTest() override { TraceLog::reset_for_tests(); }

  FakeSystem fake;
};

// Given a series of clock readings, expect each line stamped with the date,
// time and truncated milliseconds, or the epoch seconds when local time fails.
TEST_F(TraceLogTest, StampsEachLine) {
  struct Case {
    struct timeval now;
    bool localtime_fails;
    const char* line;
  };
  const Case cases[] = {
      {{1764873768, 7000}, false, "12/04 18:42:48.007 write_resolv_conf: wrote new file\n"},
      {{1764873768, 0}, false, "12/04 18:42:48.000 write_resolv_conf: wrote new file\n"},
      {{1764873768, 999999}, false, "12/04 18:42:48.999 write_resolv_conf: wrote new file\n"},
      {{1767225599, 123456}, false, "12/31 23:59:59.123 write_resolv_conf: wrote new file\n"},
      {{1764873768, 45999}, true, "1764873768.045 write_resolv_conf: wrote new file\n"},
  };
  std::string expected;
  for (const Case& c : cases) {
    fake.now = c.now;
    fake.fail_localtime = c.localtime_fails;
    TraceLog::instance()->printf("%s: wrote new file\n", "write_resolv_conf");
    expected += c.line;
  }
  EXPECT_EQ(expected, fake.read(kCurrent));
  EXPECT_EQ(trace_log, TraceLog::instance());
}

// Given a trace file left by an earlier run (one that crashed, say), expect
// the first call to keep it whole as generation 1, the older generations
// moved up, and to start a file of its own; given none, expect the
// generations left where they are.
TEST_F(TraceLogTest, FirstCallKeepsEarlierFileAsGenerationOne) {
  for (int g = 1; g <= 5; ++g) fake.write(generation(g), "g" + std::to_string(g) + "\n");
  fake.write(kCurrent, "earlier run\nmore\n");
  trace(1);
  EXPECT_EQ(lines(1, 1), fake.read(kCurrent));
  EXPECT_EQ("earlier run\nmore\n", fake.read(generation(1)));
  EXPECT_EQ("g4\n", fake.read(generation(5)));
  EXPECT_FALSE(fake.exists(generation(6)));

  TraceLog::reset_for_tests();
  fake.remove(kCurrent);
  trace(2);
  EXPECT_EQ(lines(2, 2), fake.read(kCurrent));
  EXPECT_EQ("earlier run\nmore\n", fake.read(generation(1)));
}

// Given a fresh process, expect the first file to take 999 lines, the 1000th
// call to rotate it to generation 1, and each later file to take 1000 lines.
TEST_F(TraceLogTest, RotatesWhenFull) {
  trace_range(1, 999);
  EXPECT_EQ(lines(1, 999), fake.read(kCurrent));
  EXPECT_FALSE(fake.exists(generation(1)));

  trace(1000);
  EXPECT_EQ(lines(1, 999), fake.read(generation(1)));
  EXPECT_EQ(lines(1000, 1000), fake.read(kCurrent));

  trace_range(1001, 1999);
  EXPECT_EQ(lines(1000, 1999), fake.read(kCurrent));
  EXPECT_FALSE(fake.exists(generation(2)));

  trace(2000);
  EXPECT_EQ(lines(1000, 1999), fake.read(generation(1)));
  EXPECT_EQ(lines(1, 999), fake.read(generation(2)));
  EXPECT_EQ(lines(2000, 2000), fake.read(kCurrent));
}

// Given some generations present before a rotation, expect each to move up one
// place, generation 5 to be dropped and no sixth to appear.
struct ShiftCase {
  std::vector<int> present;        // generations that hold "gN\n" before the rotation
  std::vector<std::string> after;  // contents of generations 2 to 5; "" when absent
};

// Failure messages name a case by its generations, as "present {2, 4}",
// not by a dump of its bytes.
void PrintTo(const ShiftCase& c, std::ostream* os) {
  *os << "present {";
  for (size_t i = 0; i < c.present.size(); ++i) *os << (i ? ", " : "") << c.present[i];
  *os << "}";
}

class TraceLogShiftTest : public TraceLogTest, public ::testing::WithParamInterface<ShiftCase> {};

TEST_P(TraceLogShiftTest, ShiftsGenerations) {
  for (int g : GetParam().present) fake.write(generation(g), "g" + std::to_string(g) + "\n");
  trace_range(1, 1000);

  EXPECT_EQ(lines(1, 999), fake.read(generation(1)));
  for (int g = 2; g <= 5; ++g) {
    const std::string& want = GetParam().after[g - 2];
    SCOPED_TRACE("generation " + std::to_string(g));
    EXPECT_EQ(!want.empty(), fake.exists(generation(g)));
    if (!want.empty()) {
      EXPECT_EQ(want, fake.read(generation(g)));
    }
  }
  EXPECT_FALSE(fake.exists(generation(6)));
  EXPECT_EQ(lines(1000, 1000), fake.read(kCurrent));
}

INSTANTIATE_TEST_SUITE_P(Generations, TraceLogShiftTest,
                         ::testing::Values(ShiftCase{{}, {"", "", "", ""}},
                                           ShiftCase{{1, 2, 3, 4, 5},
                                                     {"g1\n", "g2\n", "g3\n", "g4\n"}},
                                           ShiftCase{{2, 4}, {"", "g2\n", "", "g4\n"}}),
                         [](const ::testing::TestParamInfo<ShiftCase>& info) {
                           std::string name = "present";
                           for (int g : info.param.present) name += std::to_string(g);
                           return info.param.present.empty() ? std::string("none") : name;
                         });

// Given the first open fails, expect the lines dropped with one syslog notice
// per try, and the open tried again once a minute has passed.
TEST_F(TraceLogTest, FailedFirstOpenIsRetriedAfterAMinute) {
  fake.fail_open[kCurrent] = EACCES;
  EXPECT_EQ(0, TraceLog::instance()->printf("t: line\n"));
  EXPECT_EQ(
      std::vector<std::string>{"Error opening RK debug file /tmp/vaskel.out: Permission denied\n"},
      fake.notices);

  fake.now.tv_sec += 59;
  trace_range(1, 100);
  EXPECT_FALSE(fake.exists(kCurrent));
  EXPECT_EQ(1u, fake.notices.size());

  fake.now.tv_sec += 1;
  trace(101);
  EXPECT_EQ(2u, fake.notices.size());
  fake.fail_open.clear();
  fake.now.tv_sec += 60;
  trace_range(102, 103);
  EXPECT_EQ(std::string("12/04 18:44:48.007 t: line 102\n12/04 18:44:48.007 t: line 103\n"),
            fake.read(kCurrent));
  EXPECT_EQ(2u, fake.notices.size());
}

// Given reopening fails at a rotation, expect the line dropped, the old lines
// kept as generation 1, and the open tried again at each later rotation
// point, every 999 lines (the clock standing still), until it succeeds.
TEST_F(TraceLogTest, FailedReopenIsRetriedAtTheNextRotationPoint) {
  trace_range(1, 999);
  fake.fail_open[kCurrent] = ENOSPC;
  trace(1000);
  EXPECT_EQ(lines(1, 999), fake.read(generation(1)));
  EXPECT_FALSE(fake.exists(kCurrent));
  const std::string notice =
      "Error opening RK debug file /tmp/vaskel.out: No space left on device\n";
  EXPECT_EQ(std::vector<std::string>{notice}, fake.notices);

  trace_range(1001, 1999);
  EXPECT_EQ((std::vector<std::string>{notice, notice}), fake.notices);
  fake.fail_open.clear();
  trace_range(2000, 2997);
  EXPECT_FALSE(fake.exists(kCurrent));
  trace_range(2998, 3000);
  EXPECT_EQ(lines(2998, 3000), fake.read(kCurrent));
  EXPECT_EQ(lines(1, 999), fake.read(generation(1)));
}

// Given text that is not printable ASCII inside a line (as lease tokens and
// configuration values may hold), expect each such byte written as \xHH and
// only the final line end kept; a line longer than any buffer is whole.
TEST_F(TraceLogTest, EscapesBytesThatAreNotPrintable) {
  struct Case {
    std::string argument;
    std::string written;
  };
  const std::string long_text(2000, 'a');
  const Case cases[] = {
      {"plain text; $(x) `y` \\ \"z\"", "plain text; $(x) `y` \\ \"z\""},
      {"\x1b[2J\x07"
       "bell\ttab",
       "\\x1b[2J\\x07bell\\x09tab"},
      {"two\nlines\r", "two\\x0alines\\x0d"},
      {"\x7f\x80\xff\xc3\xa9", "\\x7f\\x80\\xff\\xc3\\xa9"},
      {long_text, long_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written.substr(0, 40));
    TraceLog::reset_for_tests();
    TraceLog::instance()->printf("t: server=%s\n", c.argument.c_str());
    EXPECT_EQ(kStamp + ("t: server=" + c.written + "\n"), fake.read(kCurrent));
  }
}

// Given no /tmp, expect it made as every system makes it: mode 1777, whatever
// the process's file-creation mask.
TEST_F(TraceLogTest, MakesTheDirectoryStickyAndWorldWritable) {
  ASSERT_EQ(0, ::rmdir(fake.path("/tmp").c_str()));
  mode_t old_mask = ::umask(022);
  trace(1);
  ::umask(old_mask);
  struct stat st;
  ASSERT_EQ(0, ::stat(fake.path("/tmp").c_str(), &st));
  EXPECT_EQ(01777u, st.st_mode & 07777);
  EXPECT_EQ(lines(1, 1), fake.read(kCurrent));
}

// Given mkdir of the directory fails, expect EEXIST to pass silently and any
// other error to be noticed with no file opened; the mask is restored either way.
TEST_F(TraceLogTest, DirectoryErrors) {
  struct Case {
    int error;
    bool opened;
    std::vector<std::string> notices;
  };
  const Case cases[] = {
      {EEXIST, true, {}},
      {EACCES, false, {"Unable to create VASKEL debug directory /tmp: Permission denied\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    TraceLog::reset_for_tests();
    fake.remove(kCurrent);
    fake.notices.clear();
    fake.fail_mkdir = c.error;
    mode_t old_mask = ::umask(027);

    trace(1);

    EXPECT_EQ(027u, ::umask(old_mask));
    EXPECT_EQ(c.opened, fake.exists(kCurrent));
    EXPECT_EQ(c.notices, fake.notices);
  }
}

// Given a symlink planted at the trace path, expect it replaced by a new
// regular file of mode 0644 and its target left untouched.
TEST_F(TraceLogTest, DoesNotFollowPlantedLink) {
  fake.write("/etc/target", "keep\n");
  ASSERT_EQ(0, ::symlink(fake.path("/etc/target").c_str(), fake.path(kCurrent).c_str()));

  trace(1);

  EXPECT_EQ("keep\n", fake.read("/etc/target"));
  struct stat st;
  ASSERT_EQ(0, ::lstat(fake.path(kCurrent).c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0644u, st.st_mode & 07777);
  EXPECT_EQ(lines(1, 1), fake.read(kCurrent));
}

}  // namespace
