// read_resolv_conf on DHCP resolver files of any content.
//
// Input: one setup byte, then the IPv4 client's file, then a NUL and the
// IPv6 client's file (absent when there is no NUL). The setup byte:
//   bit 0, 1  IPv4, IPv6 enabled
//   bit 2, 3  server discovery: Static, Dhcp, Dhcpv6, or something else
//   bit 4, 5  search-list discovery, likewise
//   bit 6     the IPv4 client's file is absent
// Both lists start with one entry, which only a static list keeps.
//
// Checked: the lists are filled from the front without gaps, every server is
// a numeric address in its canonical text, every search domain is one
// non-empty word, a static list is left as it was, and the result is 1
// whenever anything was stored.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/world.h"
#include "vaskel/config/attr_table.h"
#include "vaskel/resolver/dhcp_files.h"

namespace {

const char* const kDiscovery[] = {"Static", "Dhcp", "Dhcpv6", "dhcp"};

// A numeric address in the text inet_ntop gives it.
bool is_canonical_address(const char* text) {
  in_addr v4;
  in6_addr v6;
  char again[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, text, &v4) == 1) {
    return inet_ntop(AF_INET, &v4, again, sizeof again) != nullptr && std::strcmp(again, text) == 0;
  }
  return inet_pton(AF_INET6, text, &v6) == 1 &&
         inet_ntop(AF_INET6, &v6, again, sizeof again) != nullptr && std::strcmp(again, text) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FuzzWorld& world = FuzzWorld::get();
  world.begin_input();
  const uint8_t setup = data[0];
  const std::string files(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t nul = files.find('\0');
  if ((setup & 0x40) == 0) world.sys().write("/etc/resolv.conf.tarvex", files.substr(0, nul));
  if (nul != std::string::npos)
    world.sys().write("/etc/resolv.conf.tarvex.v6", files.substr(nul + 1));

  dns_settings settings;
  settings.ipv4_enabled = (setup & 0x01) != 0;
  settings.ipv6_enabled = (setup & 0x02) != 0;
  const char* server_discovery = kDiscovery[(setup >> 2) & 3];
  const char* search_discovery = kDiscovery[(setup >> 4) & 3];
  settings.servers_static = std::strcmp(server_discovery, "Static") == 0;
  settings.search_list_static = std::strcmp(search_discovery, "Static") == 0;
  ConfigSnapshot config;
  config.values[kAttrServerDiscovery] = owned_copy(server_discovery);
  config.values[kAttrSearchListDiscovery] = owned_copy(search_discovery);
  settings.servers = {"198.51.100.9"};
  settings.search_list = {"static.example"};

  dhcp_lease_files leases;
  const int result = leases.read_resolv_conf(config, settings);
  std::free(config.values[kAttrServerDiscovery]);
  std::free(config.values[kAttrSearchListDiscovery]);

  const size_t servers = settings.servers.size();
  const size_t searches = settings.search_list.size();
  if (servers > kMaxServers || searches > kMaxSearchDomains) std::abort();
  if (settings.servers_static && settings.servers != std::vector<std::string>{"198.51.100.9"})
    std::abort();
  if (settings.search_list_static &&
      settings.search_list != std::vector<std::string>{"static.example"})
    std::abort();
  const size_t read_servers = settings.servers_static ? 0 : servers;
  const size_t read_searches = settings.search_list_static ? 0 : searches;
  // 1 as well for a file whose tokens were all refused.
  if (result != 0 && result != 1) std::abort();
  if (read_servers + read_searches > 0 && result != 1) std::abort();
  for (size_t i = 0; i < read_servers; ++i) {
    if (!is_canonical_address(settings.servers[i].c_str())) std::abort();
  }
  for (size_t i = 0; i < read_searches; ++i) {
    const char* domain = settings.search_list[i].c_str();
    if (domain[0] == '\0' || std::strpbrk(domain, " \t\n") != nullptr) std::abort();
  }
  return 0;
}
