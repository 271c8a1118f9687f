// status_bench: the round trip of the daemon's status report, from this
// process's connect to the control socket until the daemon has closed the
// connection after the whole JSON report. Prints, per round of COUNT
// requests one after another, "sample status_p50_us V" and "sample
// status_p99_us V" (see bench/report.py). Any failure ends it with one line
// on stderr and status 1.
//
//   status_bench [--socket PATH] [--rounds R] [--count N]
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/stats.h"

namespace {

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "status_bench: %s\n", message.c_str());
  std::exit(1);
}

// One request: the reply's length.
size_t ask(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail(std::string("socket: ") + std::strerror(errno));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    fail(path + ": " + std::strerror(errno));
  static const char kRequest[] = "status json\n";
  if (::send(fd, kRequest, sizeof(kRequest) - 1, MSG_NOSIGNAL) != sizeof(kRequest) - 1)
    fail(std::string("send: ") + std::strerror(errno));
  std::string reply;
  char buffer[8192];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof(buffer), 0)) != 0;) {
    if (n < 0) fail(std::string("recv: ") + std::strerror(errno));
    reply.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (reply.compare(0, 12, "{\"version\":\"") != 0) fail("not a report: " + reply);
  return reply.size();
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = "/run/vaskel/control";
  int rounds = 5;
  int count = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--socket") {
      path = argv[i + 1];
    } else if (option == "--rounds") {
      rounds = std::atoi(argv[i + 1]);
    } else if (option == "--count") {
      count = std::atoi(argv[i + 1]);
    } else {
      fail("unknown option " + option);
    }
  }
  ask(path);  // the first one pays for what is not yet in the caches
  for (int round = 0; round < rounds; ++round) {
    std::vector<double> us;
    for (int i = 0; i < count; ++i) {
      auto start = std::chrono::steady_clock::now();
      ask(path);
      auto end = std::chrono::steady_clock::now();
      us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    std::printf("sample status_p50_us %.6g\n", quantile(us, 0.5));
    std::printf("sample status_p99_us %.6g\n", quantile(us, 0.99));
  }
  return 0;
}
