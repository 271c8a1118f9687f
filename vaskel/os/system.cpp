#include "vaskel/os/system.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <utility>
#include <vector>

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
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer; fstat
  // then refuses it before anything is read.
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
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

bool RealSystem::is_symbolic_link(const char* path) {
  struct stat st;
  return ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

bool RealSystem::entry_exists(const char* path) {
  struct stat st;
  return ::lstat(path, &st) == 0;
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

bool RealSystem::find_user(const char* name, uid_t* uid, gid_t* gid) {
  struct passwd entry;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return false;
  *uid = found->pw_uid;
  *gid = found->pw_gid;
  return true;
}

namespace {

// Opened without following a final link and without waiting (O_NONBLOCK: a
// FIFO planted at the name), then changed through the descriptor: what is
// changed is what was checked.
int own_entry(int directory_fd, const char* name, uid_t uid, gid_t gid, const mode_t* perms) {
  int fd = ::openat(directory_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  int error = 0;
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    error = EINVAL;
  } else if (((uid != kKeepOwner && st.st_uid != uid) || st.st_gid != gid) &&
             ::fchown(fd, uid, gid) != 0) {
    error = errno;
  } else if (perms != nullptr && (st.st_mode & 07777) != *perms && ::fchmod(fd, *perms) != 0) {
    error = errno;
  }
  ::close(fd);
  errno = error;
  return error == 0 ? 0 : -1;
}

}  // namespace

int RealSystem::set_owner(const char* path, uid_t uid, gid_t gid, mode_t perms) {
  return own_entry(AT_FDCWD, path, uid, gid, &perms);
}

int RealSystem::hand_over_directory(const char* path, uid_t uid, gid_t gid) {
  int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  int error = 0;
  if (own_entry(fd, ".", uid, gid, nullptr) != 0) error = errno;
  DIR* directory = ::fdopendir(::dup(fd));
  if (directory == nullptr) {
    if (error == 0) error = errno;
  } else {
    while (dirent* entry = ::readdir(directory)) {
      if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
      struct stat st;
      if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        continue;
      if (own_entry(fd, entry->d_name, uid, gid, nullptr) != 0 && error == 0) error = errno;
    }
    ::closedir(directory);
  }
  ::close(fd);
  errno = error;
  return error == 0 ? 0 : -1;
}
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

// The message id each open probe socket's query carries: the watch keeps one
// probe open at a time. A vector, not a map: the map's insertion is out of
// line in the C++ runtime library, and its first call faults a further 64 kB
// of the library's code into the daemon's resident memory.
std::vector<std::pair<int, unsigned short>> probe_ids;

unsigned short probe_id(int fd) {
  for (const auto& [open_fd, id] : probe_ids) {
    if (open_fd == fd) return id;
  }
  return 0;
}

void forget_probe(int fd) {
  probe_ids.erase(
      std::remove_if(probe_ids.begin(), probe_ids.end(),
                     [fd](const std::pair<int, unsigned short>& p) { return p.first == fd; }),
      probe_ids.end());
}

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

long monotonic_ms() {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// Waits until `pid` ends and reaps it (its wait status in `status`, -1 when
// it cannot be waited for), or until `deadline`: false then. With a process
// descriptor the wait sleeps in poll(). Kernels before 5.3 have none; there
// the child is asked again, 1 ms later at first and each time twice as late,
// at most every 50 ms: a command that ends at once costs a few wake-ups, one
// that runs into the limit about 200.
bool wait_until(pid_t pid, long deadline, int* status) {
  int pidfd = open_pidfd(pid);
  long pause_ms = 1;
  bool ended = true;
  for (;;) {
    pid_t got = ::waitpid(pid, status, WNOHANG);
    if (got == pid) break;
    if (got < 0 && errno != EINTR) {
      *status = -1;
      break;
    }
    long left = deadline - monotonic_ms();
    if (left <= 0) {
      ended = false;
      break;
    }
    if (pidfd >= 0) {
      pollfd end{pidfd, POLLIN, 0};
      ::poll(&end, 1, static_cast<int>(left));
    } else {
      long pause = std::min(pause_ms, left);
      timespec interval{pause / 1000, (pause % 1000) * 1000000L};
      ::nanosleep(&interval, nullptr);
      pause_ms = std::min(pause_ms * 2, 50L);
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return ended;
}

// Waits for the command's process, but no longer than the limit, whatever
// the kernel offers: a command that hangs (a named that never finishes
// starting) must not hold the daemon. Past the limit its process group is
// killed and the result is that of a process killed by SIGKILL.
int wait_bounded(pid_t pid, const char* command) {
  int status;
  if (wait_until(pid, monotonic_ms() + kCommandLimitSeconds * 1000L, &status)) return status;
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  std::string report = std::string(command) + ": still running after " +
                       std::to_string(kCommandLimitSeconds) + " s, killed";
  os().log_error(report.c_str());
  // SIGKILL ends a process at once unless it is stuck inside the kernel (on
  // a storage device that no longer answers): that wait is bounded too, and
  // such a process is left behind rather than the daemon held.
  if (wait_until(pid, monotonic_ms() + 1000, &status)) return status;
  return SIGKILL;  // the wait status of a process killed by SIGKILL
}

bool is_executable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The environment for a command: the daemon's, with PATH the one its
// programs were looked for along, and without NOTIFY_SOCKET: the service
// manager hears from the daemon alone, and a named that speaks its protocol
// would otherwise report to it as if it were the daemon.
std::vector<char*> command_environment(std::string* path_entry) {
  const char* path = std::getenv("PATH");
  std::string effective = search_path(path);
  bool own_path = path == nullptr || effective != path;
  std::vector<char*> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) == 0) continue;
    if (own_path && std::strncmp(*e, "PATH=", 5) == 0) continue;
    environment.push_back(*e);
  }
  if (own_path) {
    *path_entry = "PATH=" + effective;
    environment.push_back(&(*path_entry)[0]);
  }
  environment.push_back(nullptr);
  return environment;
}

}  // namespace

std::string search_path(const char* path_variable) {
  std::string result;
  if (path_variable != nullptr) {
    for (const char* entry = path_variable;;) {
      const char* end = std::strchr(entry, ':');
      size_t length = end != nullptr ? static_cast<size_t>(end - entry) : std::strlen(entry);
      if (length > 0 && entry[0] == '/') {
        if (!result.empty()) result += ':';
        result.append(entry, length);
      }
      if (end == nullptr) break;
      entry = end + 1;
    }
  }
  return result.empty() ? kDefaultSearchPath : result;
}

std::string find_program(const std::string& word, const char* path_variable,
                         const std::function<bool(const std::string&)>& executable) {
  if (word.find('/') != std::string::npos) return word;
  std::string directories = search_path(path_variable);
  size_t start = 0;
  for (;;) {
    size_t end = directories.find(':', start);
    std::string candidate =
        directories.substr(start, end == std::string::npos ? end : end - start) + "/" + word;
    if (executable(candidate)) return candidate;
    if (end == std::string::npos) return "";
    start = end + 1;
  }
}

// Commands are started directly when the shell would only have started the
// one program: the same words, the same redirection, the same wait status,
// without the cost of a shell in between. Anything else goes to the shell.
// Each runs in a process group of its own, with no signal blocked, and is
// waited for at most kCommandLimitSeconds.
// A program that cannot be started is said on stderr and in the trace.
namespace {
command_note_fn command_note = nullptr;
}  // namespace

void set_command_note(command_note_fn note) { command_note = note; }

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
  std::string program = find_program(words[0], std::getenv("PATH"), is_executable);
  std::string path_entry;
  std::vector<char*> environment = command_environment(&path_entry);
  int rc = program.empty() ? ENOENT
                           : ::posix_spawn(&pid, program.c_str(), &actions, &attributes,
                                           argv.data(), environment.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "vaskel: could not start %s: %s\n", words[0].c_str(), std::strerror(rc));
    if (command_note != nullptr) command_note(command, std::strerror(rc));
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

namespace {

bool stderr_is_journal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat st;
  return stream != nullptr && ::fstat(STDERR_FILENO, &st) == 0 &&
         is_journal_stream(stream, st.st_dev, st.st_ino);
}

}  // namespace

bool is_journal_stream(const char* journal_stream, dev_t device, ino_t inode) {
  // strtoull() would also take blanks and signs.
  auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  if (!digit(journal_stream[0])) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long named_device = std::strtoull(journal_stream, &end, 10);
  if (*end != ':' || errno != 0 || !digit(end[1])) return false;
  unsigned long long named_inode = std::strtoull(end + 1, &end, 10);
  if (*end != '\0' || errno != 0) return false;
  return named_device == device && named_inode == inode;
}

// The journal reads the stream's "<3>" as the line's priority, and already
// names the daemon beside each line.
void RealSystem::log_error(const char* text) {
  if (stderr_is_journal()) {
    std::fprintf(stderr, "<%d>%s\n", LOG_ERR, text);
    return;
  }
  std::fprintf(stderr, "vaskel: %s\n", text);
  ::syslog(LOG_ERR, "%s", text);
}

bool notify_socket_address(const char* value, struct sockaddr_un* address, socklen_t* length) {
  if (value == nullptr || (value[0] != '/' && value[0] != '@')) return false;
  size_t size = std::strlen(value);
  if (size < 2 || size > sizeof(address->sun_path)) return false;
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, value, size);
  // An abstract name starts with a zero byte, and its length is exact.
  if (value[0] == '@') address->sun_path[0] = '\0';
  *length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + size);
  return true;
}

void RealSystem::notify_service_manager(const char* state) {
  struct sockaddr_un address;
  socklen_t length;
  if (!notify_socket_address(std::getenv("NOTIFY_SOCKET"), &address, &length)) return;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  ::sendto(fd, state, std::strlen(state), MSG_NOSIGNAL,
           reinterpret_cast<const struct sockaddr*>(&address), length);
  ::close(fd);
}

int RealSystem::lock_instance(const char* path) {
  // O_NONBLOCK: a FIFO planted at the name is not waited on.
  int fd = ::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat held;
  int error = 0;
  if (::fstat(fd, &held) != 0) {
    error = errno;
  } else if (!S_ISREG(held.st_mode)) {
    error = EINVAL;
  } else if ((held.st_uid != ::geteuid() && ::fchown(fd, ::geteuid(), ::getegid()) != 0) ||
             ((held.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)) {
    error = errno;
  } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = errno;
  }
  if (error != 0) {
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

int RealSystem::write_pid_file(const char* path) {
  std::string temporary = std::string(path) + ".tmp";
  ::unlink(temporary.c_str());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  char text[24];
  int length = std::snprintf(text, sizeof(text), "%d\n", static_cast<int>(::getpid()));
  int error = 0;
  if (::fchmod(fd, 0644) != 0 || ::write(fd, text, length) != length)
    error = errno != 0 ? errno : EIO;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), path) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    errno = error;
    return -1;
  }
  return 0;
}

void RealSystem::remove_pid_file(const char* path) {
  if (read_pid_file(path) == ::getpid()) ::unlink(path);
}

pid_t RealSystem::read_pid_file(const char* path) {
  int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  char text[kPidFileMaxBytes + 1];
  ssize_t length = -1;
  // One byte more than allowed is read: a file that grew after fstat().
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kPidFileMaxBytes) {
    length = ::read(fd, text, sizeof(text));
  }
  ::close(fd);
  if (length <= 0 || length > kPidFileMaxBytes) return -1;
  long pid = 0;
  ssize_t i = 0;
  for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
    pid = pid * 10 + (text[i] - '0');
    if (pid > 0x7fffffffL) return -1;
  }
  if (i == 0 || pid == 0) return -1;
  if (i < length && text[i] == '\n') ++i;
  return i == length ? static_cast<pid_t>(pid) : -1;
}

bool RealSystem::has_process_fds() {
  int fd = open_pidfd(::getpid());
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

int RealSystem::open_process_fd(pid_t pid) { return open_pidfd(pid); }

bool RealSystem::runs_command(pid_t pid, const char* command) {
  std::vector<std::string> words;
  std::string stderr_file;
  if (pid <= 0 || !split_plain_command(command, &words, &stderr_file)) return false;
  std::string program = find_program(words[0], std::getenv("PATH"), is_executable);
  char proc[48];
  std::snprintf(proc, sizeof(proc), "/proc/%d/exe", static_cast<int>(pid));
  // The same file, however its path is spelled (/sbin and /usr/sbin may be
  // one folder).
  struct stat running, file;
  if (program.empty() || ::stat(proc, &running) != 0 || ::stat(program.c_str(), &file) != 0 ||
      running.st_dev != file.st_dev || running.st_ino != file.st_ino) {
    return false;
  }
  std::string expected;
  for (const std::string& word : words) expected.append(word).push_back('\0');
  std::snprintf(proc, sizeof(proc), "/proc/%d/cmdline", static_cast<int>(pid));
  int fd = ::open(proc, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string found;
  char text[512];
  ssize_t n;
  while (found.size() <= expected.size() && (n = ::read(fd, text, sizeof(text))) > 0) {
    found.append(text, static_cast<size_t>(n));
  }
  ::close(fd);
  return found == expected;
}

int RealSystem::name_process(const char* name) { return ::prctl(PR_SET_NAME, name, 0, 0, 0); }

int RealSystem::adopt_orphans() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

bool RealSystem::is_child(pid_t pid) {
  siginfo_t info;
  return pid > 0 &&
         ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

pid_t RealSystem::reap_child() {
  int status;
  for (;;) {
    pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid >= 0 || errno != EINTR) return pid;
  }
}

void RealSystem::close_fd(int fd) {
  if (fd < 0) return;
  forget_probe(fd);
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
  forget_probe(fd);
  probe_ids.emplace_back(fd, id);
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
    if (probe_answered(reply, static_cast<size_t>(n), probe_id(fd))) return kProbeAnswered;
    if (probe_response(reply, static_cast<size_t>(n), probe_id(fd))) failed = true;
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

int RealSystem::open_dns_socket(const char* address) {
  sockaddr_storage to{};
  socklen_t length;
  auto* in = reinterpret_cast<sockaddr_in*>(&to);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&to);
  if (::inet_pton(AF_INET, address, &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(53);
    length = sizeof(*in);
  } else if (::inet_pton(AF_INET6, address, &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(53);
    length = sizeof(*in6);
  } else {
    errno = EINVAL;
    return -1;
  }
  int fd = ::socket(to.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), length) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

ssize_t RealSystem::send_bytes(int fd, const void* data, size_t length) {
  return ::send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
}

ssize_t RealSystem::receive_bytes(int fd, void* buffer, size_t length) {
  return ::recv(fd, buffer, length, MSG_DONTWAIT);
}

namespace {

bool local_address(const char* path, sockaddr_un* address) {
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  size_t length = std::strlen(path);
  if (length == 0 || length >= sizeof(address->sun_path)) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(address->sun_path, path, length + 1);
  return true;
}

}  // namespace

int RealSystem::listen_control(const char* path) {
  sockaddr_un address;
  if (!local_address(path, &address)) return -1;
  std::string folder(path);
  folder.erase(folder.find_last_of('/') == std::string::npos ? 0 : folder.find_last_of('/'));
  if (!folder.empty() && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  // Only a socket left by an earlier run is replaced: a mistyped path must
  // not cost the file that is there.
  struct stat st;
  if (::lstat(path, &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      errno = EEXIST;
      return -1;
    }
    ::unlink(path);
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  mode_t mask = ::umask(0177);
  int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  int saved = errno;
  ::umask(mask);
  if (bound != 0 || ::chmod(path, 0600) != 0 || ::listen(fd, 16) != 0) {
    if (bound == 0) saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

int RealSystem::accept_control(int listen_fd, uid_t* peer) {
  int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return -1;
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  *peer = credentials.uid;
  return fd;
}

int RealSystem::connect_control(const char* path) {
  sockaddr_un address;
  if (!local_address(path, &address)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

int RealSystem::wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int n = ::poll(&p, 1, timeout_ms);
    if (n >= 0 || errno != EINTR) return n > 0 ? 1 : n;
  }
}

uid_t RealSystem::user_id() { return ::geteuid(); }

int64_t RealSystem::monotonic_us() {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

uint32_t RealSystem::random_number() {
  uint32_t value;
  if (::getrandom(&value, sizeof(value), GRND_NONBLOCK) == static_cast<ssize_t>(sizeof(value)))
    return value;
  // Only before the kernel's pool is ready, early at boot: a guessable id
  // then costs no more than a spoofed health answer.
  return static_cast<uint32_t>(monotonic_us()) ^ static_cast<uint32_t>(::getpid());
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
