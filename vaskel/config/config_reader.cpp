/*
 * Reads the configuration attributes from the store and decides whether the read may be applied.
 * The constructor binds each attribute row to a member value callback. begin_read hands the
 * snapshot last read to previous_ and requests every attribute. rk_recv_msg parses each store
 * reply and routes it through rk_resp_callback to that row's callback, which copies the value into
 * current_ through store_value. When the last row's reply arrives, the read is complete only if no
 * read failed and every slot holds a text; otherwise current_ is rolled back to previous_'s texts,
 * and end_read closes the read.
 */
#include "vaskel/config/config_reader.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "kivbus/kiv_wire.h"
#include "vaskel/config/attr_table.h"
#include "vaskel/config/publisher.h"
#include "vaskel/platform/kiv.h"
#include "vaskel/platform/rk_client.h"
#include "vaskel/trace/trace_log.h"

namespace {

using Callback = vaskel_rk_callbackT<config_reader>;

// Indexed by attribute id: entry i must be the callback for kAttrKeys[i], since the constructor
// pairs them by the same index.
const Callback::Method kValueCallbacks[kAttrCount] = {
    &config_reader::rk_ipv4_enable,       &config_reader::rk_ipv6_enable,
    &config_reader::rk_dns_enable,        &config_reader::rk_hostname,
    &config_reader::rk_server_discovery,  &config_reader::rk_server_count,
    &config_reader::rk_server_address1,   &config_reader::rk_server_address2,
    &config_reader::rk_server_address3,   &config_reader::rk_search_list_discovery,
    &config_reader::rk_search_list_count, &config_reader::rk_search_list1,
    &config_reader::rk_search_list2,      &config_reader::rk_search_list3,
    &config_reader::rk_search_list4,      &config_reader::rk_search_list5,
};

}  // namespace

config_reader::config_reader(rkClient& store, publisher& publish)
    : store_(store), publish_(publish) {
  // Each row's id equals its index, so the rows stay in id order and the last row is the attribute
  // whose reply ends a read.
  for (unsigned int id = 0; id < kAttrCount; ++id) {
    // callbacks_ owns the callback objects; the table holds raw pointers to them, which stay valid
    // as long as this reader lives.
    callbacks_[id] = std::make_unique<Callback>(this, kValueCallbacks[id]);
    attr_table_[id] = AttrEntry{id, kAttrKeys[id], callbacks_[id].get()};
  }
}

config_reader::~config_reader() {
  for (int i = 0; i < kAttrCount; ++i) {
    // A slot that differs from previous_ belongs to current_ and is freed here; a shared slot is
    // freed once, through previous_, on the next line.
    if (current_.values[i] != previous_.values[i]) std::free(current_.values[i]);
    std::free(previous_.values[i]);
  }
}

void config_reader::begin_read() {
  // previous_ owns every text it shares with current_; a read that began
  // before the last one completed leaves some shared, and those pass on to
  // the new previous_ instead of being released under the current one.
  for (int i = 0; i < kAttrCount; ++i) {
    if (previous_.values[i] != current_.values[i]) std::free(previous_.values[i]);
  }
  // Shallow copy: both snapshots now share every pointer, and store_value replaces current_'s
  // slots one by one without freeing the shared texts.
  previous_ = current_;
  rk_read_conf();
}

int config_reader::rk_read_conf() {
  reading_ = true;
  // The failure record starts empty for each read; -1 means no attribute has failed yet.
  failed_attr_ = -1;
  failed_status_ = 0;
  failed_count_ = 0;
  for (const AttrEntry& entry : attr_table_) {
    TraceLog::instance()->printf("%s: getAttrReq(%d, %s)\n", "rk_read_conf", entry.id, entry.key);
    // A send failure throws, leaving reading_ set and the later rows unrequested.
    if (store_.getAttrReq(entry.id, entry.key, 1) != 0) {
      TraceLog::instance()->printf("%s: can't get %s\n", "rk_read_conf", entry.key);
      throw std::exception();
    }
  }
  return 0;
}

config_reader::outcome config_reader::rk_recv_msg(Kiv_Message* msg) {
  TraceLog::instance()->printf("%s: got a msg\n", "rk_recv_msg");
  unsigned int id = 0;
  int status = 0;
  char* text = nullptr;
  if (msg->msg_code == kiv_delivered::kStoreStatus) {
    if (store_.statusMsg(msg, &id, &status, &text, nullptr) < 0) {
      TraceLog::instance()->printf("%s: unable to parse RK status\n", "rk_recv_msg");
      return outcome::kReading;
    }
    // A zero status is a success notice and changes nothing; only a non-zero status is recorded
    // below.
    if (status == 0) return outcome::kReading;
    TraceLog::instance()->printf("%s: %s of id = %d failed, status=%#x\n", "rk_recv_msg",
                                 id <= kAttrLastReadId ? "read" : "write", id, status);
    // Only ids that name an attribute enter the failure record. The first one is kept for the log
    // message, and every failure adds to the count, so the same id failing twice counts twice.
    if (id < static_cast<unsigned int>(kAttrCount)) {
      if (failed_attr_ < 0) {
        failed_attr_ = static_cast<int>(id);
        failed_status_ = status;
      }
      ++failed_count_;
    }
    if (id <= kAttrLastReadId) {
      // A failed read still goes through the row's callback with an empty text, so a failure of
      // the last row still ends the read. For example, if id 15 fails, "" is stored, the row is
      // last, failures is 1, and the result is kNotApplied.
      char empty[] = "";
      return rk_resp_callback(id, status, text, 1, empty);
    }
  } else if (msg->msg_code == kiv_delivered::kStoreValue) {
    int number = 0;
    char* value = nullptr;
    if (store_.attrData(msg, &id, &status, &text, &number, &value, nullptr) < 0) {
      TraceLog::instance()->printf("%s: unable to parse RK response\n", "rk_recv_msg");
      throw std::exception();
    }
    TraceLog::instance()->printf("%s: got RK response (id=%d, val %s)\n", "rk_recv_msg", id, value);
    return rk_resp_callback(id, status, text, number, value);
  } else {
    TraceLog::instance()->printf("%s: got a msg with unexpected msg code (%d)\n", "rk_recv_msg",
                                 msg->msg_code);
  }
  return outcome::kReading;
}

config_reader::outcome config_reader::rk_resp_callback(unsigned int id, int status, char* text,
                                                       int number, char* value) {
  int row = 0;
  while (row < kAttrCount && attr_table_[row].id != id) ++row;
  if (row == kAttrCount) {
    TraceLog::instance()->printf("%s: response id = %d not found\n", "rk_resp_callback", id);
    return outcome::kReading;
  }
  attr_table_[row].callback->invoke(id, status, text, number, value);
  if (row != kAttrCount - 1) return outcome::kReading;

  // The last row completes the read. An attribute the store never answered
  // (only the first read can leave one) is no value either.
  int failures = failed_count_;
  int failed_id = failed_attr_;
  int failure_status = failed_status_;
  // Example: no failure is recorded and slots 4 and 9 are null. failed_id becomes 4 with status 0,
  // reported as "was not answered", and failures becomes 2.
  for (int i = 0; i < kAttrCount; ++i) {
    if (current_.values[i] != nullptr) continue;
    if (failed_id < 0) {
      failed_id = i;
      failure_status = 0;
    }
    ++failures;
  }
  // Nothing is reverted here; current_ keeps the new texts for activation.
  if (failures == 0) return outcome::kComplete;
  keep_configuration_in_effect(failed_id, failure_status, failures);
  return outcome::kNotApplied;
}

void config_reader::keep_configuration_in_effect(int failed_id, int status, int failures) {
  // failed_id is always a valid row here: either a recorded id below kAttrCount or the index of a
  // null slot.
  std::string what = attr_table_[failed_id].key;
  char detail[64];
  if (status != 0) {
    std::snprintf(detail, sizeof(detail), " could not be read (status %#x)", status);
  } else {
    std::snprintf(detail, sizeof(detail), " was not answered");
  }
  what += detail;
  // Example message: "Global.Network.DNSServers could not be read (status 0x5), 3 attributes in
  // all".
  if (failures > 1) {
    std::snprintf(detail, sizeof(detail), ", %d attributes in all", failures);
    what += detail;
  }
  TraceLog::instance()->printf("%s: %s: the configuration in effect stays\n", "rk_resp_callback",
                               what.c_str());
  publish_.app_log(3, publisher::kLogConfigNotApplied,
                   "DNS configuration not applied: %s; the configuration in effect stays",
                   what.c_str());

  // Back to the texts of the configuration in effect, which previous_ owns,
  // as at the start of the read.
  for (int i = 0; i < kAttrCount; ++i) {
    // Each slot this read replaced is freed and pointed back at previous_'s text. This restores
    // the sharing begin_read set up, so the next begin_read frees none of these texts.
    if (current_.values[i] != previous_.values[i]) {
      std::free(current_.values[i]);
      current_.values[i] = previous_.values[i];
    }
  }
}

void config_reader::end_read(bool applied) {
  reading_ = false;
  // configured_once_ only ever turns true; a read that was not applied leaves it as it was.
  if (applied) configured_once_ = true;
}

void config_reader::store_value(const char* tag, unsigned int id, const char* value) {
  TraceLog::instance()->printf("%s:%s\n", tag, value);
  // slot is a reference, so the assignment below updates current_ directly.
  char*& slot = current_.values[id];
  // A text still shared with previous_ belongs to it; one this read already
  // replaced (the store answered twice) is ours to release.
  if (slot != previous_.values[id]) std::free(slot);
  // The listener runs for every host-name value, even an unchanged one, after the old text has
  // been released and before the new copy is stored.
  if (id == kAttrLocalHostname && host_name_replaced_) host_name_replaced_();
  // owned_copy turns a null value into an empty text, so a slot filled here is never null.
  slot = owned_copy(value);
}

// Each expansion defines one value callback. It ignores id, status, text and number, stores value
// in its fixed slot, and uses its own name as the trace tag.
#define VALUE_CALLBACK(name, slot_id)                                    \
  void config_reader::name(unsigned int, int, char*, int, char* value) { \
    store_value(#name, slot_id, value);                                  \
  }

VALUE_CALLBACK(rk_ipv4_enable, kAttrIpv4Enable)
VALUE_CALLBACK(rk_ipv6_enable, kAttrIpv6Enable)
VALUE_CALLBACK(rk_dns_enable, kAttrDnsClientEnable)
VALUE_CALLBACK(rk_hostname, kAttrLocalHostname)
VALUE_CALLBACK(rk_server_discovery, kAttrServerDiscovery)
VALUE_CALLBACK(rk_server_count, kAttrServerCount)
VALUE_CALLBACK(rk_server_address1, kAttrServer1)
VALUE_CALLBACK(rk_server_address2, kAttrServer2)
VALUE_CALLBACK(rk_server_address3, kAttrServer3)
VALUE_CALLBACK(rk_search_list_discovery, kAttrSearchListDiscovery)
VALUE_CALLBACK(rk_search_list_count, kAttrSearchListCount)
VALUE_CALLBACK(rk_search_list1, kAttrSearch1)
VALUE_CALLBACK(rk_search_list2, kAttrSearch2)
VALUE_CALLBACK(rk_search_list3, kAttrSearch3)
VALUE_CALLBACK(rk_search_list4, kAttrSearch4)
VALUE_CALLBACK(rk_search_list5, kAttrSearch5)

#undef VALUE_CALLBACK
