// The readiness gate and the monitor's lifecycle requests.
#include <cstdlib>
#include <cstring>

#include "vaskel/config/attr_table.h"
#include "vaskel/core/process_state.h"
#include "vaskel/core/vaskel_comp.h"
#include "vaskel/os/system.h"
#include "vaskel/platform/dru.h"
#include "vaskel/platform/oxa.h"
#include "vaskel/trace/trace_log.h"

void vaskel_comp::check_ready_for_config(unsigned int bit) {
  if (!ready_bits.test(bit)) return;
  ready_bits.reset(bit);
  TraceLog::instance()->printf("%s: clear bit %d\n", "check_ready_for_config", bit);
  if (ready_bits.none()) {
    monitor_client->ready_for_conf();
    return;
  }
  const char waiting[4] = {ready_bits.test(2) ? '1' : '0', ready_bits.test(1) ? '1' : '0',
                           ready_bits.test(0) ? '1' : '0', '\0'};
  TraceLog::instance()->printf("%s: waiting for %s\n", "check_ready_for_config", waiting);
}

int vaskel_comp::ready_recv_msg(Kiv_Message* msg) {
  if (msg->msg_code == 51) check_ready_for_config(2);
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
  if (msg->msg_code != 4 || events_set_up) return 0;
  auto* response = new Dru_Lookup_Response(msg);
  Kiv_Address server = response->address();

  Oxa_Producer producer;
  producer.component = this;
  producer.category = 90;
  producer.option1 = 0;
  producer.option2 = 1;
  producer.option3 = 0;
  if (producer.add(server) == 0) {
    TraceLog::instance()->printf("%s: couldn't add producer for events\n", "dru_recv_msg");
    exit_at_start(2, "the event service refused the daemon as a producer");
  }
  const unsigned char numbers[2] = {2, 4};
  for (unsigned char number : numbers) {
    Oxa_Consumer consumer;
    consumer.component = this;
    consumer.category = 2;
    consumer.number = number;
    if (consumer.subscribe(server) == 0) {
      TraceLog::instance()->printf("%s: couldn't subscribe for events\n", "dru_recv_msg");
      exit_at_start(2, "the event service refused a subscription of the daemon");
    }
  }
  check_ready_for_config(1);
  events_set_up = true;
  delete response;
  return 0;
}

int vaskel_comp::conf_recv_msg(Kiv_Message* msg) {
  if (msg->msg_code != 96) return 0;
  // previous_config owns every text it shares with current_config; a read
  // that began before the last one completed leaves some shared, and those
  // pass on to the new previous_config instead of being released under the
  // current one.
  for (int i = 0; i < kAttrCount; ++i) {
    if (previous_config.values[i] != current_config.values[i]) std::free(previous_config.values[i]);
  }
  local_domain = nullptr;
  previous_config = current_config;
  rk_read_conf();
  return 0;
}

int vaskel_comp::event_recv_msg(Kiv_Message* msg) {
  auto* event = new Oxa_Event(msg);
  if (event->category() != 2) {
    delete event;
    return 0;
  }
  TraceLog::instance()->printf("%s: got TEVO_EVENT_CATEGORY\n", "event_recv_msg");
  switch (event->number()) {
    case 2: {
      // Only a data area that holds a whole first word can say "checkpoint
      // proper"; anything else is a size request.
      uint32_t first_word = 1;
      if (event->data() != nullptr && event->data_size() >= sizeof(first_word)) {
        std::memcpy(&first_word, event->data(), sizeof(first_word));
      }
      if (first_word == 0) {
        TraceLog::instance()->printf("%s: got TEVO_CHECKPOINT\n", "event_recv_msg");
        monitor_client->ckpt_done_ack(stop_named_for_monitor(), 0);
      } else {
        TraceLog::instance()->printf("%s: got TEVO_CHECKPOINT size request\n", "event_recv_msg");
        monitor_client->ckpt_done_ack(0, 0);
      }
      break;
    }
    case 4: {
      monitor_client->shutdown_done_ack(stop_named_for_monitor());
      break;
    }
    default:
      TraceLog::instance()->printf("%s: got event %d\n", "event_recv_msg", event->number());
      break;
  }
  delete event;
  return 0;
}
