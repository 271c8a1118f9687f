// One daemon at a time: the instance lock and the PID file, on real files in
// a temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "vaskel/os/system.h"

namespace {

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vaskel-lock-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string at(const std::string& name) const { return dir_ + "/" + name; }
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static mode_t mode(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
  }

  RealSystem real_;
  std::string dir_;
};

}  // namespace

// Given each thing that may sit at the lock's name, expect a lock on a
// regular file only, and that file readable and writable by its owner alone
// (a lock file others may open is one they may hold).
TEST_F(InstanceLockTest, LocksOnlyARegularFileItNarrowsTo0600) {
  struct Case {
    const char* name;
    const char* make;  // shell command run in the folder first, or ""
    int error;         // 0: locked
  };
  const Case cases[] = {
      {"missing", "", 0},
      {"left 0644", "echo 1 > lock; chmod 0644 lock", 0},
      {"left 0666 with text", "echo junk > lock; chmod 0666 lock", 0},
      {"link to a file", "touch target; ln -s target lock", ELOOP},
      {"directory", "mkdir lock", EISDIR},
      {"FIFO", "mkfifo lock", EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::system(
        ("rm -rf " + dir_ + "/*; cd " + dir_ + " && " + (*c.make ? c.make : "true")).c_str());
    errno = 0;
    int fd = real_.lock_instance(at("lock").c_str());
    if (c.error != 0) {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.error);
      continue;
    }
    ASSERT_GE(fd, 0);
    EXPECT_EQ(mode(at("lock")) & 07777, 0600u);
    ::close(fd);
  }
}

// Given a lock held, expect a second taker refused with EWOULDBLOCK, and the
// lock free again once its holder's descriptor is closed (the process ended).
TEST_F(InstanceLockTest, SecondTakerIsRefusedUntilTheHolderEnds) {
  int first = real_.lock_instance(at("lock").c_str());
  ASSERT_GE(first, 0);
  errno = 0;
  EXPECT_EQ(real_.lock_instance(at("lock").c_str()), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ::close(first);
  int again = real_.lock_instance(at("lock").c_str());
  EXPECT_GE(again, 0);
  ::close(again);
}

// Given a link at the PID file's name, expect it replaced by a file of our
// PID, its target untouched; given a folder in the way, expect a failure
// with errno and nothing left behind.
TEST_F(InstanceLockTest, PidFileIsWrittenWholeAndNeverThroughALink) {
  std::ofstream(at("target")) << "keep\n";
  ASSERT_EQ(::symlink(at("target").c_str(), at("pid").c_str()), 0);
  ASSERT_EQ(real_.write_pid_file(at("pid").c_str()), 0);
  EXPECT_TRUE(S_ISREG(mode(at("pid"))));
  EXPECT_EQ(mode(at("pid")) & 07777, 0644u);
  EXPECT_EQ(read(at("pid")), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(read(at("target")), "keep\n");

  ASSERT_EQ(::mkdir(at("dir").c_str(), 0755), 0);
  errno = 0;
  EXPECT_EQ(real_.write_pid_file(at("dir").c_str()), -1);
  EXPECT_NE(errno, 0);
  EXPECT_EQ(::access(at("dir.tmp").c_str(), F_OK), -1);
}

// Given a PID file that names another process (a later daemon's), expect it
// kept; one that names this process is removed.
TEST_F(InstanceLockTest, RemovesOnlyItsOwnPidFile) {
  std::ofstream(at("pid")) << "1\n";
  real_.remove_pid_file(at("pid").c_str());
  EXPECT_EQ(read(at("pid")), "1\n");
  ASSERT_EQ(real_.write_pid_file(at("pid").c_str()), 0);
  real_.remove_pid_file(at("pid").c_str());
  EXPECT_EQ(::access(at("pid").c_str(), F_OK), -1);
}

// Given a thread of a program started from another file (this test's), expect
// the name the hooks read in /proc (comm) to become the one given: they signal
// the PID of the PID file only when it reads vaskel.
TEST_F(InstanceLockTest, NamesTheProcessAsTheHooksExpect) {
  std::string comm;
  int result = -1;
  std::thread([&] {
    result = real_.name_process("vaskel");
    comm = read("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/comm");
  }).join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(comm, "vaskel\n");
}
