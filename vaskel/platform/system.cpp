#include "vaskel/platform/system.h"

#include <fcntl.h>
#include <sys/stat.h>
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
int RealSystem::run_command(const char* command) { return ::system(command); }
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
