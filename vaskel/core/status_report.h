// The status report: what the daemon knows of itself, gathered from the
// owners of its state (the component fills it) and rendered for people or
// as one JSON object. The renderers are pure, so tests call them with any
// report.
#ifndef VASKEL_CORE_STATUS_REPORT_H_
#define VASKEL_CORE_STATUS_REPORT_H_

#include <cstdint>
#include <string>
#include <vector>

struct status_report {
  struct server {
    std::string address;
    std::string source;  // static, dhcp, dhcpv6
    std::string state;   // up, down, unknown
    double rtt_ms = -1;  // < 0: never answered
    int64_t last_answer_s_ago = -1;
    unsigned failures = 0;
    std::string last_rcode;  // empty: no answer yet
  };
  struct search {
    std::string domain;
    std::string source;
  };
  struct refusal {
    std::string key;
    std::string value;
    std::string why;
  };

  std::string version;
  int64_t uptime_s = 0;
  bool configured = false;
  bool dns_client_enabled = false;
  std::string hostname;
  std::string local_domain;
  std::vector<server> servers;
  std::vector<search> search_list;
  struct {
    bool running = false;
    bool serving = false;
    int64_t pid = -1;
    int restarts_last_60s = 0;
    std::string last_problem;
  } named;
  struct {
    uint64_t answered = 0;
    uint64_t failed = 0;
    uint64_t refused_at_bound = 0;
    uint64_t cut = 0;
    uint64_t malformed = 0;
    uint64_t in_flight = 0;
    uint64_t held = 0;
  } lookups;
  uint64_t activations = 0;
  uint64_t rechecks = 0;
  struct {
    bool raised = false;
    int64_t since_s = 0;
  } alarm;
  int health_interval_s = 0;
  std::vector<refusal> refused;
};

// What a control request asks for: "status", then "json" and "probe" in any
// order, each at most once, words separated by blanks.
struct status_request {
  bool json = false;
  bool probe = false;
};
bool parse_status_request(const std::string& line, status_request* out);

// One JSON object on one line, ending in a line end. Absent values (a round
// trip never measured, no PID) are null.
std::string status_json(const status_report& report);
// A short report for people, a few lines.
std::string status_text(const status_report& report);

#endif  // VASKEL_CORE_STATUS_REPORT_H_
