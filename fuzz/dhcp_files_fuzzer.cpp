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
#include "vaskel/core/process_state.h"
#include "vaskel/resolver/resolver.h"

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

// Number of entries before the first null; aborts when an entry follows a null.
int filled(char* const* entries, int size) {
  int count = 0;
  while (count < size && entries[count] != nullptr) ++count;
  for (int i = count; i < size; ++i) {
    if (entries[i] != nullptr) std::abort();
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FuzzWorld& world = FuzzWorld::get();
  vaskel_comp& comp = world.begin_input();
  const uint8_t setup = data[0];
  const std::string files(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t nul = files.find('\0');
  if ((setup & 0x40) == 0) world.sys().write("/etc/resolv.conf.tarvex", files.substr(0, nul));
  if (nul != std::string::npos)
    world.sys().write("/etc/resolv.conf.tarvex.v6", files.substr(nul + 1));

  ipv4_enabled = (setup & 0x01) != 0;
  ipv6_enabled = (setup & 0x02) != 0;
  const char* server_discovery = kDiscovery[(setup >> 2) & 3];
  const char* search_discovery = kDiscovery[(setup >> 4) & 3];
  servers_static = std::strcmp(server_discovery, "Static") == 0;
  search_list_static = std::strcmp(search_discovery, "Static") == 0;
  comp.current_config.values[kAttrServerDiscovery] = owned_copy(server_discovery);
  comp.current_config.values[kAttrSearchListDiscovery] = owned_copy(search_discovery);
  char* static_server = owned_copy("198.51.100.9");
  char* static_search = owned_copy("static.example");
  comp.servers[0] = static_server;
  comp.search_list[0] = static_search;

  const int result = read_resolv_conf(&comp);

  const int servers = filled(comp.servers, kMaxServers);
  const int searches = filled(comp.search_list, kMaxSearchDomains);
  if (servers_static && (servers != 1 || comp.servers[0] != static_server)) std::abort();
  if (search_list_static && (searches != 1 || comp.search_list[0] != static_search)) std::abort();
  const int read_servers = servers_static ? 0 : servers;
  const int read_searches = search_list_static ? 0 : searches;
  // 1 as well for a file whose tokens were all refused.
  if (result != 0 && result != 1) std::abort();
  if (read_servers + read_searches > 0 && result != 1) std::abort();
  for (int i = 0; i < read_servers; ++i) {
    if (!is_canonical_address(comp.servers[i])) std::abort();
  }
  for (int i = 0; i < read_searches; ++i) {
    const char* domain = comp.search_list[i];
    if (domain[0] == '\0' || std::strpbrk(domain, " \t\n") != nullptr) std::abort();
  }
  return 0;
}
