// The DHCP clients' resolver files and the leases the daemon keeps of them
// (see dhcp_files.cpp for the files and their life).
#ifndef VASKEL_RESOLVER_DHCP_FILES_H_
#define VASKEL_RESOLVER_DHCP_FILES_H_

#include "vaskel/resolver/dns_settings.h"

struct ConfigSnapshot;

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

class dhcp_lease_files {
 public:
  // Refills the lists of `settings` that are not static from the DHCP
  // resolver files of the families it enables, or, for a file that is not
  // there, from the lease kept when it was last applied. What it read of a
  // file becomes the kept lease. A DhcpRead.
  int read_resolv_conf(const ConfigSnapshot& config, dns_settings& settings);
  // Around a re-check: take() moves each DHCP file to a private name, which
  // read_resolv_conf then reads; release() removes those, or, when the
  // re-check did not apply them, gives them back under their public names
  // (unless newer files are there by now). A file that is a link is not
  // taken; it is read where it is.
  void take();
  void release(bool applied);
  // At start: a lease that an earlier run took and never released goes back
  // under its public name, unless a newer one is there.
  void restore_taken();
  // Activation, with the discovery values of the configuration it applies: a
  // kept lease no longer feeds a list whose discovery has stopped naming its
  // file.
  void forget_lists_of_other_discovery(const ConfigSnapshot& config);
  // The DNS client is disabled: the DHCP clients' files (not links) and the
  // kept leases are removed.
  void forget_leases();

 private:
  // Which files the running re-check has taken under their private names.
  bool taken_[2] = {false, false};
};

#endif  // VASKEL_RESOLVER_DHCP_FILES_H_
