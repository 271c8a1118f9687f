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

// Where a server or a search domain in effect came from.
enum class list_source { kStatic, kDhcp, kDhcpv6 };

// A configuration value that activation refused: the attribute's store key,
// the value as configured (bytes that are not printable ASCII written as
// \xHH) and why.
struct refused_value {
  unsigned int id;
  std::string key;
  std::string value;
  std::string why;
};

struct dns_settings {
  // Forwarders in their canonical text, at most kMaxServers.
  std::vector<std::string> servers;
  // Search domains as configured or leased, at most kMaxSearchDomains.
  std::vector<std::string> search_list;
  // Where each entry of `servers` and `search_list` came from, in the same
  // order; kept by whoever fills the lists (add_server, add_search).
  std::vector<list_source> server_sources;
  std::vector<list_source> search_sources;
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

  // The host name activation gave the kernel last; empty before.
  std::string host_name;
  // Activations that applied something (not those that found nothing
  // changed).
  unsigned long activations = 0;
  // The values the activations refused, one entry per attribute, until an
  // activation takes or drops that attribute's value.
  std::vector<refused_value> refused;

  void clear_servers() {
    servers.clear();
    server_sources.clear();
  }
  void clear_search_list() {
    search_list.clear();
    search_sources.clear();
  }
  void add_server(const std::string& server, list_source source) {
    server_sources.resize(servers.size(), list_source::kStatic);
    servers.push_back(server);
    server_sources.push_back(source);
  }
  void add_search(const std::string& domain, list_source source) {
    search_sources.resize(search_list.size(), list_source::kStatic);
    search_list.push_back(domain);
    search_sources.push_back(source);
  }
  // Where server `i` (search domain `i`) came from; static for an entry
  // set without a source.
  list_source server_source(size_t i) const {
    return i < server_sources.size() ? server_sources[i] : list_source::kStatic;
  }
  list_source search_source(size_t i) const {
    return i < search_sources.size() ? search_sources[i] : list_source::kStatic;
  }
  // Forgets the refusals of attributes `first` to `last`, which an
  // activation is about to look at again.
  void forget_refused(unsigned int first, unsigned int last) {
    std::vector<refused_value> kept;
    for (refused_value& r : refused) {
      if (r.id < first || r.id > last) kept.push_back(std::move(r));
    }
    refused.swap(kept);
  }

  // A search domain ends without its one trailing dot, for good: the lists
  // are kept in the form they were written in.
  void trim_search_dots() {
    for (std::string& domain : search_list) {
      if (!domain.empty() && domain.back() == '.') domain.pop_back();
    }
  }
};

#endif  // VASKEL_RESOLVER_DNS_SETTINGS_H_
