// Writing the resolver's files and publishing what is in effect.
#ifndef VASKEL_RESOLVER_RESOLVER_H_
#define VASKEL_RESOLVER_RESOLVER_H_

#include <cstdio>

class vaskel_comp;

// /etc/resolv.conf and "Oper.System.DNSSearchList".
void write_resolv_conf(vaskel_comp* comp);

// /etc/named.conf and "Oper.System.DNSServerList".
void write_named_conf(vaskel_comp* comp);
int write_named_conf_forwarders(vaskel_comp* comp, FILE* file);
void write_named_conf_body(vaskel_comp* comp, FILE* file);
int rk_update_dns_servers(vaskel_comp* comp);

// Refills the lists that are not static from the DHCP resolver files; 1 when
// it stored at least one server or search domain.
// 1 as well when a file named servers or domains that could not be used.
int read_resolv_conf(vaskel_comp* comp);
// Around a re-check: take_dhcp_files moves each DHCP file to a private name,
// which read_resolv_conf then reads; release_dhcp_files removes those, or,
// when the re-check did not apply them, gives them back under their public
// names (unless newer files are there by now).
void take_dhcp_files();
void release_dhcp_files(bool applied);

#endif  // VASKEL_RESOLVER_RESOLVER_H_
