// The daemon's control socket: a local stream socket on which root asks the
// daemon about itself (what the status report says). One request per
// connection, one line of at most kMaxRequestBytes; the reply is written and
// the connection closed.
//
// Design considerations:
// - Everything runs on the loop and nothing waits: the sockets are
//   non-blocking, a request is read as it arrives and a reply written as
//   the peer takes it. A client cannot hold the daemon: each connection has
//   kRequestMs to send its line, kAnswerMs for its answer to be ready and
//   kReplyMs to take it, and at most kMaxConnections are open at once (one
//   beyond is closed at once).
// - Only the socket's mode (0600, in a folder of mode 0700) keeps other
//   users out; a peer that is neither root nor the daemon's user is refused
//   besides, should the mode have been changed by hand.
// - What a request means is the daemon's: the server hands each line to its
//   handler, which answers now or later (a status that waits for a round of
//   the forwarders' queries). An answer for a connection gone meanwhile is
//   dropped.
//
// Thread-safety: loop thread only. The loop's deliveries are public so that
// tests can play them.
#ifndef VASKEL_CONTROL_CONTROL_SERVER_H_
#define VASKEL_CONTROL_CONTROL_SERVER_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "vaskel/platform/call_timer.h"
#include "vaskel/platform/kiv.h"

class control_server {
 public:
  static constexpr size_t kMaxConnections = 8;
  static constexpr size_t kMaxRequestBytes = 128;
  static constexpr int kRequestMs = 5000;
  static constexpr int kAnswerMs = 10000;
  static constexpr int kReplyMs = 5000;

  using reply_fn = std::function<void(const std::string& reply)>;
  // Takes one request line (without its line end) and answers it through
  // `answer`, once, now or later.
  using handler = std::function<void(const std::string& request, reply_fn answer)>;

  explicit control_server(handler handle);
  ~control_server();
  control_server(const control_server&) = delete;
  control_server& operator=(const control_server&) = delete;

  // Listens at `path`; false with errno set when the socket cannot be made.
  bool open(const std::string& path);
  // Closes every connection and the socket, and removes it.
  void close();
  bool listening() const { return listen_fd_ >= 0; }
  size_t connections() const { return connections_.size(); }

  // What the loop delivers.
  void accept_ready();
  void readable(uint64_t id);
  void writable(uint64_t id);
  // Closes the connections whose time is up; the timer's work.
  void sweep();

 private:
  struct connection;
  void answer(uint64_t id, const std::string& reply);
  void drop(uint64_t id);
  // Gives connection `c` `ms` from now, and arms the timer for the first
  // deadline of all.
  void set_deadline(connection& c, int ms);
  void arm_sweep();

  handler handle_;
  std::string path_;
  int listen_fd_ = -1;
  Kiv_Bus::Watch* listen_watch_ = nullptr;
  std::map<uint64_t, std::unique_ptr<connection>> connections_;
  uint64_t next_id_ = 1;
  // Connections closed at once for being over kMaxConnections, since that
  // last began; traced when it begins and when it ends.
  bool over_limit_ = false;
  unsigned long turned_away_ = 0;
  // Armed only while a connection is open.
  call_timer sweep_timer_;
};

#endif  // VASKEL_CONTROL_CONTROL_SERVER_H_
