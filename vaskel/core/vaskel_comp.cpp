#include "vaskel/core/vaskel_comp.h"

#include <csignal>
#include <cstdlib>
#include <cstring>

#include "vaskel/config/attr_table.h"
#include "vaskel/core/process_state.h"
#include "vaskel/lookup/lookup.h"
#include "vaskel/os/system.h"
#include "vaskel/platform/log_event.h"
#include "vaskel/platform/oxa.h"
#include "vaskel/resolver/named_watch.h"
#include "vaskel/resolver/resolv_timer.h"
#include "vaskel/trace/trace_log.h"

rkClient rk_client;

vaskel_tevo_client_base::~vaskel_tevo_client_base() = default;
vaskel_tevo_client::~vaskel_tevo_client() = default;

namespace {

Log_Event* log_event() {
  if (Log_Event::instance_m == nullptr) Log_Event::instance_m = new Log_Event();
  return Log_Event::instance_m;
}

}  // namespace

vaskel_comp::vaskel_comp() {
  monitor_client = new vaskel_tevo_client();
  reading_config = true;
  configured_once = false;
  ready_bits.reset();
  named_running = false;
  bind_attr_table(this);
  ready_bits.set();
  log_event()->open();
  Kiv_Bus::instance().set_backlog_listener(
      [this](bool backlogged) { bus_backlog_changed(backlogged); });

  if (slot.insert(this) == 0) {
    TraceLog::instance()->printf("Failed to insert component on bus!\n");
    exit_at_start(1, "cannot join the bus at " + Kiv_Bus::instance().path());
  }
  dru_register();
  attr_table = ::attr_table;
  attr_count = kAttrCount;
  if (rk_client.init(this, this) == 0) {
    TraceLog::instance()->printf("%s: unable to init RK client\n", "vaskel_comp");
    exit_at_start(3, "the configuration store refused the daemon's client");
  }
  Oxa::lookup_server(this);

  previous_config = ConfigSnapshot{};
  current_config = ConfigSnapshot{};
  for (char*& s : servers) s = nullptr;
  for (char*& s : search_list) s = nullptr;

  // The re-check timer is armed by SIGUSR1 or SIGHUP, not here: idle, the
  // daemon has nothing to wake up for.
  timer = new resolv_timer(this);
  timer->set(timeval{2, 0}, false);
  resolv_conf_sig_init(timer);
  named_watcher =
      new named_watch(this, kKillNamedCommand, [this](bool running) { named_running = running; });
}

vaskel_comp::~vaskel_comp() {
  TraceLog::instance()->printf("%s: got a msg\n", "~vaskel_comp");
  if (named_running) stop_named();
  free_server_list();
  free_search_list();
  slot.remove();
  log_event()->close();
  lookups.shutdown();

  // The component owns its timer, its monitor client and its snapshots'
  // texts; an unchanged current text is shared with (and owned by) the
  // previous snapshot.
  for (Kiv_Bus::Watch* watch : stop_watches) Kiv_Bus::instance().unwatch(watch);
  Kiv_Bus::instance().set_backlog_listener(nullptr);
  delete named_watcher;
  delete timer;
  delete monitor_client;
  for (int i = 0; i < kAttrCount; ++i) {
    if (current_config.values[i] != previous_config.values[i]) std::free(current_config.values[i]);
    std::free(previous_config.values[i]);
  }
  if (local_domain != nullptr) local_domain = nullptr;
}

int vaskel_comp::get_name(char* buf, int len) {
  if (len < 7) return -1;
  std::memcpy(buf, "vas_kel", 7);
  return 7;
}

int vaskel_comp::get_instance(char*, int) { return 0; }

int vaskel_comp::recv_msg(Kiv_Message* msg) {
  switch (msg->msg_class) {
    case 2:
      dru_recv_msg(msg);
      break;
    case 3:
      event_recv_msg(msg);
      break;
    case 4:
      ready_recv_msg(msg);
      break;
    case 103:
      rk_recv_msg(msg);
      break;
    case 105:
      conf_recv_msg(msg);
      break;
    case 113:
      if (Kiv_Bus::instance().send_backlogged()) {
        ++lookups_not_taken;
        ++not_taken_in_backlog_;
      } else {
        lookup_recv_msg(this, msg);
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

void vaskel_comp::clientReady() { check_ready_for_config(0); }

void vaskel_comp::bus_backlog_changed(bool backlogged) {
  Kiv_Bus& bus = Kiv_Bus::instance();
  if (backlogged) {
    not_taken_in_backlog_ = 0;
    TraceLog::instance()->printf(
        "%s: %zu frames (%zu bytes) wait to be sent; lookup requests are not taken until half "
        "of them are out\n",
        "bus_backlog", bus.outgoing_frames(), bus.outgoing_bytes());
  } else {
    TraceLog::instance()->printf(
        "%s: down to %zu frames waiting; %llu lookup requests were not taken meanwhile\n",
        "bus_backlog", bus.outgoing_frames(),
        static_cast<unsigned long long>(not_taken_in_backlog_));
  }
}

int vaskel_comp::stop_named() {
  named_watcher->stopped();
  return os().run_command(kKillNamedCommand);
}

int vaskel_comp::stop_named_for_monitor() {
  if (named_running) return stop_named();
  // No named runs, so no command and a result of 0; but one the daemon gave
  // up on is still being tried, and must not come back after a checkpoint
  // or a shutdown.
  named_watcher->stopped();
  return 0;
}

void vaskel_comp::watch_stop_signals(int stop_fd) {
  if (stop_fd >= 0) {
    Kiv_Bus::Watch* watch = Kiv_Bus::instance().watch_readable(stop_fd, [this, stop_fd] {
      int signal_number = os().read_signal(stop_fd);
      if (signal_number > 0) stop_cleanly(signal_number);
    });
    if (watch != nullptr) {
      stop_watches.push_back(watch);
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
      stop_watches.push_back(watch);
    }
  }
}

void vaskel_comp::stop_cleanly(int signal_number) {
  if (stop_requested) return;
  TraceLog::instance()->printf("%s: signal %d, stopping\n", "stop_cleanly", signal_number);
  if (named_running) {
    stop_named();
    named_running = false;
  }
  // Lookups still being resolved are dropped unanswered, as the monitor's
  // shutdown would leave them; their requesters time out.
  lookups.shutdown();
  slot.remove();
  // Replies already queued and the leave go out if the bus takes them soon;
  // a bus that does not read must not keep the daemon from ending.
  Kiv_Bus& bus = Kiv_Bus::instance();
  if (!bus.flush(Kiv_Bus::kFinalFlushMs)) {
    TraceLog::instance()->printf("%s: %zu frames left unsent\n", "stop_cleanly",
                                 bus.outgoing_frames());
  }
  stop_requested = true;
  bus.stop_loop(0);
}
