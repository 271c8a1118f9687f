/*
 * Implements the bus component. Construction joins the bus and starts the store client, recv_msg()
 * routes each message class to its handler, and store replies carry a read through activation to
 * the acknowledgement in end_read(). Signals arrive as loop watches: SIGUSR1 and SIGHUP ask for a
 * DHCP re-check, and SIGTERM and SIGINT end the daemon through stop_cleanly(). Control requests
 * are answered from status(), which copies the owned objects' state into a status_report at the
 * moment it is called.
 */
#include "vaskel/core/vaskel_comp.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include "vaskel/config/config_snapshot.h"
#include "vaskel/core/process_state.h"
#include "vaskel/lookup/lookup.h"
#include "vaskel/os/system.h"
#include "vaskel/platform/log_event.h"
#include "vaskel/platform/oxa.h"
#include "vaskel/resolver/health_query.h"
#include "vaskel/trace/trace_log.h"

vaskel_tevo_client_base::~vaskel_tevo_client_base() = default;
vaskel_tevo_client::~vaskel_tevo_client() = default;

#ifndef VASKEL_VERSION
// Used when the build supplies no version; status reports then show it as the version.
#define VASKEL_VERSION "0.0.0"
#endif

namespace {

// kStatic and any value the switch does not list both end up as "static".
const char* source_text(list_source source) {
  switch (source) {
    case list_source::kDhcp:
      return "dhcp";
    case list_source::kDhcpv6:
      return "dhcpv6";
    case list_source::kStatic:
      break;
  }
  return "static";
}

// Makes the shared Log_Event on first use and keeps it; every later call returns the same object.
Log_Event* log_event() {
  if (Log_Event::instance_m == nullptr) Log_Event::instance_m = new Log_Event();
  return Log_Event::instance_m;
}

}  // namespace

// started_us_ is taken while the members are initialised, so uptime counts from construction. The
// steps then run in order: a bus that refuses the slot ends the process with status 1 before
// registration is tried, and a store client that fails to initialise ends it with 3.
vaskel_comp::vaskel_comp() : started_us_(os().monotonic_us()) {
  log_event()->open();
  // Each named restart is reported to health_, and each change of the bus's send backlog is
  // reported to lookups_.
  named_.on_restarted([this] { health_.named_restarted(); });
  Kiv_Bus::instance().set_backlog_listener(
      [this](bool backlogged) { lookups_.backlog_changed(backlogged); });
  // The host name replaced in a read takes the local domain cut from the
  // one before with it.
  config_.on_host_name_replaced([this] { settings_.local_domain.clear(); });

  os().notify_service_manager(("STATUS=joining the bus at " + Kiv_Bus::instance().path()).c_str());
  if (slot_.insert(this) == 0) {
    TraceLog::instance()->printf("Failed to insert component on bus!\n");
    exit_at_start(1, "cannot join the bus at " + Kiv_Bus::instance().path());
  }
  dru_register();
  if (rk_client_.init(this, this) == 0) {
    TraceLog::instance()->printf("%s: unable to init RK client\n", "vaskel_comp");
    exit_at_start(3, "the configuration store refused the daemon's client");
  }
  Oxa::lookup_server(this);
  // The re-check timer is armed by SIGUSR1 or SIGHUP, not here: idle, the
  // daemon has nothing to wake up for.
  watch_recheck_signals();
  announce_waiting();
}

// Stops named if it runs, leaves the bus and shuts down lookups. The signal watches and the
// backlog listener are removed last, so the bus keeps no callback into this object.
vaskel_comp::~vaskel_comp() {
  TraceLog::instance()->printf("%s: got a msg\n", "~vaskel_comp");
  if (named_.running()) named_.stop();
  slot_.remove();
  log_event()->close();
  lookups_.shutdown();
  for (Kiv_Bus::Watch* watch : signal_watches_) Kiv_Bus::instance().unwatch(watch);
  Kiv_Bus::instance().set_backlog_listener(nullptr);
}

// The name is copied without a terminating NUL and its length is returned. A buffer shorter than
// seven bytes gets -1 and is left untouched.
int vaskel_comp::get_name(char* buf, int len) {
  if (len < 7) return -1;
  std::memcpy(buf, "vas_kel", 7);
  return 7;
}

int vaskel_comp::get_instance(char*, int) { return 0; }

// Each message is dispatched by class and 0 is returned whatever the handler did; classes not
// listed are ignored. While the bus's sending is backlogged, a lookup is not processed but only
// counted through not_taken().
int vaskel_comp::recv_msg(Kiv_Message* msg) {
  switch (msg->msg_class) {
    case kiv_class::kNameService:
      dru_recv_msg(msg);
      break;
    case kiv_class::kEvent:
      event_recv_msg(msg);
      break;
    case kiv_class::kReadiness:
      ready_recv_msg(msg);
      break;
    case kiv_class::kStoreReply:
      rk_recv_msg(msg);
      break;
    case kiv_class::kConfigRead:
      conf_recv_msg(msg);
      break;
    case kiv_class::kLookup:
      if (Kiv_Bus::instance().send_backlogged()) {
        lookups_.not_taken();
      } else {
        lookup_recv_msg(*this, lookups_, msg);
      }
      break;
    default:
      break;
  }
  return 0;
}

bool vaskel_comp::configurable() { return true; }
bool vaskel_comp::checkpoint_on_reset() { return true; }
bool vaskel_comp::notify_on_shutdown() { return true; }

// The store client's readiness is condition 0 of the gate.
void vaskel_comp::clientReady() { check_ready_for_config(0); }

// A nonzero result from send_msg() counts as sent.
bool vaskel_comp::send_reply(Kiv_Message* reply, const Kiv_Address& to) {
  return send_msg(reply, to, false) != 0;
}

// A complete read is activated before it is acknowledged. A read not applied puts back the local
// domain last applied, undoing a clear made during the read, such as the one the constructor's
// host-name listener makes.
int vaskel_comp::rk_recv_msg(Kiv_Message* msg) {
  switch (config_.rk_recv_msg(msg)) {
    case config_reader::outcome::kReading:
      break;
    case config_reader::outcome::kComplete:
      activate_config(config_.first_read());
      end_read(true);
      break;
    case config_reader::outcome::kNotApplied:
      // Until the next read, the local domain is the one last applied.
      settings_.local_domain = settings_.applied_local_domain;
      end_read(false);
      break;
  }
  return 0;
}

// The monitor gets result 0 for an applied read and 1 otherwise. The reader, the re-check timer
// and the held lookups are then told in that order, with the lookups released only after the
// reader has ended the read.
void vaskel_comp::end_read(bool applied) {
  if (applied) {
    monitor_client_.conf_read_ack(0);
    TraceLog::instance()->printf("sent conf_read_ack\n");
  } else {
    constexpr int kReadNotApplied = 1;
    monitor_client_.conf_read_ack(kReadNotApplied);
    TraceLog::instance()->printf("sent conf_read_ack, result=%d\n", kReadNotApplied);
  }
  config_.end_read(applied);
  timer_.configuration_read();
  lookups_.release_held();
}

// No re-check happens before a first configuration or during a read. None happens either when both
// the servers and the search list are static, since then neither list is taken from DHCP.
bool vaskel_comp::can_recheck() const {
  if (!config_.configured_once() || config_.reading()) return false;
  return !(settings_.servers_static && settings_.search_list_static);
}

// Activates only when the files gave a lease (kDhcpLeaseRead); the result is returned to the timer
// unchanged in every case.
int vaskel_comp::recheck_dhcp_files() {
  int found = dhcp_files_.read_resolv_conf(config_.current(), settings_);
  if (found == kDhcpLeaseRead) activate_dhcp_recheck();
  return found;
}

// Handled on the loop, never in signal context; main keeps both signals
// blocked from its first instruction until the watches are in place, so one
// that arrives during start-up waits and is acted on.
void vaskel_comp::watch_recheck_signals() {
  // Both signals do the same thing: ask the timer for a re-check and prompt named_ to try again. A
  // watch that cannot be made is logged with errno and skipped, and the other signal is still
  // watched.
  for (int signal_number : {SIGUSR1, SIGHUP}) {
    Kiv_Bus::Watch* watch = Kiv_Bus::instance().watch_signal(signal_number, [this] {
      timer_.recheck_requested();
      named_.try_again();
    });
    if (watch == nullptr) {
      TraceLog::instance()->printf("%s: unable to set sigaction, errno %d\n",
                                   "resolv_conf_sig_init", errno);
    } else {
      signal_watches_.push_back(watch);
    }
  }
}

// The signalfd is preferred, and once its watch is made the function returns. With stop_fd at -1,
// or a watch the bus refused, SIGTERM and SIGINT are watched as signal events instead. A read that
// yields no positive signal number is ignored.
void vaskel_comp::watch_stop_signals(int stop_fd) {
  if (stop_fd >= 0) {
    Kiv_Bus::Watch* watch = Kiv_Bus::instance().watch_readable(stop_fd, [this, stop_fd] {
      int signal_number = os().read_signal(stop_fd);
      if (signal_number > 0) stop_cleanly(signal_number);
    });
    if (watch != nullptr) {
      signal_watches_.push_back(watch);
      return;
    }
  }
  for (int signal_number : {SIGTERM, SIGINT}) {
    Kiv_Bus::Watch* watch = Kiv_Bus::instance().watch_signal(
        signal_number, [this, signal_number] { stop_cleanly(signal_number); });
    if (watch == nullptr) {
      TraceLog::instance()->printf("%s: unable to watch signal %d\n", "watch_stop_signals",
                                   signal_number);
    } else {
      signal_watches_.push_back(watch);
    }
  }
}

// Once stop_requested_ is set, a later stop signal does nothing. The steps run in a fixed order:
// tell the service manager, close the control socket, stop named, drop lookups, leave the bus,
// flush for at most kFinalFlushMs, then end the loop. A flush that times out is logged with the
// frames left, and the stop goes on.
void vaskel_comp::stop_cleanly(int signal_number) {
  if (stop_requested_) return;
  TraceLog::instance()->printf("%s: signal %d, stopping\n", "stop_cleanly", signal_number);
  os().notify_service_manager("STOPPING=1\nSTATUS=stopping");
  control_.close();
  if (named_.running()) named_.stop();
  // Lookups still being resolved are dropped unanswered, as the monitor's
  // shutdown would leave them; their requesters time out.
  lookups_.shutdown();
  slot_.remove();
  // Replies already queued and the leave go out if the bus takes them soon;
  // a bus that does not read must not keep the daemon from ending.
  Kiv_Bus& bus = Kiv_Bus::instance();
  if (!bus.flush(Kiv_Bus::kFinalFlushMs)) {
    TraceLog::instance()->printf("%s: %zu frames left unsent\n", "stop_cleanly",
                                 bus.outgoing_frames());
  }
  stop_requested_ = true;
  bus.stop_loop(0);
}

void vaskel_comp::control_request(const std::string& request, control_server::reply_fn answer) {
  status_request asked;
  if (!parse_status_request(request, &asked)) {
    answer("error: unknown request (status [json] [probe])\n");
    return;
  }
  // The lambda copies the parsed request and the reply function, so it can run later, after the
  // probe round; the report is gathered at that point and so reflects the round.
  auto report = [this, asked, answer] {
    status_report now = status();
    answer(asked.json ? status_json(now) : status_text(now));
  };
  // With probe, the answer waits for health_.probe() to call report; otherwise it is given at
  // once.
  if (asked.probe) {
    health_.probe(report);
  } else {
    report();
  }
}

// Times are monotonic microseconds, divided down by integer division: 3,500,000 µs of uptime is 3
// s. Each configured server starts as "unknown" and takes the health data of a forwarder with the
// same address; the inner loop does not stop at a match, so with duplicate addresses the last
// entry wins.
status_report vaskel_comp::status() const {
  int64_t now = os().monotonic_us();
  status_report r;
  r.version = VASKEL_VERSION;
  r.uptime_s = (now - started_us_) / 1000000;
  r.configured = config_.configured_once();
  // The attribute is consulted only after a first configuration; before that the DNS client is
  // reported as disabled.
  r.dns_client_enabled = r.configured && is_true(config_.current().values[kAttrDnsClientEnable]);
  r.hostname = settings_.host_name;
  r.local_domain = settings_.local_domain;
  const std::vector<forwarder_health::forwarder>& known = health_.forwarders();
  for (size_t i = 0; i < settings_.servers.size(); ++i) {
    status_report::server s;
    s.address = settings_.servers[i];
    s.source = source_text(settings_.server_source(i));
    s.state = "unknown";
    for (const forwarder_health::forwarder& f : known) {
      if (f.address != s.address) continue;
      s.state = state_text(f.health);
      // Negative health values mean not measured and leave the report's -1 or empty defaults; an
      // rtt_us of 1500 becomes 1.5 ms.
      if (f.rtt_us >= 0) s.rtt_ms = static_cast<double>(f.rtt_us) / 1000.0;
      if (f.last_answer_us >= 0) s.last_answer_s_ago = (now - f.last_answer_us) / 1000000;
      s.failures = f.failures;
      if (f.last_rcode >= 0) s.last_rcode = rcode_name(f.last_rcode);
    }
    r.servers.push_back(s);
  }
  for (size_t i = 0; i < settings_.search_list.size(); ++i) {
    r.search_list.push_back({settings_.search_list[i], source_text(settings_.search_source(i))});
  }
  const named_watch& watch = named_.watch();
  r.named.running = named_.running();
  r.named.serving = watch.serving();
  r.named.pid = watch.watched_pid();
  r.named.restarts_last_60s = watch.recent_restarts();
  r.named.last_problem = watch.last_problem();
  lookup_service::counts counts = lookups_.totals();
  r.lookups.answered = counts.answered;
  r.lookups.failed = counts.failed;
  r.lookups.refused_at_bound = counts.refused_at_bound;
  r.lookups.cut = counts.cut;
  r.lookups.malformed = counts.malformed;
  r.lookups.in_flight = lookups_.outstanding();
  r.lookups.held = lookups_.held();
  r.activations = settings_.activations;
  r.rechecks = timer_.rechecks();
  r.alarm.raised = health_.alarm_raised();
  // since_s is filled only while the alarm is raised.
  if (r.alarm.raised) r.alarm.since_s = (now - health_.alarm_since_us()) / 1000000;
  r.health_interval_s = health_.interval();
  for (const refused_value& v : settings_.refused) r.refused.push_back({v.key, v.value, v.why});
  return r;
}
