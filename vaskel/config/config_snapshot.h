// One whole configuration: the 16 attribute values as texts, slot i holding
// the value of attribute id i.
#ifndef VASKEL_CONFIG_CONFIG_SNAPSHOT_H_
#define VASKEL_CONFIG_CONFIG_SNAPSHOT_H_

constexpr int kAttrCount = 16;

// Attribute ids, which are also the snapshot slots.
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
  kAttrSearch5 = 15,
};

// Each slot is null or a separately allocated (malloc) NUL-terminated text.
struct ConfigSnapshot {
  char* values[kAttrCount] = {};
};

// True when every slot is present in both and the texts are byte-for-byte
// equal; a slot null in either snapshot counts as a difference.
bool config_equal(const ConfigSnapshot& a, const ConfigSnapshot& b);

#endif  // VASKEL_CONFIG_CONFIG_SNAPSHOT_H_
