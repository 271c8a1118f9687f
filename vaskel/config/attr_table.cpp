#include "vaskel/config/attr_table.h"

#include <cstdlib>
#include <cstring>

#include "vaskel/config/config_snapshot.h"
#include "vaskel/core/process_state.h"
#include "vaskel/core/vaskel_comp.h"
#include "vaskel/trace/trace_log.h"

AttrEntry attr_table[16] = {
    {0, "Global.Network.IPv4Enable", nullptr},
    {1, "Global.Network.IPv6Enable", nullptr},
    {2, "Global.Network.DNSClientEnable", nullptr},
    {3, "Global.Network.DNSLocalHostname", nullptr},
    {4, "Global.Network.DNSServerDiscovery", nullptr},
    {5, "Global.Network.DNSServers", nullptr},
    {6, "Global.Network.DNSServer.0.IPAddress", nullptr},
    {7, "Global.Network.DNSServer.1.IPAddress", nullptr},
    {8, "Global.Network.DNSServer.2.IPAddress", nullptr},
    {9, "Global.Network.DNSSearchListDiscovery", nullptr},
    {10, "Global.Network.DNSSearchLists", nullptr},
    {11, "Global.Network.DNSSearchList.0.DomainName", nullptr},
    {12, "Global.Network.DNSSearchList.1.DomainName", nullptr},
    {13, "Global.Network.DNSSearchList.2.DomainName", nullptr},
    {14, "Global.Network.DNSSearchList.3.DomainName", nullptr},
    {15, "Global.Network.DNSSearchList.4.DomainName", nullptr},
};

namespace {

using Callback = vaskel_rk_callbackT<vaskel_comp>;

bool build_callbacks(vaskel_comp* component) {
  static const Callback::Method methods[16] = {
      &vaskel_comp::rk_ipv4_enable,       &vaskel_comp::rk_ipv6_enable,
      &vaskel_comp::rk_dns_enable,        &vaskel_comp::rk_hostname,
      &vaskel_comp::rk_server_discovery,  &vaskel_comp::rk_server_count,
      &vaskel_comp::rk_server_address1,   &vaskel_comp::rk_server_address2,
      &vaskel_comp::rk_server_address3,   &vaskel_comp::rk_search_list_discovery,
      &vaskel_comp::rk_search_list_count, &vaskel_comp::rk_search_list1,
      &vaskel_comp::rk_search_list2,      &vaskel_comp::rk_search_list3,
      &vaskel_comp::rk_search_list4,      &vaskel_comp::rk_search_list5,
  };
  for (int row = 0; row < 16; ++row)
    attr_table[row].callback = new Callback(component, methods[row]);
  return true;
}

}  // namespace

void bind_attr_table(vaskel_comp* component) {
  static const bool built = build_callbacks(component);
  (void)built;
}

void rebind_attr_table_for_tests(vaskel_comp* component) {
  for (AttrEntry& row : attr_table) static_cast<Callback*>(row.callback)->object = component;
}

bool config_equal(const ConfigSnapshot& a, const ConfigSnapshot& b) {
  for (int i = 0; i < kAttrCount; ++i) {
    if (a.values[i] == nullptr) return false;
    if (b.values[i] == nullptr) return false;
    if (std::strcmp(a.values[i], b.values[i]) != 0) return false;
  }
  return true;
}

char* owned_copy(const char* text) {
  char* copy = ::strdup(text != nullptr ? text : "");
  // Without memory the daemon cannot hold its configuration at all; the
  // platform restarts a component that dies.
  if (copy == nullptr) std::abort();
  return copy;
}

void vaskel_comp::store_value(const char* tag, unsigned int id, const char* value) {
  TraceLog::instance()->printf("%s:%s\n", tag, value);
  char*& slot = current_config.values[id];
  // A text still shared with previous_config belongs to it; one this read
  // already replaced (the store answered twice) is ours to release.
  if (slot != previous_config.values[id]) std::free(slot);
  if (id == kAttrLocalHostname) local_domain = nullptr;
  slot = owned_copy(value);
}

#define VALUE_CALLBACK(name, slot_id)                                  \
  void vaskel_comp::name(unsigned int, int, char*, int, char* value) { \
    store_value(#name, slot_id, value);                                \
  }

VALUE_CALLBACK(rk_ipv4_enable, 0)
VALUE_CALLBACK(rk_ipv6_enable, 1)
VALUE_CALLBACK(rk_dns_enable, 2)
VALUE_CALLBACK(rk_hostname, 3)
VALUE_CALLBACK(rk_server_discovery, 4)
VALUE_CALLBACK(rk_server_count, 5)
VALUE_CALLBACK(rk_server_address1, 6)
VALUE_CALLBACK(rk_server_address2, 7)
VALUE_CALLBACK(rk_server_address3, 8)
VALUE_CALLBACK(rk_search_list_discovery, 9)
VALUE_CALLBACK(rk_search_list_count, 10)
VALUE_CALLBACK(rk_search_list1, 11)
VALUE_CALLBACK(rk_search_list2, 12)
VALUE_CALLBACK(rk_search_list3, 13)
VALUE_CALLBACK(rk_search_list4, 14)
VALUE_CALLBACK(rk_search_list5, 15)

#undef VALUE_CALLBACK

void vaskel_comp::free_server_list() {
  for (char*& s : servers) {
    if (s != nullptr) {
      std::free(s);
      s = nullptr;
    }
  }
}

void vaskel_comp::free_search_list() {
  for (char*& s : search_list) {
    if (s != nullptr) {
      std::free(s);
      s = nullptr;
    }
  }
}
