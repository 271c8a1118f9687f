// The operating system as the daemon sees it: every file, command, host-name,
// clock, resolver and syslog effect goes through this one narrow interface.
//
// The daemon uses the process-wide instance returned by os(). Production runs
// RealSystem; tests install a fake that roots every path in a temporary
// directory, records the commands it is asked to run and can make any step
// fail. The paths the daemon passes are always the system's real ones.
#ifndef VASKEL_OS_SYSTEM_H_
#define VASKEL_OS_SYSTEM_H_

#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

class System {
 public:
  virtual ~System() = default;

  // fopen() with its modes; null with errno set on failure.
  virtual FILE* open_file(const char* path, const char* mode) = 0;
  // Creates `path` afresh for writing with permissions `perms` (whatever the
  // file-creation mask): an existing name is removed first, and the new file
  // is created exclusively, so a link planted at the name is never followed
  // and nothing but a new regular file is ever opened. Null with errno set.
  virtual FILE* create_file(const char* path, mode_t perms) = 0;
  // Opens an existing file for reading only when it is a regular file.
  // Symbolic links are followed (some devices keep such files on a RAM disk
  // and link them into /etc), but what they lead to must be a regular file:
  // the open never waits (a FIFO with no writer, a device) and anything else
  // is refused with EINVAL, as is a chain of links that does not end
  // (ELOOP). Null with errno set.
  virtual FILE* open_regular_file(const char* path) = 0;
  // `path` names a symbolic link (lstat), whatever it leads to.
  virtual bool is_symbolic_link(const char* path) = 0;
  // Something, a dangling link included, is at `path` (lstat).
  virtual bool entry_exists(const char* path) = 0;
  // Puts a closed file's data on the storage device (fsync), before it is
  // renamed into place; 0, or -1 with errno set.
  virtual int sync_file(const char* path) = 0;
  // Makes the names in a directory durable after a rename into it.
  virtual int sync_directory(const char* path) = 0;
  virtual int rename(const char* from, const char* to) = 0;
  virtual int link(const char* existing, const char* new_name) = 0;
  virtual int unlink(const char* path) = 0;
  virtual int mkdir(const char* path, mode_t mode) = 0;
  virtual mode_t umask(mode_t mask) = 0;

  // The ids of user `name` (its primary group); false when there is none.
  virtual bool find_user(const char* name, uid_t* uid, gid_t* gid) = 0;
  // Gives the regular file or directory at `path` owner `uid` (kKeepOwner:
  // the one it has), group `gid` and permissions `perms`. A link at the name is refused, never
  // followed, so a name another user may plant cannot hand them what it points at. 0, or -1 with
  // errno set.
  virtual int set_owner(const char* path, uid_t uid, gid_t gid, mode_t perms) = 0;
  // Gives directory `path` and the regular files directly in it owner `uid`
  // and group `gid`, their permissions kept; links and anything else in it
  // are left alone. 0, or -1 with errno set (the first failure; the other
  // entries are still done).
  virtual int hand_over_directory(const char* path, uid_t uid, gid_t gid) = 0;

  // Runs a command line as the shell would and waits for it; the result is
  // that of system() (a wait status). A command still running after
  // kCommandLimitSeconds is killed, reported on stderr and in syslog, and
  // its result is that of a process killed by SIGKILL.
  virtual int run_command(const char* command) = 0;
  // The same, with what the command writes on standard output and standard
  // error (its first 4 KiB) put in `output`.
  virtual int run_command_output(const char* command, std::string* output) = 0;
  virtual int set_host_name(const char* name, size_t length) = 0;

  virtual void get_time(struct timeval* now) = 0;
  // localtime_r(); null when the time cannot be converted.
  virtual struct tm* local_time(const time_t* seconds, struct tm* out) = 0;

  virtual int get_addr_info(const char* node, const struct addrinfo* hints,
                            struct addrinfo** result) = 0;
  virtual void free_addr_info(struct addrinfo* list) = 0;

  // syslog() at priority 5 (notice).
  virtual void log_notice(const char* text) = 0;
  // An error, for the person who started the daemon: one line "vaskel: TEXT"
  // on standard error and syslog() at priority 3 (error). When standard
  // error is the journal's own stream (JOURNAL_STREAM names it, as systemd
  // sets it), both would land in the journal: the line goes there once, on
  // standard error with the journal's priority prefix "<3>".
  virtual void log_error(const char* text) = 0;

  // Tells the service manager that started the daemon how it is doing, in
  // its notify protocol: `state` is one or more lines such as "READY=1" and
  // "STATUS=...". One datagram to the socket $NOTIFY_SOCKET names; nothing
  // when that is unset, and a failed send changes nothing for the daemon.
  virtual void notify_service_manager(const char* state) = 0;

  // The process that runs this daemon alone: an exclusive lock on the
  // regular file at `path`, created 0600 when missing and made 0600 and the
  // caller's again when found otherwise, so that no other user can open it
  // to take or hold the lock. The descriptor, kept open for the life of the
  // process, or -1 with errno set (EWOULDBLOCK: another process holds it).
  virtual int lock_instance(const char* path) = 0;
  // Writes the process's PID and a newline to `path` (mode 0644), through a
  // new sibling renamed into place: a reader never sees half a file and a
  // link at the name is replaced, not followed. 0, or -1 with errno set.
  virtual int write_pid_file(const char* path) = 0;
  // Removes the PID file at `path` when it names this process.
  virtual void remove_pid_file(const char* path) = 0;
  // Gives the calling thread (the process, from the first thread) the name
  // that /proc/PID/comm shows, cut to 15 bytes; 0, or -1 with errno set.
  virtual int name_process(const char* name) = 0;

  // The PID a pid-file holds, or -1 when it holds none. Anyone who can
  // write the file's folder may put anything at its name: the file is
  // opened without following a final link and without waiting (a FIFO is
  // never waited on), and read only when it is a regular file of at most
  // kPidFileMaxBytes holding a decimal number and an optional line end.
  virtual pid_t read_pid_file(const char* path) = 0;

  // Processes the daemon started and watches. Which ways there are to learn
  // that one ended depends on the kernel: a process descriptor (pidfd_open,
  // Linux 5.3), else the end of a child (SIGCHLD) once orphans are adopted
  // (PR_SET_CHILD_SUBREAPER, Linux 3.4), else looking again now and then.
  //
  // Whether the kernel hands out process descriptors; false as well where a
  // filter forbids the call.
  virtual bool has_process_fds() = 0;
  // A descriptor that becomes readable when process `pid` ends; -1 with
  // errno set (ENOSYS before Linux 5.3).
  virtual int open_process_fd(pid_t pid) = 0;
  // Whether `pid` is a live process started by `command` as run_command
  // starts it: its executable is the file the command's program word is
  // found as, and its command line is exactly the command's words. A PID
  // from a file may be stale, reused or planted; a zombie has neither.
  virtual bool runs_command(pid_t pid, const char* command) = 0;
  // Makes this process the parent of the orphans among its descendants
  // (PR_SET_CHILD_SUBREAPER), so that a program that puts itself in the
  // background by forking stays its child; 0, or -1 with errno set.
  virtual int adopt_orphans() = 0;
  // Whether `pid` is a child of this process, ended or not, not yet reaped.
  virtual bool is_child(pid_t pid) = 0;
  // Reaps one child that has ended: its PID; 0 when none has ended, -1 when
  // there are no children.
  virtual pid_t reap_child() = 0;
  virtual void close_fd(int fd) = 0;

  // The name-server probe: a non-blocking UDP socket connected to port 53 of
  // the loopback address (::1 when `ipv6`, else 127.0.0.1) that has sent a
  // query for "localhost"; -1 with errno set.
  virtual int send_probe(bool ipv6) = 0;
  // Reads what came back on a probe socket: kProbeAnswered, kProbeNothing
  // (nothing yet), kProbeRefused (nothing listens) or kProbeFailed (a reply
  // to the query, but not an answer: named runs without its localhost zone,
  // or has not loaded it yet).
  enum ProbeResult { kProbeAnswered, kProbeNothing, kProbeRefused, kProbeFailed };
  virtual ProbeResult receive_probe(int fd) = 0;

  // A non-blocking descriptor that becomes readable when one of `signals`
  // (blocked by the caller) is pending; -1 with errno set.
  virtual int open_signal_fd(const sigset_t& signals) = 0;
  // Takes one pending signal from that descriptor: its number, or -1.
  virtual int read_signal(int fd) = 0;

  // The forwarders' health queries: a non-blocking UDP socket connected to
  // port 53 of `address` (a numeric IPv4 or IPv6 text); -1 with errno set.
  virtual int open_dns_socket(const char* address) = 0;
  // send() and recv() that never wait and never raise SIGPIPE: the bytes
  // moved, or -1 with errno set (EAGAIN: not now). 0 from receive_bytes is
  // the end of a stream.
  virtual ssize_t send_bytes(int fd, const void* data, size_t length) = 0;
  virtual ssize_t receive_bytes(int fd, void* buffer, size_t length) = 0;

  // The control socket: a non-blocking local stream socket listening at
  // `path`, mode 0600 (made under a file-creation mask that lets nobody else
  // in, so there is no moment when others could connect), whatever was at
  // the name before removed; its folder is made mode 0700 when missing.
  // -1 with errno set.
  virtual int listen_control(const char* path) = 0;
  // Takes one waiting connection, non-blocking: its descriptor and, in
  // `peer`, the user id of the process that connected; -1 with errno set
  // (EAGAIN: none waits).
  virtual int accept_control(int listen_fd, uid_t* peer) = 0;
  // The client's side: a blocking connection to the control socket at
  // `path`; -1 with errno set.
  virtual int connect_control(const char* path) = 0;
  // Waits up to `timeout_ms` until `fd` is readable: 1 readable, 0 not in
  // time, -1 with errno set. For the client, never the daemon's loop.
  virtual int wait_readable(int fd, int timeout_ms) = 0;
  // The effective user id of this process.
  virtual uid_t user_id() = 0;

  // A clock that only moves forward, in microseconds: for round-trip times
  // and ages, which a change of the wall clock must not bend.
  virtual int64_t monotonic_us() = 0;
  // A number no one off the path can guess: the ids of the health queries.
  virtual uint32_t random_number() = 0;
};

constexpr int kCommandLimitSeconds = 10;
// As an owner for System::set_owner: the owner stays.
constexpr uid_t kKeepOwner = static_cast<uid_t>(-1);
// A PID and a line end, with room to spare.
constexpr int kPidFileMaxBytes = 32;

// The real thing.
class RealSystem : public System {
 public:
  FILE* open_file(const char* path, const char* mode) override;
  FILE* create_file(const char* path, mode_t perms) override;
  FILE* open_regular_file(const char* path) override;
  bool is_symbolic_link(const char* path) override;
  bool entry_exists(const char* path) override;
  int sync_file(const char* path) override;
  int sync_directory(const char* path) override;
  int rename(const char* from, const char* to) override;
  int link(const char* existing, const char* new_name) override;
  int unlink(const char* path) override;
  int mkdir(const char* path, mode_t mode) override;
  mode_t umask(mode_t mask) override;
  bool find_user(const char* name, uid_t* uid, gid_t* gid) override;
  int set_owner(const char* path, uid_t uid, gid_t gid, mode_t perms) override;
  int hand_over_directory(const char* path, uid_t uid, gid_t gid) override;
  int run_command(const char* command) override;
  int run_command_output(const char* command, std::string* output) override;
  int set_host_name(const char* name, size_t length) override;
  void get_time(struct timeval* now) override;
  struct tm* local_time(const time_t* seconds, struct tm* out) override;
  int get_addr_info(const char* node, const struct addrinfo* hints,
                    struct addrinfo** result) override;
  void free_addr_info(struct addrinfo* list) override;
  void log_notice(const char* text) override;
  void log_error(const char* text) override;
  void notify_service_manager(const char* state) override;
  int lock_instance(const char* path) override;
  int write_pid_file(const char* path) override;
  void remove_pid_file(const char* path) override;
  int name_process(const char* name) override;
  pid_t read_pid_file(const char* path) override;
  bool has_process_fds() override;
  int open_process_fd(pid_t pid) override;
  bool runs_command(pid_t pid, const char* command) override;
  int adopt_orphans() override;
  bool is_child(pid_t pid) override;
  pid_t reap_child() override;
  void close_fd(int fd) override;
  int send_probe(bool ipv6) override;
  ProbeResult receive_probe(int fd) override;
  int open_signal_fd(const sigset_t& signals) override;
  int read_signal(int fd) override;
  int open_dns_socket(const char* address) override;
  ssize_t send_bytes(int fd, const void* data, size_t length) override;
  ssize_t receive_bytes(int fd, void* buffer, size_t length) override;
  int listen_control(const char* path) override;
  int accept_control(int listen_fd, uid_t* peer) override;
  int connect_control(const char* path) override;
  int wait_readable(int fd, int timeout_ms) override;
  uid_t user_id() override;
  int64_t monotonic_us() override;
  uint32_t random_number() override;

 private:
  // Runs `command`, its standard output and error on `output_fd` when that
  // is not -1, waited for at most kCommandLimitSeconds.
  int spawn_and_wait(const char* command, int output_fd);
};

// The query the probe sends: "localhost", type A (AAAA when `ipv6`), class
// IN, with message id `id`. Recursion is not desired: named answers before
// its zones are loaded, and a failed recursive query would leave a SERVFAIL
// in its cache that every client would then get for a second.
std::vector<unsigned char> probe_query(unsigned short id, bool ipv6);
// An answer to that query: a response with the same id, no error and at
// least one answer record.
bool probe_answered(const unsigned char* reply, size_t length, unsigned short id);
// A response to that query, whatever it says.
bool probe_response(const unsigned char* reply, size_t length, unsigned short id);

// A command line the shell would run as one plain program: words separated
// by blanks, none with quoting, expansion or redirection, except one final
// "2> FILE", and a first word that names a program (not an assignment or
// something the shell does itself). Fills `words` (the program and its arguments) and `stderr_file`
// ("" when there is none); false for anything else.
bool split_plain_command(const char* command, std::vector<std::string>* words,
                         std::string* stderr_file);

// Where run_command looks for a program named without a slash: PATH's
// absolute entries, in order. An empty or relative entry is passed over:
// the shell would take it as the working directory, which is no place for
// a daemon that runs as root to take programs from. When PATH is unset
// (as some init systems and supervisors leave it) or has no absolute entry,
// the shell's own default, kDefaultSearchPath. Commands are given this
// PATH as well, so that a shell or program they run looks in the same
// places.
constexpr char kDefaultSearchPath[] =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
std::string search_path(const char* path_variable);
// The file a command's program word names, looked for as run_command does:
// a word with a slash as it is; else the first entry of
// search_path(path_variable) where `executable` (a regular file this
// process may execute) holds. Empty when there is none.
std::string find_program(const std::string& word, const char* path_variable,
                         const std::function<bool(const std::string&)>& executable);

// The address of the service manager's notify socket from the value of
// $NOTIFY_SOCKET: an absolute path, or an abstract name written with a
// leading "@". False for anything else (empty, relative, too long).
bool notify_socket_address(const char* value, struct sockaddr_un* address, socklen_t* length);
// Whether standard error, device `device` and inode `inode`, is the stream
// that $JOURNAL_STREAM ("DEVICE:INODE", both decimal) names.
bool is_journal_stream(const char* journal_stream, dev_t device, ino_t inode);

// The process's system; RealSystem unless a test installed another.
System& os();
// Installs `system` (not owned) as the process's system; null restores the real one.
void set_os(System* system);

// A command RealSystem could not start is said on stderr and passed to this
// note (the process points it at its trace); nothing more until it is set.
using command_note_fn = void (*)(const char* command, const char* why);
void set_command_note(command_note_fn note);

#endif  // VASKEL_OS_SYSTEM_H_
