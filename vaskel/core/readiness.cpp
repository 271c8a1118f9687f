// The readiness gate and the monitor's lifecycle requests.
#include "vaskel/core/readiness.h"

#include <cstdlib>
#include <cstring>

#include "vaskel/core/process_state.h"
#include "vaskel/core/vaskel_comp.h"
#include "vaskel/os/system.h"
#include "vaskel/platform/dru.h"
#include "vaskel/platform/oxa.h"
#include "vaskel/trace/trace_log.h"

// A bit already cleared returns false, so only the call that clears the last bit returns true. For
// example, with bits 0 and 2 waiting, clear(0) gives false and clear(2) gives true.
bool readiness_gate::clear(unsigned int bit) {
  if (!waiting_.test(bit)) return false;
  waiting_.reset(bit);
  return waiting_.none();
}

// The names are indexed by bit and joined in bit order: with 0 and 2 waiting the text is "the
// store, the monitor".
std::string readiness_gate::waiting_for() const {
  static const char* const kNames[] = {"the store", "the events", "the monitor"};
  std::string text;
  for (unsigned int bit = 0; bit < waiting_.size(); ++bit) {
    if (!waiting_.test(bit)) continue;
    if (!text.empty()) text += ", ";
    text += kNames[bit];
  }
  return text;
}

void vaskel_comp::announce_waiting() const {
  if (readiness_.open()) return;
  os().notify_service_manager(("STATUS=waiting for " + readiness_.waiting_for()).c_str());
}

// Bring-up ends here: the daemon is on the bus, set up and asking for its
// configuration. That is when the service manager may count it as started,
// and the one line a healthy start leaves in the system log.
void vaskel_comp::check_ready_for_config(unsigned int bit) {
  // A repeated delivery for a bit already cleared stops here, so ready_for_conf and READY=1 go out
  // only once.
  if (!readiness_.waiting().test(bit)) return;
  bool opened = readiness_.clear(bit);
  TraceLog::instance()->printf("%s: clear bit %d\n", "check_ready_for_config", bit);
  if (opened) {
    monitor_client_.ready_for_conf();
    os().notify_service_manager("READY=1\nSTATUS=ready, waiting for the configuration");
    os().log_notice(
        ("ready on the bus at " + Kiv_Bus::instance().path() + ", waiting for the configuration")
            .c_str());
    return;
  }
  announce_waiting();
  std::bitset<3> bits = readiness_.waiting();
  // Written with bit 2 first: waiting only for the store traces "001".
  const char waiting[4] = {bits.test(2) ? '1' : '0', bits.test(1) ? '1' : '0',
                           bits.test(0) ? '1' : '0', '\0'};
  TraceLog::instance()->printf("%s: waiting for %s\n", "check_ready_for_config", waiting);
}

int vaskel_comp::ready_recv_msg(Kiv_Message* msg) {
  if (msg->msg_code == kiv_delivered::kMonitorReady) check_ready_for_config(2);
  return 0;
}

int vaskel_comp::dru_register() {
  Dru_Registration registration(this, 2, 0);
  if (registration.add() < 0) {
    TraceLog::instance()->printf("%s: unable to register with DRU at DRU_CHASSIS_SCOPE\n",
                                 "dru_register");
    return -1;
  }
  return 0;
}

int vaskel_comp::dru_recv_msg(Kiv_Message* msg) {
  // Only the first server-address answer is used; once the events are set up, later answers are
  // ignored.
  if (msg->msg_code != kiv_delivered::kServerAddress || readiness_.events_set_up()) return 0;
  auto* response = new Dru_Lookup_Response(msg);
  Kiv_Address server = response->address();

  Oxa_Producer producer;
  producer.component = this;
  producer.category = kiv_event::kHostNameCategory;
  producer.option1 = 0;
  producer.option2 = 1;
  producer.option3 = 0;
  // Here add and subscribe report failure as 0, and either failure ends start-up with status 2.
  if (producer.add(server) == 0) {
    TraceLog::instance()->printf("%s: couldn't add producer for events\n", "dru_recv_msg");
    exit_at_start(2, "the event service refused the daemon as a producer");
  }
  // Subscribes to both the checkpoint and shutdown events of the monitor category.
  const unsigned char numbers[2] = {kiv_event::kCheckpoint, kiv_event::kShutdown};
  for (unsigned char number : numbers) {
    Oxa_Consumer consumer;
    consumer.component = this;
    consumer.category = kiv_event::kMonitorCategory;
    consumer.number = number;
    if (consumer.subscribe(server) == 0) {
      TraceLog::instance()->printf("%s: couldn't subscribe for events\n", "dru_recv_msg");
      exit_at_start(2, "the event service refused a subscription of the daemon");
    }
  }
  // Condition 1 is cleared only after the producer and both subscriptions have succeeded.
  check_ready_for_config(1);
  readiness_.set_events_set_up();
  delete response;
  return 0;
}

int vaskel_comp::conf_recv_msg(Kiv_Message* msg) {
  if (msg->msg_code != kiv_delivered::kReadConfiguration) return 0;
  // The host-name text the local domain was cut from becomes the previous
  // one; until activation cuts the new one, there is no local domain.
  settings_.local_domain.clear();
  config_.begin_read();
  return 0;
}

int vaskel_comp::event_recv_msg(Kiv_Message* msg) {
  auto* event = new Oxa_Event(msg);
  if (event->category() != kiv_event::kMonitorCategory) {
    delete event;
    return 0;
  }
  TraceLog::instance()->printf("%s: got TEVO_EVENT_CATEGORY\n", "event_recv_msg");
  switch (event->number()) {
    case kiv_event::kCheckpoint: {
      // Only a data area that holds a whole first word can say "checkpoint
      // proper"; anything else is a size request.
      uint32_t first_word = 1;
      // first_word starts at 1, so missing data or fewer than four bytes count as a size request.
      // memcpy reads the word without depending on the data's alignment.
      if (event->data() != nullptr && event->data_size() >= sizeof(first_word)) {
        std::memcpy(&first_word, event->data(), sizeof(first_word));
      }
      if (first_word == 0) {
        TraceLog::instance()->printf("%s: got TEVO_CHECKPOINT\n", "event_recv_msg");
        // The acknowledgement carries the result of stopping named.
        monitor_client_.ckpt_done_ack(stop_named_for_monitor(), 0);
      } else {
        TraceLog::instance()->printf("%s: got TEVO_CHECKPOINT size request\n", "event_recv_msg");
        // A size request is acknowledged with zeros, and named keeps running.
        monitor_client_.ckpt_done_ack(0, 0);
      }
      break;
    }
    case kiv_event::kShutdown: {
      monitor_client_.shutdown_done_ack(stop_named_for_monitor());
      break;
    }
    default:
      TraceLog::instance()->printf("%s: got event %d\n", "event_recv_msg", event->number());
      break;
  }
  delete event;
  return 0;
}
