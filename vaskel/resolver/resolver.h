// Writing the resolver's files and publishing what is in effect.
//
// The renderers are pure: the text of a file (and what goes with it) from
// the settings in effect. The writers install what they render (see
// generated_file.h) and publish the lists in effect.
#ifndef VASKEL_RESOLVER_RESOLVER_H_
#define VASKEL_RESOLVER_RESOLVER_H_

#include <string>
#include <vector>

#include "vaskel/resolver/dns_settings.h"

struct ConfigSnapshot;
class publisher;

// /etc/resolv.conf's text, the value of "Oper.System.DNSSearchList", and
// the trace lines the cleaning of the search list gives.
struct resolv_conf_text {
  std::string text;
  std::string published;
  std::vector<std::string> notes;
};
resolv_conf_text render_resolv_conf(const dns_settings& settings, bool dns_client_enabled);

// The value of "Oper.System.DNSServerList" and the trace lines of servers
// left out.
struct published_list {
  std::string value;
  std::vector<std::string> notes;
};
published_list published_server_list(const dns_settings& settings);
// named.conf's forwarders, each followed by "; ".
std::string named_conf_forwarders(const dns_settings& settings);
// `cache_size`, unless empty, bounds named's cache ("max-cache-size").
std::string render_named_conf(const dns_settings& settings, const std::string& cache_size);
// /etc/rndc.conf: rndc's options and the key named.conf names.
std::string render_rndc_conf();

// /etc/resolv.conf and "Oper.System.DNSSearchList". Search domains lose
// their trailing dot for good.
void write_resolv_conf(const ConfigSnapshot& config, dns_settings& settings, publisher& publish);
// /etc/named.conf and "Oper.System.DNSServerList"; a new file sets
// settings.named_conf_changed.
void write_named_conf(dns_settings& settings, const std::string& cache_size, publisher& publish);
int rk_update_dns_servers(const dns_settings& settings, publisher& publish);
// /etc/rndc.conf, written whole or not at all (no compare: rndc reads it
// only when it runs).
void write_rndc_conf();

#endif  // VASKEL_RESOLVER_RESOLVER_H_
