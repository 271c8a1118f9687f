// One whole configuration: the 16 attribute values as texts, slot i holding
// the value of attribute id i.
#ifndef VASKEL_CONFIG_CONFIG_SNAPSHOT_H_
#define VASKEL_CONFIG_CONFIG_SNAPSHOT_H_

#include <cstring>

constexpr int kAttrCount = 16;

// Attribute ids of the configuration, which are also the snapshot slots.
enum AttrId : unsigned int {
  kAttrIpv4Enable = 0,
  kAttrIpv6Enable = 1,
  kAttrDnsClientEnable = 2,
  kAttrLocalHostname = 3,
  kAttrServerDiscovery = 4,
  kAttrServerCount = 5,
  kAttrServer1 = 6,
  kAttrServer2 = 7,
  kAttrServer3 = 8,
  kAttrSearchListDiscovery = 9,
  kAttrSearchListCount = 10,
  kAttrSearch1 = 11,
  kAttrSearch2 = 12,
  kAttrSearch3 = 13,
  kAttrSearch4 = 14,
  kAttrSearch5 = 15,
};

// What the daemon publishes: ids and store keys of the operational
// attributes. A store reply's id above kAttrLastReadId answers a write.
constexpr unsigned int kAttrLastReadId = 999;
constexpr unsigned int kAttrAssignedHostname = 1001;
constexpr unsigned int kAttrDnsServerList = 1002;
constexpr unsigned int kAttrDnsSearchList = 1003;
constexpr char kKeyAssignedHostname[] = "Oper.System.Eth.0.AssignedHostname";
constexpr char kKeyDnsServerList[] = "Oper.System.DNSServerList";
constexpr char kKeyDnsSearchList[] = "Oper.System.DNSSearchList";

// Each slot is null or a separately allocated (malloc) NUL-terminated text.
struct ConfigSnapshot {
  char* values[kAttrCount] = {};
};

// How the values read: "True" switches on, "Static" means configured by
// hand; anything else (null included) does not.
inline bool is_true(const char* value) {
  return value != nullptr && std::strcmp(value, "True") == 0;
}
inline bool is_static(const char* value) {
  return value != nullptr && std::strcmp(value, "Static") == 0;
}

// True when every slot is present in both and the texts are byte-for-byte
// equal; a slot null in either snapshot counts as a difference.
bool config_equal(const ConfigSnapshot& a, const ConfigSnapshot& b);

#endif  // VASKEL_CONFIG_CONFIG_SNAPSHOT_H_
