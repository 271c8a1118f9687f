// The DNS settings in effect: what activation derived from the configuration
// and the DHCP leases, and what the generated files were last written from.
// The component owns one; activation and the DHCP files fill it, and the
// file renderers read it.
#ifndef VASKEL_RESOLVER_DNS_SETTINGS_H_
#define VASKEL_RESOLVER_DNS_SETTINGS_H_

#include <cstddef>
#include <string>
#include <vector>

constexpr size_t kMaxServers = 3;
constexpr size_t kMaxSearchDomains = 5;

struct dns_settings {
  // Forwarders in their canonical text, at most kMaxServers.
  std::vector<std::string> servers;
  // Search domains as configured or leased, at most kMaxSearchDomains.
  std::vector<std::string> search_list;
  // IPv4Enable / IPv6Enable equal "True".
  bool ipv4_enabled = false;
  bool ipv6_enabled = false;
  // Server / search-list discovery equals "Static".
  bool servers_static = false;
  bool search_list_static = false;
  // The part of the host name after its first label, without a final dot;
  // empty for none. Gone with the host-name text it was cut from, until the
  // next activation cuts it again.
  std::string local_domain;
  // The local domain that /etc/resolv.conf was last written with, so that a
  // change of the domain alone is applied.
  std::string applied_local_domain;
  // A new /etc/named.conf was installed since named was last restarted.
  bool named_conf_changed = false;
  // A generated file could not be installed: what is in effect differs from
  // the configuration, so the next activation writes them again even when
  // the configuration did not change.
  bool generated_files_stale = false;

  // A search domain ends without its one trailing dot, for good: the lists
  // are kept in the form they were written in.
  void trim_search_dots() {
    for (std::string& domain : search_list) {
      if (!domain.empty() && domain.back() == '.') domain.pop_back();
    }
  }
};

#endif  // VASKEL_RESOLVER_DNS_SETTINGS_H_
