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

// What read_resolv_conf found of the DHCP clients' files.
enum DhcpRead {
  // No client's file for a list that is not static: the leases kept from
  // before (if any) refilled the lists.
  kDhcpNothing = 0,
  // A client's file was read: a new lease, or the withdrawal of one.
  kDhcpLeaseRead = 1,
  // Only a link that leads to no regular file, which is left where it is.
  kDhcpUnreadable = 2,
};

// Refills the lists that are not static from the DHCP resolver files, or,
// for a file that is not there, from the lease kept when it was last
// applied. What it read of a file becomes the kept lease. A DhcpRead.
int read_resolv_conf(vaskel_comp* comp);
// Around a re-check: take_dhcp_files moves each DHCP file to a private name,
// which read_resolv_conf then reads; release_dhcp_files removes those, or,
// when the re-check did not apply them, gives them back under their public
// names (unless newer files are there by now). A file that is a link is not
// taken; it is read where it is.
void take_dhcp_files();
void release_dhcp_files(bool applied);
// At start: a lease that an earlier run took and never released goes back
// under its public name, unless a newer one is there.
void restore_taken_dhcp_files();
// Activation, with the discovery values of the configuration it applies: a
// kept lease no longer feeds a list whose discovery has stopped naming its
// file.
void forget_dhcp_lists_of_other_discovery(const vaskel_comp* comp);
// The DNS client is disabled: the DHCP clients' files (not links) and the
// kept leases are removed.
void forget_dhcp_leases();

#endif  // VASKEL_RESOLVER_RESOLVER_H_
