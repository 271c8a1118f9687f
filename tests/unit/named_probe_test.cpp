// What watching named asks of the system: the probe's query and what counts
// as named's answer to it, where the programs the daemon runs are found, and
// whether a PID is the process a command started.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "vaskel/os/system.h"

namespace {

// Given the query for each family, expect "localhost." with the id, no
// recursion (a failed recursive query would be cached as SERVFAIL) and the
// family's type.
TEST(NamedProbeTest, QueryAsksForLocalhost) {
  for (bool ipv6 : {false, true}) {
    std::vector<unsigned char> q = probe_query(0x1234, ipv6);
    std::vector<unsigned char> want = {
        0x12, 0x34, 0,   0,   0,
        1,    0,    0,   0,   0,
        0,    0,    9,   'l', 'o',
        'c',  'a',  'l', 'h', 'o',
        's',  't',  0,   0,   static_cast<unsigned char>(ipv6 ? 28 : 1),
        0,    1};
    EXPECT_EQ(q, want) << "ipv6 " << ipv6;
  }
}

// Given replies that differ from a good answer in one field, expect only
// the good one taken as serving.
TEST(NamedProbeTest, OnlyAGoodAnswerCounts) {
  const std::vector<unsigned char> good = {0x12, 0x34, 0x84, 0x00, 0, 1, 0, 1, 0, 0, 0, 0};
  struct Case {
    const char* what;
    size_t at;
    unsigned char value;
    bool answered;
  } cases[] = {
      {"good", 0, 0x12, true},
      {"other id", 1, 0x35, false},
      {"a query, not a response", 2, 0x04, false},
      {"SERVFAIL (zone not loaded yet)", 3, 0x02, false},
      {"REFUSED", 3, 0x05, false},
      {"no answer record", 7, 0, false},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> reply = good;
    reply[c.at] = c.value;
    EXPECT_EQ(probe_answered(reply.data(), reply.size(), 0x1234), c.answered) << c.what;
  }
  EXPECT_FALSE(probe_answered(good.data(), 11, 0x1234)) << "shorter than a header";
  // A response that is not an answer still tells that named runs.
  std::vector<unsigned char> servfail = good;
  servfail[3] = 0x02;
  EXPECT_TRUE(probe_response(servfail.data(), servfail.size(), 0x1234));
  EXPECT_FALSE(probe_response(servfail.data(), servfail.size(), 0x1235)) << "other id";
}

// Given PATH values with empty and relative entries, expect programs looked
// for only in absolute entries, and the default list where none is left:
// never in the working directory, where a file called named would be run
// as root.
TEST(ProgramSearch, OnlyAbsoluteEntriesAreSearched) {
  const std::string kDefault[] = {"/usr/local/sbin/named", "/usr/local/bin/named",
                                  "/usr/sbin/named"};
  struct Case {
    const char* path;  // PATH's value, null when unset
    std::string found;
    std::vector<std::string> tried;
  } cases[] = {
      {nullptr, "/usr/sbin/named", {kDefault[0], kDefault[1], kDefault[2]}},
      {"", "/usr/sbin/named", {kDefault[0], kDefault[1], kDefault[2]}},
      {":", "/usr/sbin/named", {kDefault[0], kDefault[1], kDefault[2]}},
      {"/bin::/usr/bin", "", {"/bin/named", "/usr/bin/named"}},
      {".:bin:/usr/sbin", "/usr/sbin/named", {"/usr/sbin/named"}},
      {":/opt/bind:", "/opt/bind/named", {"/opt/bind/named"}},
  };
  // Everywhere a wrong lookup could end up is a program.
  const std::vector<std::string> programs = {"named",     "./named",         "/named",
                                             "bin/named", "/usr/sbin/named", "/opt/bind/named"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path != nullptr ? std::string("PATH=") + c.path : "PATH unset");
    std::vector<std::string> tried;
    std::string found = find_program("named", c.path, [&](const std::string& candidate) {
      tried.push_back(candidate);
      return std::find(programs.begin(), programs.end(), candidate) != programs.end();
    });
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(tried, c.tried);
  }
  EXPECT_EQ(find_program("./named", "", [](const std::string&) { return false; }), "./named")
      << "a word with a slash is the command's own choice";
  EXPECT_EQ(search_path("/bin::/usr/bin"), "/bin:/usr/bin");
  EXPECT_EQ(search_path("."), kDefaultSearchPath);
}

// Given a program in the working directory and PATH values that the shell
// would take as that directory, expect it never run; and commands given the
// PATH they were looked for along.
TEST(ProgramSearch, RealCommandsNeverStartFromTheWorkingDirectory) {
  char folder[] = "/tmp/vaskel-cwd-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  std::string program = std::string(folder) + "/vaskel-cwd-probe";
  std::ofstream(program) << "#!/bin/sh\ntouch " << folder << "/ran\n";
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  const char* saved_path = std::getenv("PATH");
  std::string path_before = saved_path != nullptr ? saved_path : "";
  char cwd_before[4096];
  ASSERT_NE(::getcwd(cwd_before, sizeof(cwd_before)), nullptr);
  ASSERT_EQ(::chdir(folder), 0);

  RealSystem real;
  for (const char* path : {"", ":", "/nonexistent::/nonexistent2", "."}) {
    SCOPED_TRACE(std::string("PATH=") + path);
    ::setenv("PATH", path, 1);
    EXPECT_EQ(real.run_command("vaskel-cwd-probe"), 127 << 8);
    EXPECT_NE(::access((std::string(folder) + "/ran").c_str(), F_OK), 0) << "ran from the cwd";
  }
  std::string output;
  ::setenv("PATH", "/bin::/usr/bin", 1);
  EXPECT_EQ(real.run_command_output("echo $PATH", &output), 0);
  EXPECT_EQ(output, "/bin:/usr/bin\n");
  ::setenv("PATH", "", 1);
  EXPECT_EQ(real.run_command_output("echo $PATH", &output), 0);
  EXPECT_EQ(output, std::string(kDefaultSearchPath) + "\n");

  if (saved_path != nullptr) {
    ::setenv("PATH", path_before.c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
  ASSERT_EQ(::chdir(cwd_before), 0);
  ::unlink(program.c_str());
  ::rmdir(folder);
}

namespace {

// The program process `pid` runs ends with `suffix`.
bool runs_program(pid_t pid, const std::string& suffix) {
  char link[64];
  std::snprintf(link, sizeof(link), "/proc/%d/exe", static_cast<int>(pid));
  char target[4096];
  ssize_t n = ::readlink(link, target, sizeof(target) - 1);
  if (n <= 0) return false;
  std::string path(target, static_cast<size_t>(n));
  return path.size() >= suffix.size() &&
         path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Given a real child process, expect it known as the process of its own
// command line only, as a child until reaped, and not once it has ended.
TEST(ProcessCheck, KnowsTheProcessACommandStarted) {
  RealSystem real;
  char sleep_word[] = "sleep";
  char seconds[] = "300";
  char* argv[] = {sleep_word, seconds, nullptr};
  pid_t pid;
  ASSERT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
  // posix_spawnp may return before the child has run its program (an
  // emulator such as qemu-user forks where the kernel would vfork): wait
  // until it has.
  for (int tries = 0; tries < 1000 && !runs_program(pid, "/sleep"); ++tries) ::usleep(10 * 1000);
  // Stopped only once back in user space, with its new command line in place.
  siginfo_t info;
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED), 0);
  struct Case {
    const char* command;
    pid_t pid;
    bool runs;
  } cases[] = {
      {"sleep 300", pid, true},
      {"sleep 301", pid, false},
      {"sleep", pid, false},
      {"sleep 300 300", pid, false},
      {"named -c /etc/named.conf", pid, false},
      {"sleep 300", ::getpid(), false},
      {"sleep 300", 0, false},
      {"sleep 300", -1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(real.runs_command(c.pid, c.command), c.runs) << c.command << " as " << c.pid;
  }
  EXPECT_TRUE(real.is_child(pid));
  EXPECT_FALSE(real.is_child(::getppid()));

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(real.runs_command(pid, "sleep 300")) << "a zombie";
  EXPECT_TRUE(real.is_child(pid)) << "not reaped yet";
  EXPECT_EQ(real.reap_child(), pid);
  EXPECT_FALSE(real.is_child(pid));
}

}  // namespace
