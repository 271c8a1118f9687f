// Reading the configuration from the store and handling every store reply.
//
// A read is applied only when every attribute was read. The store fails
// every read while another process holds its database, and an attribute it
// could not read is no value: applying the empty text in its place would
// turn the name service off. Such a read leaves the configuration in effect
// as it is and is acknowledged with a non-zero result; the trace and the
// application log name the attribute.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "vaskel/config/attr_table.h"
#include "vaskel/core/process_state.h"
#include "vaskel/core/vaskel_comp.h"
#include "vaskel/lookup/lookup.h"
#include "vaskel/platform/log_event.h"
#include "vaskel/resolver/resolv_timer.h"
#include "vaskel/trace/trace_log.h"

namespace {

// The acknowledgement's result for a read that was not applied.
constexpr int kReadNotApplied = 1;

}  // namespace

int vaskel_comp::rk_read_conf() {
  reading_config = true;
  failed_attr = -1;
  failed_status = 0;
  failed_count = 0;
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
    if (id < static_cast<unsigned int>(attr_count)) {
      if (failed_attr < 0) {
        failed_attr = static_cast<int>(id);
        failed_status = status;
      }
      ++failed_count;
    }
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
  // (only the first read can leave one) is no value either.
  int failures = failed_count;
  int failed_id = failed_attr;
  int failure_status = failed_status;
  for (int i = 0; i < kAttrCount; ++i) {
    if (current_config.values[i] != nullptr) continue;
    if (failed_id < 0) {
      failed_id = i;
      failure_status = 0;
    }
    ++failures;
  }
  if (failures != 0) {
    keep_configuration_in_effect(failed_id, failure_status, failures);
    return;
  }
  activate_config(previous_config.values[kAttrLocalHostname] == nullptr);
  monitor_client->conf_read_ack(0);
  TraceLog::instance()->printf("sent conf_read_ack\n");
  reading_config = false;
  configured_once = true;
  timer->configuration_read();
  lookups.release_held();
}

void vaskel_comp::keep_configuration_in_effect(int failed_id, int status, int failures) {
  std::string what = attr_table[failed_id].key;
  char detail[64];
  if (status != 0) {
    std::snprintf(detail, sizeof(detail), " could not be read (status %#x)", status);
  } else {
    std::snprintf(detail, sizeof(detail), " was not answered");
  }
  what += detail;
  if (failures > 1) {
    std::snprintf(detail, sizeof(detail), ", %d attributes in all", failures);
    what += detail;
  }
  TraceLog::instance()->printf("%s: %s: the configuration in effect stays\n", "rk_resp_callback",
                               what.c_str());
  app_log(3, 0x84000099, -1, -1, -1, -1, 8, this,
          "DNS configuration not applied: %s; the configuration in effect stays", what.c_str());

  // Back to the texts of the configuration in effect, which previous_config
  // owns, as at the start of the read.
  for (int i = 0; i < kAttrCount; ++i) {
    if (current_config.values[i] != previous_config.values[i]) {
      std::free(current_config.values[i]);
      current_config.values[i] = previous_config.values[i];
    }
  }
  // The start of the read let go of the local domain, which pointed into the
  // host-name text in effect; until the next read it points at a copy of the
  // domain that was last applied.
  static std::string domain_in_effect;
  domain_in_effect = applied_local_domain;
  local_domain = domain_in_effect.empty() ? nullptr : domain_in_effect.data();

  monitor_client->conf_read_ack(kReadNotApplied);
  TraceLog::instance()->printf("sent conf_read_ack, result=%d\n", kReadNotApplied);
  reading_config = false;
  timer->configuration_read();
  lookups.release_held();
}
