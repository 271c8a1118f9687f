#include "vaskel/platform/system.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <new>

#include "vaskel/trace/trace_log.h"

namespace {
// Made once and never destroyed: a resolver thread may still be inside
// getaddrinfo() through it while the process exits and runs its static
// destructors.
RealSystem& real_system() {
  alignas(RealSystem) static unsigned char storage[sizeof(RealSystem)];
  static RealSystem* const system = new (storage) RealSystem;
  return *system;
}
System* current_system = nullptr;  // a test's system, when one is installed
}  // namespace

System& os() { return current_system != nullptr ? *current_system : real_system(); }
void set_os(System* system) { current_system = system; }

FILE* RealSystem::open_file(const char* path, const char* mode) { return ::fopen(path, mode); }

FILE* RealSystem::create_file(const char* path, mode_t perms) {
  if (::unlink(path) != 0 && errno != ENOENT) return nullptr;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perms);
  if (fd < 0) return nullptr;
  if (::fchmod(fd, perms) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return nullptr;
  }
  FILE* f = ::fdopen(fd, "w");
  if (f == nullptr) {
    int saved = errno;
    ::close(fd);
    errno = saved;
  }
  return f;
}

FILE* RealSystem::open_regular_file(const char* path) {
  int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  int error = 0;
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    error = EINVAL;
  }
  FILE* file = error == 0 ? ::fdopen(fd, "r") : nullptr;
  if (file == nullptr) {
    if (error == 0) error = errno;
    ::close(fd);
    errno = error;
  }
  return file;
}

namespace {

int sync_path(const char* path, int flags) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return -1;
  int result = ::fsync(fd);
  int error = errno;
  ::close(fd);
  errno = error;
  return result;
}

}  // namespace

int RealSystem::sync_file(const char* path) { return sync_path(path, O_NOFOLLOW); }
int RealSystem::sync_directory(const char* path) { return sync_path(path, O_DIRECTORY); }

int RealSystem::rename(const char* from, const char* to) { return ::rename(from, to); }
int RealSystem::link(const char* existing, const char* new_name) {
  return ::link(existing, new_name);
}
int RealSystem::unlink(const char* path) { return ::unlink(path); }
int RealSystem::mkdir(const char* path, mode_t mode) { return ::mkdir(path, mode); }
mode_t RealSystem::umask(mode_t mask) { return ::umask(mask); }
bool split_plain_command(const char* command, std::vector<std::string>* words,
                         std::string* stderr_file) {
  words->clear();
  stderr_file->clear();
  std::string word;
  bool redirect = false;  // the previous word was "2>"
  for (const char* p = command;; ++p) {
    char c = *p;
    if (c == ' ' || c == '\0') {
      if (!word.empty()) {
        if (redirect) {
          *stderr_file = word;
          redirect = false;
        } else if (!stderr_file->empty()) {
          return false;  // words after the redirection
        } else if (word == "2>") {
          redirect = true;
        } else {
          words->push_back(word);
        }
        word.clear();
      }
      if (c == '\0') break;
      continue;
    }
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '/' || c == '.' || c == '-' || c == '_' || c == '+' || c == ',' || c == ':' ||
                 c == '=' || c == '@' || c == '%';
    // ">" only as "2>" standing alone.
    if (!plain && !(c == '>' && word == "2" && p[1] == ' ')) return false;
    word += c;
  }
  if (words->empty() || redirect) return false;
  // A word the shell runs itself, not as a program.
  static const char* const kShellOwn[] = {
      ".",     ":",      "alias",    "bg",      "break", "cd",      "command", "continue",
      "eval",  "exec",   "exit",     "export",  "fg",    "getopts", "hash",    "jobs",
      "local", "read",   "readonly", "return",  "set",   "shift",   "times",   "trap",
      "type",  "ulimit", "umask",    "unalias", "unset", "wait"};
  for (const char* own : kShellOwn) {
    if ((*words)[0] == own) return false;
  }
  for (char c : (*words)[0]) {
    if (c == '=') return false;  // an assignment, not a program
  }
  return true;
}

namespace {

// The message id each open probe socket's query carries.
std::map<int, unsigned short> probe_ids;

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

long monotonic_ms() {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// Waits for the command's process, but no longer than the limit: a command
// that hangs (a named that never finishes starting) must not hold the
// daemon. Past the limit its process group is killed and the result is that
// of a process killed by SIGKILL.
int wait_bounded(pid_t pid, const char* command) {
  int pidfd = open_pidfd(pid);
  bool overdue = false;
  if (pidfd >= 0) {
    long deadline = monotonic_ms() + kCommandLimitSeconds * 1000L;
    for (;;) {
      long left = deadline - monotonic_ms();
      if (left <= 0) {
        overdue = true;
        break;
      }
      pollfd ended{pidfd, POLLIN, 0};
      int n = ::poll(&ended, 1, static_cast<int>(left));
      if (n > 0 || (n < 0 && errno != EINTR)) break;
    }
    ::close(pidfd);
  }
  if (overdue) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    std::string report = std::string(command) + ": still running after " +
                         std::to_string(kCommandLimitSeconds) + " s, killed";
    std::fprintf(stderr, "vaskel: %s\n", report.c_str());
    ::syslog(LOG_NOTICE, "%s", report.c_str());
  }
  int status;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// The program a plain command line names, found as the shell finds it: along
// PATH, or along the shell's own default when PATH is unset (as under some
// init systems and supervisors). Empty when there is none.
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* search = std::getenv("PATH");
  if (search == nullptr) search = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  for (const char* dir = search;; ++dir) {
    const char* end = std::strchr(dir, ':');
    std::string candidate(dir, end != nullptr ? static_cast<size_t>(end - dir) : std::strlen(dir));
    candidate = (candidate.empty() ? "." : candidate) + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (end == nullptr) return "";
    dir = end;
  }
}

}  // namespace

// Commands are started directly when the shell would only have started the
// one program: the same words, the same redirection, the same wait status,
// without the cost of a shell in between. Anything else goes to the shell.
// Each runs in a process group of its own, with no signal blocked, and is
// waited for at most kCommandLimitSeconds.
// A program that cannot be started is said on stderr and in the trace.
int RealSystem::run_command(const char* command) { return spawn_and_wait(command, -1); }

// The output goes to an anonymous file rather than a pipe: a command that
// writes more than a pipe holds cannot stall, and nothing has to be read
// while it runs.
int RealSystem::run_command_output(const char* command, std::string* output) {
  output->clear();
  int fd = ::memfd_create("vaskel-command", MFD_CLOEXEC);
  if (fd < 0) return run_command(command);
  int status = spawn_and_wait(command, fd);
  char text[4096];
  ssize_t n = ::pread(fd, text, sizeof(text), 0);
  if (n > 0) output->assign(text, static_cast<size_t>(n));
  ::close(fd);
  return status;
}

int RealSystem::spawn_and_wait(const char* command, int output_fd) {
  std::vector<std::string> words;
  std::string stderr_file;
  if (!split_plain_command(command, &words, &stderr_file)) words = {"/bin/sh", "-c", command};

  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, output_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, output_fd, 2);
  }
  if (!stderr_file.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0666);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  pid_t pid;
  std::string program = find_program(words[0]);
  int rc = program.empty()
               ? ENOENT
               : ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "vaskel: could not start %s: %s\n", words[0].c_str(), std::strerror(rc));
    TraceLog::instance()->printf("%s: could not start %s: %s\n", "run_command", command,
                                 std::strerror(rc));
    return 127 << 8;  // as the shell reports a program it cannot run
  }
  return wait_bounded(pid, command);
}
int RealSystem::set_host_name(const char* name, size_t length) {
  return ::sethostname(name, length);
}
void RealSystem::get_time(struct timeval* now) { ::gettimeofday(now, nullptr); }
struct tm* RealSystem::local_time(const time_t* seconds, struct tm* out) {
  return ::localtime_r(seconds, out);
}
int RealSystem::get_addr_info(const char* node, const struct addrinfo* hints,
                              struct addrinfo** result) {
  return ::getaddrinfo(node, nullptr, hints, result);
}
void RealSystem::free_addr_info(struct addrinfo* list) { ::freeaddrinfo(list); }
void RealSystem::log_notice(const char* text) { ::syslog(LOG_NOTICE, "%s", text); }

void RealSystem::log_error(const char* text) {
  std::fprintf(stderr, "vaskel: %s\n", text);
  ::syslog(LOG_ERR, "%s", text);
}

int RealSystem::lock_pid_file(const char* path) {
  for (;;) {
    int fd = ::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int saved = errno;
      ::close(fd);
      errno = saved;
      return -1;
    }
    // The holder before us removes the file when it ends: a lock on a file
    // no longer at the path would let a third process in. Lock the path's
    // file, whatever it is now.
    struct stat held, at_path;
    if (::fstat(fd, &held) != 0 || ::stat(path, &at_path) != 0 || held.st_ino != at_path.st_ino ||
        held.st_dev != at_path.st_dev) {
      ::close(fd);
      continue;
    }
    char text[24];
    int length = std::snprintf(text, sizeof(text), "%d\n", static_cast<int>(::getpid()));
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text, length, 0) != length) {
      int saved = errno;
      ::close(fd);
      errno = saved;
      return -1;
    }
    return fd;
  }
}

void RealSystem::release_pid_file(const char* path, int fd) {
  if (fd < 0) return;
  ::unlink(path);
  ::close(fd);
}

pid_t RealSystem::read_pid_file(const char* path) {
  FILE* file = ::fopen(path, "re");
  if (file == nullptr) return -1;
  int pid = -1;
  if (std::fscanf(file, "%d", &pid) != 1 || pid <= 0) pid = -1;
  ::fclose(file);
  return pid;
}

int RealSystem::open_process_fd(pid_t pid, const char* program) {
  int fd = open_pidfd(pid);
  if (fd < 0) return -1;
  // A PID from a file may be stale: the process must still run (not a
  // zombie) and be the program.
  char path[40];
  std::snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
  char stat[256] = "";
  FILE* file = ::fopen(path, "re");
  if (file != nullptr) {
    size_t n = std::fread(stat, 1, sizeof(stat) - 1, file);
    stat[n] = '\0';
    ::fclose(file);
  }
  std::string expected = std::string("(") + program + ") ";
  const char* name = std::strchr(stat, '(');
  if (name == nullptr || std::strncmp(name, expected.c_str(), expected.size()) != 0 ||
      name[expected.size()] == 'Z') {
    ::close(fd);
    errno = ESRCH;
    return -1;
  }
  return fd;
}

void RealSystem::close_fd(int fd) {
  if (fd < 0) return;
  probe_ids.erase(fd);
  ::close(fd);
}

int RealSystem::send_probe(bool ipv6) {
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage address{};
  socklen_t length;
  if (ipv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(53);
    in6->sin6_addr = in6addr_loopback;
    length = sizeof(*in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_port = htons(53);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(*in);
  }
  unsigned short id = static_cast<unsigned short>(::getpid() ^ monotonic_ms());
  std::vector<unsigned char> query = probe_query(id, ipv6);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::send(fd, query.data(), query.size(), 0) < 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  probe_ids[fd] = id;
  return fd;
}

System::ProbeResult RealSystem::receive_probe(int fd) {
  unsigned char reply[512];
  bool failed = false;
  for (;;) {
    ssize_t n = ::recv(fd, reply, sizeof(reply), 0);
    if (n < 0) {
      if (errno == ECONNREFUSED) return kProbeRefused;
      return failed ? kProbeFailed : kProbeNothing;
    }
    if (probe_answered(reply, static_cast<size_t>(n), probe_ids[fd])) return kProbeAnswered;
    if (probe_response(reply, static_cast<size_t>(n), probe_ids[fd])) failed = true;
  }
}

int RealSystem::open_signal_fd(const sigset_t& signals) {
  return ::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
}

int RealSystem::read_signal(int fd) {
  signalfd_siginfo info;
  if (::read(fd, &info, sizeof(info)) != static_cast<ssize_t>(sizeof(info))) return -1;
  return static_cast<int>(info.ssi_signo);
}

std::vector<unsigned char> probe_query(unsigned short id, bool ipv6) {
  // clang-format off
  const unsigned char query[] = {
      static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id & 0xff),
      0x00, 0x00,                                         // a query, no recursion
      0, 1, 0, 0, 0, 0, 0, 0,                             // one question
      9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0,  // localhost.
      0, static_cast<unsigned char>(ipv6 ? 28 : 1),       // A or AAAA
      0, 1};                                              // IN
  // clang-format on
  return std::vector<unsigned char>(query, query + sizeof(query));
}

bool probe_response(const unsigned char* reply, size_t length, unsigned short id) {
  if (length < 12) return false;
  bool same_id = reply[0] == (id >> 8) && reply[1] == (id & 0xff);
  return same_id && (reply[2] & 0x80) != 0;
}

bool probe_answered(const unsigned char* reply, size_t length, unsigned short id) {
  if (!probe_response(reply, length, id)) return false;
  bool no_error = (reply[3] & 0x0f) == 0;
  unsigned answers = (static_cast<unsigned>(reply[6]) << 8) | reply[7];
  return no_error && answers > 0;
}
