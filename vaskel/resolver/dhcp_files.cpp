// The DNS servers and search domains that the switch's DHCP clients learned,
// read from the resolver files they leave behind: /etc/resolv.conf.tarvex
// (DHCP, read while IPv4 is enabled) and /etc/resolv.conf.tarvex.v6
// (DHCPv6, read while IPv6 is enabled). A list whose discovery is "Dhcp"
// comes from the first file, one whose discovery is "Dhcpv6" from the
// second; a static list is never touched here.
//
// The files come from the network. A server token ends up in
// /etc/named.conf, where anything but a numeric address could add
// configuration of its own, so only numeric IPv4 and IPv6 addresses are
// taken. Search tokens need no such check: a token holds no blank or line end.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vaskel/core/process_state.h"
#include "vaskel/core/vaskel_comp.h"
#include "vaskel/platform/system.h"
#include "vaskel/platform/zep_addr.h"
#include "vaskel/resolver/names.h"
#include "vaskel/resolver/resolver.h"
#include "vaskel/trace/trace_log.h"

namespace {

constexpr char kFn[] = "read_resolv_conf";

struct DhcpFile {
  const char* path;
  const bool* family_enabled;
  const char* discovery;  // the discovery value whose lists this file fills
};

const DhcpFile kDhcpFiles[] = {
    {"/etc/resolv.conf.tarvex", &ipv4_enabled, "Dhcp"},
    {"/etc/resolv.conf.tarvex.v6", &ipv6_enabled, "Dhcpv6"},
};

// A line is read in pieces of at most 255 characters.
constexpr int kLineSize = 256;

bool equals(const char* value, const char* expected) {
  return value != nullptr && std::strcmp(value, expected) == 0;
}

// A plain numeric IPv4 or IPv6 address, as inet_pton reads them: no zone id,
// no port, no prefix length.
bool is_numeric_address(const char* text) {
  char tagged[256];
  return str_2_zep_addr(text, tagged, sizeof(tagged)) == 0;
}

}  // namespace

int read_resolv_conf(vaskel_comp* comp) {
  TraceLog* trace = TraceLog::instance();
  trace->printf("%s: init\n", kFn);
  if (!servers_static) comp->free_server_list();
  if (!search_list_static) comp->free_search_list();

  const char* server_discovery = comp->current_config.values[kAttrServerDiscovery];
  const char* search_discovery = comp->current_config.values[kAttrSearchListDiscovery];
  int server_count = 0;
  int search_count = 0;
  for (const DhcpFile& dhcp : kDhcpFiles) {
    if (!*dhcp.family_enabled) continue;
    FILE* file = os().open_file(dhcp.path, "r");
    if (file == nullptr) continue;
    bool servers_wanted = equals(server_discovery, dhcp.discovery);
    bool searches_wanted = equals(search_discovery, dhcp.discovery);
    char line[kLineSize];
    while (std::fgets(line, sizeof(line), file) != nullptr) {
      char* rest = nullptr;
      const char* keyword = strtok_r(line, " ", &rest);
      if (keyword == nullptr) continue;
      if (servers_wanted && std::strcmp(keyword, "nameserver") == 0) {
        for (char* token = strtok_r(nullptr, "\t \n", &rest); token != nullptr;
             token = strtok_r(nullptr, "\t \n", &rest)) {
          if (server_count >= kMaxServers) continue;
          if (!is_numeric_address(token)) {
            trace->printf("%s: ignored server %s: not a numeric address\n", kFn, token);
            continue;
          }
          comp->servers[server_count++] = strdup(token);
          trace->printf("%s: server=%s\n", kFn, token);
        }
      } else if (searches_wanted && std::strcmp(keyword, "search") == 0) {
        for (char* token = strtok_r(nullptr, "\t \n", &rest); token != nullptr;
             token = strtok_r(nullptr, "\t \n", &rest)) {
          if (search_count >= kMaxSearchDomains) continue;
          if (!is_plain_word(token)) {
            trace->printf("%s: ignored search domain: not a plain name\n", kFn);
            continue;
          }
          comp->search_list[search_count++] = strdup(token);
          trace->printf("%s: searchlist=%s\n", kFn, token);
        }
      }
    }
    std::fclose(file);
  }
  if (server_count != 0) return 1;
  return search_count != 0 ? 1 : 0;
}
