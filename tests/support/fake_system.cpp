/*
 * Implements System over a private temporary directory. File calls go to a RealSystem with the
 * root prefixed to their paths. Commands, ownership changes, syncs, host names, logs and datagrams
 * are recorded in public fields for the test to inspect. Most fault switches are maps keyed by the
 * unrooted path the code asks for; they are checked first, and a match means the real call never
 * happens. The object is reachable through os() from construction until destruction.
 */
#include "support/fake_system.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

FakeSystem::FakeSystem() {
  // mkdtemp fills in the Xs in place and returns a pointer into tmpl, so the name is copied to
  // root_ before tmpl goes out of scope; failing to create the directory aborts.
  char tmpl[] = "/tmp/vaskel-test-XXXXXX";
  char* dir = ::mkdtemp(tmpl);
  if (dir == nullptr) std::abort();
  root_ = dir;
  for (const char* sub : {"/etc", "/tmp", "/var", "/var/named", "/run"}) {
    ::mkdir((root_ + sub).c_str(), 0755);
  }
  set_os(this);
}

FakeSystem::~FakeSystem() {
  set_os(nullptr);
  std::string cmd = "rm -rf '" + root_ + "'";
  if (::system(cmd.c_str()) != 0) {
    // Leave it; the directory is in /tmp.
  }
}

bool FakeSystem::exists(const std::string& p) const {
  struct stat st;
  // lstat counts a symbolic link as existing even when its target is missing.
  return ::lstat(path(p).c_str(), &st) == 0;
}

std::string FakeSystem::read(const std::string& p) const {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path(p), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void FakeSystem::write(const std::string& p, const std::string& content) const {
  std::ofstream out(path(p), std::ios::binary | std::ios::trunc);
  out << content;
}

void FakeSystem::remove(const std::string& p) const { ::unlink(path(p).c_str()); }

FILE* FakeSystem::open_file(const char* p, const char* mode) {
  // A match in fail_open sets errno and returns null without touching the disk.
  auto it = fail_open.find(p);
  if (it != fail_open.end()) {
    errno = it->second;
    return nullptr;
  }
  return real_.open_file(path(p).c_str(), mode);
}

namespace {

// A stream in front of a real file that fails as a WriteFault says.
struct BrokenSink {
  FILE* file;
  FakeSystem::WriteFault fault;

  // While writes fit the budget, each one passes and takes its size off it. A larger write stores
  // only the bytes that remain, zeroes the budget and fails. For example, budget 10 with writes of
  // 4 and then 8 stores 4, then 6 of the 8, and sets errno to error. Every later nonempty write
  // fails. With at_close the budget is never used.
  static ssize_t write(void* cookie, const char* data, size_t size) {
    auto* s = static_cast<BrokenSink*>(cookie);
    if (!s->fault.at_close && size > s->fault.budget) {
      std::fwrite(data, 1, s->fault.budget, s->file);
      s->fault.budget = 0;
      errno = s->fault.error;
      return -1;
    }
    if (!s->fault.at_close) s->fault.budget -= size;
    return static_cast<ssize_t>(std::fwrite(data, 1, size, s->file));
  }
  static int close(void* cookie) {
    auto* s = static_cast<BrokenSink*>(cookie);
    // The cookie stream owns the sink from create_file on, so closing frees it; an at_close
    // failure is reported only after that.
    std::fclose(s->file);
    bool fail = s->fault.at_close;
    int error = s->fault.error;
    delete s;
    if (!fail) return 0;
    errno = error;
    return -1;
  }
};

}  // namespace

FILE* FakeSystem::create_file(const char* p, mode_t perms) {
  auto it = fail_open.find(p);
  if (it != fail_open.end()) {
    errno = it->second;
    return nullptr;
  }
  FILE* file = real_.create_file(path(p).c_str(), perms);
  // A write fault wraps the real file in a cookie stream whose writes and close go through
  // BrokenSink; otherwise, or if creation failed, the real result is returned as it is.
  auto broken = fail_write.find(p);
  if (file != nullptr && broken != fail_write.end()) {
    cookie_io_functions_t io{};
    io.write = &BrokenSink::write;
    io.close = &BrokenSink::close;
    file = ::fopencookie(new BrokenSink{file, broken->second}, "w", io);
  }
  return file;
}

FILE* FakeSystem::open_regular_file(const char* p) {
  auto it = fail_open.find(p);
  if (it != fail_open.end()) {
    errno = it->second;
    return nullptr;
  }
  return real_.open_regular_file(path(p).c_str());
}

bool FakeSystem::is_symbolic_link(const char* p) { return real_.is_symbolic_link(path(p).c_str()); }
bool FakeSystem::entry_exists(const char* p) { return real_.entry_exists(path(p).c_str()); }

bool FakeSystem::find_user(const char* name, uid_t* uid, gid_t* gid) {
  auto it = users.find(name);
  if (it == users.end()) return false;
  *uid = it->second.first;
  *gid = it->second.second;
  return true;
}

int FakeSystem::set_owner(const char* p, uid_t uid, gid_t gid, mode_t perms) {
  char mode[8];
  // Mode in four octal digits: perms 0644 with uid kKeepOwner and gid 0 records "set_owner PATH
  // -:0 0644"; nothing on disk changes.
  std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(perms));
  std::string owner = uid == kKeepOwner ? "-" : std::to_string(uid);
  ownerships.push_back(std::string("set_owner ") + p + " " + owner + ":" + std::to_string(gid) +
                       " " + mode);
  return 0;
}

int FakeSystem::hand_over_directory(const char* p, uid_t uid, gid_t gid) {
  ownerships.push_back(std::string("hand_over_directory ") + p + " " + std::to_string(uid) + ":" +
                       std::to_string(gid));
  return 0;
}

int FakeSystem::sync_file(const char* p) {
  // Recorded before the fault check, so a failing sync still appears in syncs.
  syncs.push_back(std::string("file ") + p);
  auto it = fail_sync.find(p);
  if (it == fail_sync.end()) return 0;
  errno = it->second;
  return -1;
}

int FakeSystem::sync_directory(const char* p) {
  syncs.push_back(std::string("directory ") + p);
  auto it = fail_sync.find(p);
  if (it == fail_sync.end()) return 0;
  errno = it->second;
  return -1;
}

int FakeSystem::rename(const char* from, const char* to) {
  auto it = fail_rename.find(from);
  if (it != fail_rename.end()) {
    errno = it->second;
    return -1;
  }
  return real_.rename(path(from).c_str(), path(to).c_str());
}

int FakeSystem::link(const char* existing, const char* new_name) {
  auto it = fail_link.find(new_name);
  if (it != fail_link.end()) {
    errno = it->second;
    return -1;
  }
  return real_.link(path(existing).c_str(), path(new_name).c_str());
}

int FakeSystem::unlink(const char* p) { return real_.unlink(path(p).c_str()); }

int FakeSystem::mkdir(const char* p, mode_t mode) {
  // A nonzero fail_mkdir fails every mkdir, whatever the path.
  if (fail_mkdir != 0) {
    errno = fail_mkdir;
    return -1;
  }
  return real_.mkdir(path(p).c_str(), mode);
}

mode_t FakeSystem::umask(mode_t mask) { return real_.umask(mask); }

int FakeSystem::run_command(const char* command) {
  commands.emplace_back(command);
  std::string c(command);
  // command_results is a std::map, so the first matching entry is the lexically smallest matching
  // key: with keys "/usr/bin/a" and "/usr/bin/ab", the command "/usr/bin/abc" gets the first key's
  // result.
  for (const auto& [prefix, result] : command_results) {
    if (c.compare(0, prefix.size(), prefix) == 0) return result;
  }
  const std::string cmp = "/usr/bin/cmp -s ";
  // The first two words are taken as rooted paths. The result is shaped like a system() wait
  // status, with the exit code in the second byte: 0 for equal files, 1<<8 for different ones,
  // 2<<8 if either is missing.
  if (c.compare(0, cmp.size(), cmp) == 0) {
    std::istringstream words(c.substr(cmp.size()));
    std::string a, b;
    words >> a >> b;
    if (!exists(a) || !exists(b)) return 2 << 8;
    return read(a) == read(b) ? 0 : 1 << 8;
  }
  return 0;
}

int FakeSystem::run_command_output(const char* command, std::string* output) {
  output->clear();
  std::string c(command);
  // Uses the same smallest-prefix rule; passing through run_command also records the command and
  // takes the status from command_results.
  for (const auto& [prefix, text] : command_outputs) {
    if (c.compare(0, prefix.size(), prefix) == 0) {
      *output = text;
      break;
    }
  }
  return run_command(command);
}

int FakeSystem::set_host_name(const char* name, size_t length) {
  // Recorded with exactly length bytes, even when set to fail.
  host_names.emplace_back(name, length);
  if (fail_sethostname != 0) {
    errno = fail_sethostname;
    return -1;
  }
  return 0;
}

void FakeSystem::get_time(struct timeval* out) { *out = now; }

struct tm* FakeSystem::local_time(const time_t* seconds, struct tm* out) {
  if (fail_localtime) return nullptr;
  // gmtime_r stands in for local time, so results do not depend on the host's time zone.
  return ::gmtime_r(seconds, out);
}

int FakeSystem::get_addr_info(const char* node, const struct addrinfo* hints,
                              struct addrinfo** result) {
  // Counted even with no resolver set; with none, result is left untouched and EAI_NONAME is
  // returned.
  ++resolver_calls;
  if (resolver) return resolver(node, hints, result);
  return EAI_NONAME;
}

void FakeSystem::free_addr_info(struct addrinfo* list) {
  // Each node and its ai_addr are separate calloc blocks, as fake_addrinfo_list builds them, so
  // both are released with free.
  while (list != nullptr) {
    struct addrinfo* next = list->ai_next;
    std::free(list->ai_addr);
    std::free(list);
    list = next;
  }
}

void FakeSystem::log_notice(const char* text) { notices.emplace_back(text); }
void FakeSystem::notify_service_manager(const char* state) { notifications.emplace_back(state); }

// Written to standard error as well, where a death test sees it.
void FakeSystem::log_error(const char* text) {
  errors.emplace_back(text);
  std::fprintf(stderr, "vaskel: %s\n", text);
}

struct addrinfo* fake_addrinfo_list(const std::vector<std::string>& addresses, int socktype,
                                    int protocol) {
  struct addrinfo* head = nullptr;
  // tail points at the link to fill next, so nodes are appended in input order with no special
  // case for the head.
  struct addrinfo** tail = &head;
  for (const std::string& a : addresses) {
    auto* ai = static_cast<struct addrinfo*>(std::calloc(1, sizeof(struct addrinfo)));
    ai->ai_socktype = socktype;
    ai->ai_protocol = protocol;
    struct in_addr v4;
    struct in6_addr v6;
    if (::inet_pton(AF_INET, a.c_str(), &v4) == 1) {
      auto* sin = static_cast<sockaddr_in*>(std::calloc(1, sizeof(sockaddr_in)));
      sin->sin_family = AF_INET;
      sin->sin_addr = v4;
      ai->ai_family = AF_INET;
      ai->ai_addrlen = sizeof(sockaddr_in);
      ai->ai_addr = reinterpret_cast<sockaddr*>(sin);
    } else if (::inet_pton(AF_INET6, a.c_str(), &v6) == 1) {
      auto* sin6 = static_cast<sockaddr_in6*>(std::calloc(1, sizeof(sockaddr_in6)));
      sin6->sin6_family = AF_INET6;
      sin6->sin6_addr = v6;
      ai->ai_family = AF_INET6;
      ai->ai_addrlen = sizeof(sockaddr_in6);
      ai->ai_addr = reinterpret_cast<sockaddr*>(sin6);
    } else {
      std::free(ai);
      continue;
    }
    *tail = ai;
    tail = &ai->ai_next;
  }
  return head;
}

int FakeSystem::lock_instance(const char* p) { return real_.lock_instance(path(p).c_str()); }
int FakeSystem::write_pid_file(const char* p) { return real_.write_pid_file(path(p).c_str()); }
void FakeSystem::remove_pid_file(const char* p) { real_.remove_pid_file(path(p).c_str()); }
pid_t FakeSystem::read_pid_file(const char* p) { return real_.read_pid_file(path(p).c_str()); }

namespace {

bool holds(const std::vector<pid_t>& pids, pid_t pid) {
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

}  // namespace

bool FakeSystem::has_process_fds() { return process_fd_error == 0; }

int FakeSystem::open_process_fd(pid_t pid) {
  // process_fd_error is checked first, then ended_pids (ESRCH); a live PID is recorded and gets a
  // fresh eventfd.
  if (process_fd_error != 0) {
    errno = process_fd_error;
    return -1;
  }
  if (holds(ended_pids, pid)) {
    errno = ESRCH;
    return -1;
  }
  watched_pids.push_back(pid);
  return ::eventfd(0, EFD_CLOEXEC);
}

bool FakeSystem::runs_command(pid_t pid, const char*) {
  // The command is ignored; any positive PID that is in neither ended_pids nor decoys counts.
  return pid > 0 && !holds(ended_pids, pid) && !holds(decoys, pid);
}

int FakeSystem::name_process(const char* name) {
  process_names.push_back(name);
  return 0;
}

int FakeSystem::adopt_orphans() {
  if (adopt_error != 0) {
    errno = adopt_error;
    return -1;
  }
  adopted_orphans = true;
  return 0;
}

// Unlike runs_command, an ended PID still counts as a child.
bool FakeSystem::is_child(pid_t pid) { return pid > 0 && !holds(decoys, pid); }

pid_t FakeSystem::reap_child() {
  // Zero means no exited child is waiting; PIDs come out in the order the test queued them.
  if (exited_children.empty()) return 0;
  pid_t pid = exited_children.front();
  exited_children.erase(exited_children.begin());
  return pid;
}

void FakeSystem::close_fd(int fd) {
  if (fd < 0) return;
  // Descriptor numbers get reused, so the DNS bookkeeping is dropped before closing; a later
  // eventfd with the same number starts with no address and an empty inbox.
  dns_sockets.erase(fd);
  inbox.erase(fd);
  ::close(fd);
}

int FakeSystem::send_probe(bool) {
  // Each probe gets its own eventfd; receive_probe answers probe_result whatever descriptor it is
  // given.
  ++probes_sent;
  return ::eventfd(0, EFD_CLOEXEC);
}

System::ProbeResult FakeSystem::receive_probe(int) { return probe_result; }

int FakeSystem::open_signal_fd(const sigset_t&) { return ::eventfd(0, EFD_CLOEXEC); }
int FakeSystem::read_signal(int) { return -1; }

int FakeSystem::open_dns_socket(const char* address) {
  if (dns_socket_error != 0) {
    errno = dns_socket_error;
    return -1;
  }
  int fd = ::eventfd(0, EFD_CLOEXEC);
  if (fd >= 0) dns_sockets[fd] = address;
  return fd;
}

ssize_t FakeSystem::send_bytes(int fd, const void* data, size_t length) {
  auto socket = dns_sockets.find(fd);
  // Non-DNS descriptors go to the real system; a DNS one records the datagram under its address
  // and reports every byte sent.
  if (socket == dns_sockets.end()) return real_.send_bytes(fd, data, length);
  const auto* bytes = static_cast<const unsigned char*>(data);
  datagrams.push_back({socket->second, std::vector<unsigned char>(bytes, bytes + length)});
  return static_cast<ssize_t>(length);
}

ssize_t FakeSystem::receive_bytes(int fd, void* buffer, size_t length) {
  if (dns_sockets.count(fd) == 0) return real_.receive_bytes(fd, buffer, length);
  // operator[] creates an empty queue for a socket that has none. Each call takes one datagram and
  // cuts it to the buffer: 600 bytes into a 512-byte buffer returns 512, and the other 88 are
  // lost.
  std::deque<std::vector<unsigned char>>& waiting = inbox[fd];
  if (waiting.empty()) {
    errno = EAGAIN;
    return -1;
  }
  std::vector<unsigned char> datagram = std::move(waiting.front());
  waiting.pop_front();
  size_t n = std::min(length, datagram.size());
  std::memcpy(buffer, datagram.data(), n);
  return static_cast<ssize_t>(n);
}

int FakeSystem::listen_control(const char* p) { return real_.listen_control(path(p).c_str()); }
int FakeSystem::accept_control(int listen_fd, uid_t* peer) {
  return real_.accept_control(listen_fd, peer);
}
int FakeSystem::connect_control(const char* p) { return real_.connect_control(path(p).c_str()); }
int FakeSystem::wait_readable(int fd, int timeout_ms) {
  return real_.wait_readable(fd, timeout_ms);
}
uid_t FakeSystem::user_id() { return real_.user_id(); }

int64_t FakeSystem::monotonic_us() {
  // Microseconds from the fake clock: tv_sec 2 and tv_usec 500 give 2000500.
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}

// Returns the current value and then adds one, so the first call gives the starting value.
uint32_t FakeSystem::random_number() { return next_random++; }
