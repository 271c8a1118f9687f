// The memory baseline of scripts/bench: the least a C++17 daemon on this bus
// can be. It is built and linked like vaskel (same compiler flags, the C++
// runtime and libevent_core as shared libraries) and does only what every
// such daemon does while idle: a libevent loop watching one Unix socket
// (connected to the bus) and one 2-second timer.
//
//   idle_baseline [BUS_PATH]   (default $KIV_BUS, else /run/kiv/bus)
#include <event2/event.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void on_readable(evutil_socket_t fd, short, void* arg) {
  char buf[256];
  ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n == 0) event_base_loopbreak(static_cast<event_base*>(arg));
}

void on_timer(evutil_socket_t, short, void*) {}

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("KIV_BUS");
  std::string path = argc > 1 ? argv[1] : (env != nullptr && *env != '\0' ? env : "/run/kiv/bus");

  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof addr.sun_path) return 1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("idle_baseline: connect");
    return 1;
  }

  event_base* base = event_base_new();
  event* readable = event_new(base, fd, EV_READ | EV_PERSIST, on_readable, base);
  event* timer = event_new(base, -1, EV_PERSIST, on_timer, nullptr);
  timeval period{2, 0};
  event_add(readable, nullptr);
  event_add(timer, &period);
  event_base_dispatch(base);
  event_free(timer);
  event_free(readable);
  event_base_free(base);
  close(fd);
  return 0;
}
