// Reading the configuration from the store and handling every store reply.
#include <exception>

#include "vaskel/config/attr_table.h"
#include "vaskel/core/vaskel_comp.h"
#include "vaskel/lookup/lookup.h"
#include "vaskel/resolver/resolv_timer.h"
#include "vaskel/trace/trace_log.h"

int vaskel_comp::rk_read_conf() {
  reading_config = true;
  for (int row = 0; row < attr_count; ++row) {
    const AttrEntry& entry = attr_table[row];
    TraceLog::instance()->printf("%s: getAttrReq(%d, %s)\n", "rk_read_conf", entry.id, entry.key);
    if (rk_client.getAttrReq(entry.id, entry.key, 1) != 0) {
      TraceLog::instance()->printf("%s: can't get %s\n", "rk_read_conf", entry.key);
      throw std::exception();
    }
  }
  return 0;
}

int vaskel_comp::rk_recv_msg(Kiv_Message* msg) {
  TraceLog::instance()->printf("%s: got a msg\n", "rk_recv_msg");
  unsigned int id = 0;
  int status = 0;
  char* text = nullptr;
  if (msg->msg_code == 1) {
    if (rk_client.statusMsg(msg, &id, &status, &text, nullptr) < 0) {
      TraceLog::instance()->printf("%s: unable to parse RK status\n", "rk_recv_msg");
      return 0;
    }
    if (status == 0) return 0;
    TraceLog::instance()->printf("%s: %s of id = %d failed, status=%#x\n", "rk_recv_msg",
                                 id <= 999 ? "read" : "write", id, status);
    if (id <= 999) {
      char empty[] = "";
      rk_resp_callback(id, status, text, 1, empty);
    }
  } else if (msg->msg_code == 2) {
    int number = 0;
    char* value = nullptr;
    if (rk_client.attrData(msg, &id, &status, &text, &number, &value, nullptr) < 0) {
      TraceLog::instance()->printf("%s: unable to parse RK response\n", "rk_recv_msg");
      throw std::exception();
    }
    TraceLog::instance()->printf("%s: got RK response (id=%d, val %s)\n", "rk_recv_msg", id, value);
    rk_resp_callback(id, status, text, number, value);
  } else {
    TraceLog::instance()->printf("%s: got a msg with unexpected msg code (%d)\n", "rk_recv_msg",
                                 msg->msg_code);
  }
  return 0;
}

void vaskel_comp::rk_resp_callback(unsigned int id, int status, char* text, int number,
                                   char* value) {
  int row = 0;
  while (row < attr_count && attr_table[row].id != id) ++row;
  if (row == attr_count) {
    TraceLog::instance()->printf("%s: response id = %d not found\n", "rk_resp_callback", id);
    return;
  }
  attr_table[row].callback->invoke(id, status, text, number, value);
  if (row != attr_count - 1) return;

  // The last row completes the read. An attribute the store never answered
  // is taken as a failed read (the empty text), so that activation only ever
  // sees present values.
  for (char*& slot : current_config.values) {
    if (slot == nullptr) slot = owned_copy("");
  }
  activate_config(previous_config.values[kAttrLocalHostname] == nullptr);
  monitor_client->conf_read_ack(0);
  TraceLog::instance()->printf("sent conf_read_ack\n");
  reading_config = false;
  configured_once = true;
  timer->configuration_read();
  lookups.release_held();
}
