/*
 * Holds the store keys of the sixteen configuration attributes in id order, compares two
 * configuration snapshots slot by slot, and makes malloc'd copies of texts. A copy is never null:
 * a failed allocation aborts the process instead.
 */
#include "vaskel/config/attr_table.h"

#include <cstdlib>
#include <cstring>

const char* const kAttrKeys[kAttrCount] = {
    "Global.Network.IPv4Enable",
    "Global.Network.IPv6Enable",
    "Global.Network.DNSClientEnable",
    "Global.Network.DNSLocalHostname",
    "Global.Network.DNSServerDiscovery",
    "Global.Network.DNSServers",
    "Global.Network.DNSServer.0.IPAddress",
    "Global.Network.DNSServer.1.IPAddress",
    "Global.Network.DNSServer.2.IPAddress",
    "Global.Network.DNSSearchListDiscovery",
    "Global.Network.DNSSearchLists",
    "Global.Network.DNSSearchList.0.DomainName",
    "Global.Network.DNSSearchList.1.DomainName",
    "Global.Network.DNSSearchList.2.DomainName",
    "Global.Network.DNSSearchList.3.DomainName",
    "Global.Network.DNSSearchList.4.DomainName",
};

// A null slot in either snapshot makes the two unequal, even when both are null, so a snapshot
// with any unread slot never matches another.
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
