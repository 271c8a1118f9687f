// The daemon's one bus component and the composition root: it joins the
// bus, receives every message and the store client's clientReady, and
// dispatches them to the objects it owns, each of which owns its own state:
//
//   config_reader     the attribute rows, the configuration being read and
//                     the one in effect, whether a read is in progress
//   dns_settings      what is in effect: servers, search list, families,
//                     static flags, the local domain, named.conf changed
//   dhcp_lease_files  the DHCP clients' files a re-check has taken
//   named_supervisor  whether named runs, its watch, the one stop
//   lookup_service    lookup requests from arrival to reply
//   resolv_timer      the re-check of the DHCP files and its request
//   readiness_gate    the three readiness conditions, events set up
//   forwarder_health  whether each forwarder answers, the forwarders' alarm
//   control_server    the control socket; its requests are answered here
//                     with the status report, gathered from the owners
//
// Everything runs on the event-loop thread: bus messages, clientReady, the
// timers and the ends of lookups arrive one at a time, so nothing is locked
// (only the lookups' resolutions run elsewhere, behind lookup_service). The
// operations are spread over the files of core/ (dispatch, readiness,
// lifecycle) and vaskel_kiv.cpp (activation).
#ifndef VASKEL_CORE_VASKEL_COMP_H_
#define VASKEL_CORE_VASKEL_COMP_H_

#include <cstdint>
#include <string>
#include <vector>

#include "vaskel/config/config_reader.h"
#include "vaskel/config/publisher.h"
#include "vaskel/control/control_server.h"
#include "vaskel/core/readiness.h"
#include "vaskel/core/status_report.h"
#include "vaskel/lookup/lookup_host.h"
#include "vaskel/lookup/lookup_service.h"
#include "vaskel/platform/kiv.h"
#include "vaskel/platform/rk_client.h"
#include "vaskel/platform/tevo_client.h"
#include "vaskel/resolver/dhcp_files.h"
#include "vaskel/resolver/dns_settings.h"
#include "vaskel/resolver/forwarder_health.h"
#include "vaskel/resolver/named_supervisor.h"
#include "vaskel/resolver/resolv_timer.h"

class vaskel_tevo_client_base {
 public:
  virtual ~vaskel_tevo_client_base();
};

class vaskel_tevo_client : public vaskel_tevo_client_base, public tevo_client {
 public:
  ~vaskel_tevo_client() override;
};

class vaskel_comp : public Kiv_Component,
                    public RKCallbacks,
                    private lookup_host,
                    private resolv_timer::host {
 public:
  // Joins the bus, registers, starts the store client. Ends the process
  // with status 1 when the bus refuses the component and 3 when the store
  // client cannot be initialised.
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

  // Reading the configuration from the store, and its replies.
  int rk_read_conf() { return config_.rk_read_conf(); }
  int rk_recv_msg(Kiv_Message* msg);

  // Applies the configuration just read to the switch.
  void activate_config(bool first_config);
  // Applies the DHCP files' lists after SIGUSR1: like activate_config(false),
  // but an unchanged configuration does not end it early, since the lists
  // themselves are what changed.
  void activate_dhcp_recheck();
  // The tagged address is of a family that the current configuration enables.
  bool address_family_enabled(const char* tagged) const;

  // The checkpoint's and the shutdown's stop of named.
  int stop_named_for_monitor() { return named_.stop_for_monitor(); }
  // The loop takes SIGTERM and SIGINT, from `stop_fd` (their signalfd; the
  // signals stay blocked) or, when that is -1, as signal events: each ends
  // the daemon cleanly.
  void watch_stop_signals(int stop_fd);
  // The clean end: named stopped when the daemon runs it, the lookups
  // dropped, the bus left (what waits to be sent gets at most
  // Kiv_Bus::kFinalFlushMs), the loop ended; main then exits with status 0.
  void stop_cleanly(int signal_number);
  // stop_cleanly() ended the loop.
  bool stop_requested() const { return stop_requested_; }

  // Opens the control socket at `path`; false with errno set when it
  // cannot be made (the daemon then runs without it).
  bool open_control(const std::string& path) { return control_.open(path); }
  // One control request: "status", with "json" for the JSON object and
  // "probe" for a round of the forwarders' queries first. Anything else is
  // refused with a line starting "error:".
  void control_request(const std::string& request, control_server::reply_fn answer);
  // The status report, from the owners' state as it is now.
  status_report status() const;

  // The owners, for the process entry and the tests.
  config_reader& config() { return config_; }
  const config_reader& config() const { return config_; }
  const dns_settings& settings() const { return settings_; }
  named_supervisor& named() { return named_; }
  lookup_service& lookups() { return lookups_; }
  resolv_timer& recheck_timer() { return timer_; }
  const readiness_gate& readiness() const { return readiness_; }
  forwarder_health& health() { return health_; }
  control_server& control() { return control_; }
  // Tests that set up what activation would have derived.
  dns_settings& settings_for_tests() { return settings_; }

 private:
  // lookup_host
  bool reading_config() const override { return config_.reading(); }
  bool named_running() const override { return named_.running(); }
  bool ipv4_enabled() const override { return settings_.ipv4_enabled; }
  bool ipv6_enabled() const override { return settings_.ipv6_enabled; }
  bool send_reply(Kiv_Message* reply, const Kiv_Address& to) override;
  void lookup_failed() override { health_.lookup_failed(); }

  // resolv_timer::host
  bool can_recheck() const override;
  int recheck_dhcp_files() override;

  // Tells the service manager what bring-up still waits for.
  void announce_waiting() const;
  void activate(bool first_config, bool dhcp_recheck);
  void apply_host_name();
  // Activation refused attribute `id`'s `value` for `why`: the application
  // log says so, and the status report lists it until the next activation
  // looks at that attribute again.
  void refuse_value(unsigned int id, const char* value, const char* why);
  // Acknowledges the read just ended and lets what waited for it go on.
  void end_read(bool applied);
  // Has the loop take SIGUSR1 and SIGHUP: a re-check of the DHCP files, and
  // a prompt to try a named given up on again.
  void watch_recheck_signals();

  // Declared in the order they are made: each may use those above it.
  rkClient rk_client_;
  publisher publish_{rk_client_, this};
  vaskel_tevo_client monitor_client_;
  Kiv_Slot slot_;
  readiness_gate readiness_;
  config_reader config_{rk_client_, publish_};
  dns_settings settings_;
  dhcp_lease_files dhcp_files_;
  // Made at start: gives back the DHCP files an earlier run took.
  resolv_timer timer_{*this, dhcp_files_};
  named_supervisor named_{publish_};
  lookup_service lookups_{*this};
  forwarder_health health_{publish_};
  std::vector<Kiv_Bus::Watch*> signal_watches_;
  bool stop_requested_ = false;
  const int64_t started_us_;
  control_server control_{[this](const std::string& request, control_server::reply_fn answer) {
    control_request(request, std::move(answer));
  }};
};

#endif  // VASKEL_CORE_VASKEL_COMP_H_
