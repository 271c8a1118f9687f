// The trace file under attack: whatever another user plants at the trace's
// names in world-writable /tmp, the daemon never writes through it, never
// truncates what it points at and never blocks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/fake_system.h"
#include "vaskel/trace/trace_log.h"

namespace {

const std::string kCurrent = "/tmp/vaskel.out";
const std::string kTarget = "/etc/precious";
const std::string kPrecious = "do not touch\n";

std::string generation(int g) { return kCurrent + "." + std::to_string(g); }

class TraceAttackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TraceLog::reset_for_tests();
    sys.write(kTarget, kPrecious);
  }
  void TearDown() override { TraceLog::reset_for_tests(); }

  // Plants `kind` at `name`; every kind but the directory leads to kTarget
  // or is a thing that would block or mislead a careless open.
  void plant(const std::string& kind, const std::string& name) {
    std::string path = sys.path(name);
    if (kind == "symlink") {
      ASSERT_EQ(::symlink(sys.path(kTarget).c_str(), path.c_str()), 0);
    } else if (kind == "hardlink") {
      ASSERT_EQ(::link(sys.path(kTarget).c_str(), path.c_str()), 0);
    } else if (kind == "fifo") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
    } else if (kind == "directory") {
      ASSERT_EQ(::mkdir(path.c_str(), 0777), 0);
    } else if (kind == "foreign file") {
      sys.write(name, "someone else's\n");
      ASSERT_EQ(::chown(path.c_str(), 65534, 65534), ::geteuid() == 0 ? 0 : -1);
    }
  }
  void write_lines(int n) {
    for (int i = 0; i < n; ++i) TraceLog::instance()->printf("line %d\n", i);
  }
  void expect_target_untouched(const std::string& what) {
    EXPECT_EQ(sys.read(kTarget), kPrecious) << what;
  }

  FakeSystem sys;
};

const char* const kKinds[] = {"symlink", "hardlink", "fifo", "directory", "foreign file"};

}  // namespace

// Given each kind of thing at the current file's name, expect it moved aside
// as the run before's trace would be (never written through) and a fresh
// file of our own.
TEST_F(TraceAttackTest, AtTheCurrentName) {
  for (const char* kind : kKinds) {
    TraceLog::reset_for_tests();
    std::string cmd = "rm -rf " + sys.path(kCurrent) + "*";
    ASSERT_EQ(::system(cmd.c_str()), 0);
    plant(kind, kCurrent);
    write_lines(3);
    expect_target_untouched(kind);
    struct stat st;
    ASSERT_EQ(::lstat(sys.path(generation(1)).c_str(), &st), 0) << kind;
    ASSERT_EQ(::lstat(sys.path(kCurrent).c_str(), &st), 0) << kind;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << kind;
    EXPECT_EQ(st.st_nlink, 1u) << kind;
    EXPECT_EQ(st.st_uid, ::geteuid()) << kind;
    EXPECT_EQ(st.st_mode & 0777, 0644u) << kind;
    EXPECT_NE(sys.read(kCurrent).find("line 2\n"), std::string::npos) << kind;
  }
}

// Given a directory at the current name that cannot be moved aside (every
// generation is a full directory too), expect no trace and a notice, and
// the trace back within a minute once the name is free.
TEST_F(TraceAttackTest, UnmovableDirectoryAtTheCurrentName) {
  TraceLog::reset_for_tests();
  for (int g = 0; g <= 5; ++g) {
    std::string name = g == 0 ? kCurrent : generation(g);
    ASSERT_EQ(::mkdir(sys.path(name).c_str(), 0777), 0);
    sys.write(name + "/full", "x");
  }
  write_lines(3);
  EXPECT_EQ(TraceLog::instance()->file, nullptr);
  EXPECT_FALSE(sys.notices.empty());
  std::string cmd = "rm -rf " + sys.path(kCurrent);
  ASSERT_EQ(::system(cmd.c_str()), 0);
  sys.now.tv_sec += 60;
  write_lines(3);
  EXPECT_NE(sys.read(kCurrent).find("line 2\n"), std::string::npos);
}

// Given each kind of thing at every generation name, expect rotations to go
// on without writing through any of them.
TEST_F(TraceAttackTest, AtTheGenerationNames) {
  for (const char* kind : kKinds) {
    TraceLog::reset_for_tests();
    std::string cmd = "rm -rf " + sys.path(kCurrent) + "*";
    ASSERT_EQ(::system(cmd.c_str()), 0);
    for (int g = 1; g <= 5; ++g) plant(kind, generation(g));
    write_lines(2 * 1000 + 5);  // two rotations
    expect_target_untouched(kind);
    EXPECT_NE(TraceLog::instance()->file, nullptr) << kind;
    EXPECT_NE(sys.read(kCurrent).find("line 2004\n"), std::string::npos) << kind;
  }
}
