// The re-check timer: SIGUSR1 or SIGHUP announces new DHCP resolver files;
// from then on, every 2 seconds, the timer re-reads them and, once a DHCP
// client's file is there (a lease, or the withdrawal of one), applies it. It
// is armed only while such an announcement waits and a re-check can run: not
// before the first configuration, not during a read, not while both lists
// are static. The end of each configuration read arms it again when one
// still waits. An idle daemon is never woken.
#ifndef VASKEL_RESOLVER_RESOLV_TIMER_H_
#define VASKEL_RESOLVER_RESOLV_TIMER_H_

#include "vaskel/platform/kiv.h"

class dhcp_lease_files;

class resolv_timer : public Kiv_Timer {
 public:
  // What the timer asks of the daemon.
  class host {
   public:
    virtual ~host() = default;
    // A configuration has been applied, no read is in progress, and some
    // list comes from DHCP.
    virtual bool can_recheck() const = 0;
    // Reads the DHCP files taken for the re-check and, when a client's file
    // was read, applies the lists; a DhcpRead.
    virtual int recheck_dhcp_files() = 0;
  };

  // Made once, at start: a lease that an earlier run of the daemon took for
  // a re-check and never released is given back for this run to read.
  resolv_timer(host& daemon, dhcp_lease_files& files);
  int timeout() override;
  // The DHCP files may have changed: remembered until a re-check finds a
  // client's file, and the timer armed when a re-check can run.
  void recheck_requested();
  // A configuration read has ended: a re-check that waited for it follows
  // 2 seconds later.
  void configuration_read();
  // A re-check was asked for and has not found a client's file yet.
  bool recheck_wanted() const { return recheck_wanted_; }
  // Re-checks that found a client's file and applied it, since the start.
  unsigned long rechecks() const { return rechecks_; }

 private:
  void arm_if_waiting();

  host& daemon_;
  dhcp_lease_files& files_;
  bool recheck_wanted_ = false;
  unsigned long rechecks_ = 0;
};

#endif  // VASKEL_RESOLVER_RESOLV_TIMER_H_
