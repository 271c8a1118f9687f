// A System for tests: every path is rooted in a fresh temporary directory, so
// "/etc/resolv.conf" is really <root>/etc/resolv.conf; commands, host names and
// syslog lines are recorded instead of run; any step can be made to fail.
#ifndef VASKEL_TESTS_SUPPORT_FAKE_SYSTEM_H_
#define VASKEL_TESTS_SUPPORT_FAKE_SYSTEM_H_

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "vaskel/os/system.h"

class FakeSystem : public System {
 public:
  // Creates the temporary root with etc/, tmp/ and var/named/ inside it and
  // installs itself as the process's system until destroyed.
  FakeSystem();
  ~FakeSystem() override;

  std::string root() const { return root_; }
  std::string path(const std::string& system_path) const { return root_ + system_path; }

  // Whole-file helpers on rooted paths.
  bool exists(const std::string& system_path) const;
  std::string read(const std::string& system_path) const;
  void write(const std::string& system_path, const std::string& content) const;
  void remove(const std::string& system_path) const;

  // Fault switches: a call on the named path fails with the given errno.
  std::map<std::string, int> fail_open;
  std::map<std::string, int> fail_rename;  // keyed by the source path
  std::map<std::string, int> fail_link;    // keyed by the new name
  // Writing the file created at the path breaks: every write after `budget`
  // bytes fails with `error`, or, with `at_close`, all data arrives but
  // closing fails with `error`.
  struct WriteFault {
    size_t budget = 0;
    int error = 0;
    bool at_close = false;
  };
  std::map<std::string, WriteFault> fail_write;
  // sync_file or sync_directory of the path fails with the given errno.
  std::map<std::string, int> fail_sync;
  // Every sync asked for, in order: "file PATH" and "directory PATH".
  std::vector<std::string> syncs;
  int fail_mkdir = 0;
  int fail_sethostname = 0;
  bool fail_localtime = false;

  // Commands: recorded in order. A command is answered by the first entry of
  // command_results whose key it starts with; "/usr/bin/cmp -s A B ..." with no
  // such entry compares the two rooted files like cmp does; anything else
  // returns 0.
  std::vector<std::string> commands;
  std::map<std::string, int> command_results;
  // What run_command_output gives a command, by the same prefix rule.
  std::map<std::string, std::string> command_outputs;

  std::vector<std::string> host_names;
  std::vector<std::string> notices;
  // What log_error was given, in order.
  std::vector<std::string> errors;
  // What notify_service_manager was given, in order.
  std::vector<std::string> notifications;

  // The users find_user knows: name to (uid, gid).
  std::map<std::string, std::pair<uid_t, gid_t>> users;
  // Ownership changes, in order, recorded instead of made (tests do not run
  // as root): "set_owner PATH UID:GID MODE" (UID "-" for kKeepOwner, mode in octal) and
  // "hand_over_directory PATH UID:GID".
  std::vector<std::string> ownerships;

  // The clock; tests move it.
  struct timeval now = {1764873768, 7000};

  // The resolver: answers get_addr_info, on whichever thread asks; by
  // default every name fails with EAI_NONAME.
  std::function<int(const char*, const struct addrinfo*, struct addrinfo**)> resolver;
  std::atomic<int> resolver_calls{0};

  // Processes. Every PID runs the command it is asked about and is a child
  // of the daemon, but those in ended_pids (gone) and in decoys (another
  // program, or another's named). open_process_fd() hands out an eventfd
  // per live PID (recorded in watched_pids), or fails with
  // process_fd_error, which, set, also makes has_process_fds() false (ENOSYS:
  // a kernel before 5.3). adopt_orphans() fails with adopt_error (EINVAL: a
  // kernel before 3.4). reap_child() takes the PIDs in exited_children in
  // order. The pid-files and the PID-file lock are real files under the
  // root.
  std::vector<pid_t> watched_pids;
  std::vector<pid_t> ended_pids;
  std::vector<pid_t> decoys;
  int process_fd_error = 0;
  int adopt_error = 0;
  bool adopted_orphans = false;
  // What name_process was given, in order.
  std::vector<std::string> process_names;
  std::vector<pid_t> exited_children;
  // The probe: every send is counted and answered with probe_result.
  int probes_sent = 0;
  ProbeResult probe_result = kProbeAnswered;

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
  void get_time(struct timeval* out) override;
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
  pid_t read_pid_file(const char* path) override;
  bool has_process_fds() override;
  int open_process_fd(pid_t pid) override;
  bool runs_command(pid_t pid, const char* command) override;
  int name_process(const char* name) override;
  int adopt_orphans() override;
  bool is_child(pid_t pid) override;
  pid_t reap_child() override;
  void close_fd(int fd) override;
  int send_probe(bool ipv6) override;
  ProbeResult receive_probe(int fd) override;
  // Stop signals: a descriptor that is never readable; nothing to read.
  int open_signal_fd(const sigset_t& signals) override;
  int read_signal(int fd) override;

  // Health queries: each DNS socket is an eventfd, its address kept in
  // dns_sockets until closed (open fails with dns_socket_error when set);
  // what is sent on one is recorded in datagrams, what a test puts in its
  // inbox is received, then EAGAIN.
  struct Datagram {
    std::string address;
    std::vector<unsigned char> bytes;
  };
  std::map<int, std::string> dns_sockets;
  int dns_socket_error = 0;
  std::vector<Datagram> datagrams;
  std::map<int, std::deque<std::vector<unsigned char>>> inbox;
  int open_dns_socket(const char* address) override;
  ssize_t send_bytes(int fd, const void* data, size_t length) override;
  ssize_t receive_bytes(int fd, void* buffer, size_t length) override;
  // The control socket is a real one at the rooted path.
  int listen_control(const char* path) override;
  int accept_control(int listen_fd, uid_t* peer) override;
  int connect_control(const char* path) override;
  int wait_readable(int fd, int timeout_ms) override;
  uid_t user_id() override;
  // The monotonic clock reads `now`; random numbers count up from here.
  int64_t monotonic_us() override;
  uint32_t next_random = 0x1234;
  uint32_t random_number() override;

 private:
  std::string root_;
  RealSystem real_;
};

// Builds a getaddrinfo result list the way the C library does, to be released
// with FakeSystem::free_addr_info.
struct addrinfo* fake_addrinfo_list(const std::vector<std::string>& numeric_addresses,
                                    int socktype = 2, int protocol = 17);

#endif  // VASKEL_TESTS_SUPPORT_FAKE_SYSTEM_H_
