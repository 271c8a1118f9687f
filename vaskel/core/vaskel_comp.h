// The daemon's one bus component. It owns the configuration being read and
// the one last activated, the DNS servers and search domains in effect, the
// lookup requests until they are answered, and the readiness gate.
//
// Everything runs on the event-loop thread: bus messages, the store client's
// clientReady, the re-check timer and the ends of lookups arrive one at a
// time, so no field is locked (only the lookups' resolutions run elsewhere,
// behind lookup_service). The operations are spread over the subsystem
// folders: dispatch and readiness in core/, the store binding in config/,
// activation in vaskel_kiv.cpp, the files in resolver/, lookups in lookup/.
#ifndef VASKEL_CORE_VASKEL_COMP_H_
#define VASKEL_CORE_VASKEL_COMP_H_

#include <bitset>
#include <vector>

#include "vaskel/config/config_snapshot.h"
#include "vaskel/lookup/lookup_service.h"
#include "vaskel/platform/kiv.h"
#include "vaskel/platform/rk_client.h"
#include "vaskel/platform/tevo_client.h"

class named_watch;
class resolv_timer;
struct AttrEntry;

class vaskel_tevo_client_base {
 public:
  virtual ~vaskel_tevo_client_base();
};

class vaskel_tevo_client : public vaskel_tevo_client_base, public tevo_client {
 public:
  ~vaskel_tevo_client() override;
};

// Stops named, whether it runs or not. killall's own complaint when no named
// runs ("no process found") is no news, and would be a line on the daemon's
// stderr at every activation, so its stderr is dropped; the exit status is
// kept.
constexpr char kKillNamedCommand[] = "/usr/bin/killall -9 named 2> /dev/null";

constexpr int kMaxServers = 3;
constexpr int kMaxSearchDomains = 5;

class vaskel_comp : public Kiv_Component, public RKCallbacks {
 public:
  // Joins the bus, registers, starts the store client and the re-check
  // timer. Ends the process with status 1 when the bus refuses the
  // component and 3 when the store client cannot be initialised.
  vaskel_comp();
  ~vaskel_comp() override;

  // Kiv_Component
  int get_name(char* buf, int len) override;
  int get_instance(char* buf, int len) override;
  int recv_msg(Kiv_Message* msg) override;
  bool configurable() override;
  bool checkpoint_on_reset() override;
  bool notify_on_shutdown() override;

  // RKCallbacks: readiness condition 0.
  void clientReady() override;

  // Readiness gate and the monitor's lifecycle requests.
  void check_ready_for_config(unsigned int bit);
  int ready_recv_msg(Kiv_Message* msg);
  int dru_register();
  int dru_recv_msg(Kiv_Message* msg);
  int conf_recv_msg(Kiv_Message* msg);
  int event_recv_msg(Kiv_Message* msg);

  // Reading the configuration from the store.
  int rk_read_conf();
  int rk_recv_msg(Kiv_Message* msg);
  void rk_resp_callback(unsigned int id, int status, char* text, int number, char* value);

  // Value callbacks, one per attribute.
  void rk_ipv4_enable(unsigned int id, int status, char* text, int number, char* value);
  void rk_ipv6_enable(unsigned int id, int status, char* text, int number, char* value);
  void rk_dns_enable(unsigned int id, int status, char* text, int number, char* value);
  void rk_hostname(unsigned int id, int status, char* text, int number, char* value);
  void rk_server_discovery(unsigned int id, int status, char* text, int number, char* value);
  void rk_server_count(unsigned int id, int status, char* text, int number, char* value);
  void rk_server_address1(unsigned int id, int status, char* text, int number, char* value);
  void rk_server_address2(unsigned int id, int status, char* text, int number, char* value);
  void rk_server_address3(unsigned int id, int status, char* text, int number, char* value);
  void rk_search_list_discovery(unsigned int id, int status, char* text, int number, char* value);
  void rk_search_list_count(unsigned int id, int status, char* text, int number, char* value);
  void rk_search_list1(unsigned int id, int status, char* text, int number, char* value);
  void rk_search_list2(unsigned int id, int status, char* text, int number, char* value);
  void rk_search_list3(unsigned int id, int status, char* text, int number, char* value);
  void rk_search_list4(unsigned int id, int status, char* text, int number, char* value);
  void rk_search_list5(unsigned int id, int status, char* text, int number, char* value);

  void free_server_list();
  void free_search_list();

  // Applies current_config to the switch.
  void activate_config(bool first_config);
  // Applies the DHCP files' lists after SIGUSR1: like activate_config(false),
  // but an unchanged configuration does not end it early, since the lists
  // themselves are what changed.
  void activate_dhcp_recheck();
  // The tagged address is of a family that the current configuration enables.
  bool address_family_enabled(const char* tagged) const;

  // Stops named the daemon runs (no restart follows); the wait status of
  // the command that stopped it.
  int stop_named();
  // The checkpoint's and the shutdown's stop: stops named when it runs (the
  // command's wait status, else 0) and ends any further tries to start it.
  int stop_named_for_monitor();
  // The loop takes SIGTERM and SIGINT, from `stop_fd` (their signalfd; the
  // signals stay blocked) or, when that is -1, as signal events: each ends
  // the daemon cleanly.
  void watch_stop_signals(int stop_fd);
  // The clean end: named stopped when the daemon runs it, the lookups
  // dropped, the bus left (what waits to be sent gets at most
  // Kiv_Bus::kFinalFlushMs), the loop ended; main then exits with status 0.
  void stop_cleanly(int signal_number);

  // While the bus's outgoing queue is backlogged, new lookup requests are
  // read and not taken: no resolution, no reply (a reply would only lengthen
  // the queue that keeps the daemon's answers from leaving). Monitor, store
  // and event messages are taken as always. Counted here, traced once at
  // each end of a backlog.
  uint64_t lookups_not_taken = 0;

  resolv_timer* timer = nullptr;
  named_watch* named_watcher = nullptr;
  // stop_cleanly() ended the loop.
  bool stop_requested = false;
  std::vector<Kiv_Bus::Watch*> stop_watches;
  Kiv_Slot slot;
  vaskel_tevo_client* monitor_client = nullptr;
  bool named_running = false;
  bool reading_config = true;
  bool configured_once = false;
  AttrEntry* attr_table = nullptr;
  int attr_count = 0;
  ConfigSnapshot previous_config;
  ConfigSnapshot current_config;
  // Lookup requests from their arrival to their reply, held during a read.
  lookup_service lookups{this};
  std::bitset<3> ready_bits;
  char* servers[kMaxServers] = {};
  char* search_list[kMaxSearchDomains] = {};

 private:
  void activate(bool first_config, bool dhcp_recheck);
  void apply_host_name();
  // Stores a copy of `value` in slot `id` of current_config.
  void store_value(const char* tag, unsigned int id, const char* value);
  // Ends a read in which a value failed: the configuration in effect stays.
  void keep_configuration_in_effect(int failed_id, int status, int failures);

  // The first attribute whose read failed during this read (-1: none), its
  // store status, and how many failed.
  int failed_attr = -1;
  int failed_status = 0;
  int failed_count = 0;

  // Traces the start and the end of a backlog of the bus's outgoing queue.
  void bus_backlog_changed(bool backlogged);

  // Lookup requests not taken in the current (or last) backlog.
  uint64_t not_taken_in_backlog_ = 0;
};

// The process's store client, constructed before main.
extern rkClient rk_client;

#endif  // VASKEL_CORE_VASKEL_COMP_H_
