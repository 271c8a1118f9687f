#include "vaskel/platform/system.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {
RealSystem real_system;
System* current_system = &real_system;
}  // namespace

System& os() { return *current_system; }
void set_os(System* system) { current_system = system ? system : &real_system; }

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

// Commands are started directly when the shell would only have started the
// one program: the same words, the same redirection, the same wait status,
// without the cost of a shell in between. Anything else goes to the shell.
int RealSystem::run_command(const char* command) {
  std::vector<std::string> words;
  std::string stderr_file;
  if (!split_plain_command(command, &words, &stderr_file)) return ::system(command);

  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!stderr_file.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0666);
  }
  pid_t pid;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return 127 << 8;  // as the shell reports a program it cannot run
  int status;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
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
