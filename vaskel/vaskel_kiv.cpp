// Activation: turning the configuration just read into the running name
// service. One pass, in a fixed order; every ordinary failure is reported
// on the way and the remaining steps still run.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vaskel/core/assertion.h"
#include "vaskel/core/process_state.h"
#include "vaskel/core/vaskel_comp.h"
#include "vaskel/os/system.h"
#include "vaskel/platform/log_event.h"
#include "vaskel/platform/oxa.h"
#include "vaskel/platform/zep_addr.h"
#include "vaskel/resolver/generated_file.h"
#include "vaskel/resolver/named_conf_texts.h"
#include "vaskel/resolver/named_watch.h"
#include "vaskel/resolver/names.h"
#include "vaskel/resolver/resolver.h"
#include "vaskel/trace/trace_log.h"

namespace {

const char kFn[] = "activate_config";

bool is_true(const char* value) { return value != nullptr && std::strcmp(value, "True") == 0; }
bool is_static(const char* value) { return value != nullptr && std::strcmp(value, "Static") == 0; }

// The value after its two-character tag; the empty text when the value is
// shorter than its tag.
char* after_tag(char* value) {
  static char empty[1] = "";
  return value != nullptr && value[0] != '\0' && value[1] != '\0' ? value + 2 : empty;
}

struct ZoneChoice {
  const char* zone_file;
  const char* command;
};

ZoneChoice choose_zone(bool v4, bool v6) {
  if (v4 && v6) return {"/var/named/localhost.dualstack.forward", "named -c /etc/named.conf"};
  if (v4) return {"/var/named/localhost.v4.forward", "named -4 -c /etc/named.conf"};
  if (v6) return {"/var/named/localhost.v6.forward", "named -6 -c /etc/named.conf"};
  return {nullptr, nullptr};
}

// Written whole or not at all: through a temporary sibling that replaces
// the file only once every byte is on disk, so a full disk never leaves rndc
// a cut key.
void write_rndc_conf() {
  const char kTemp[] = "/etc/rndc.conf.tmp";
  FILE* file = os().create_file(kTemp, 0600);
  if (file == nullptr) {
    TraceLog::instance()->printf("%s:%s\n", kFn, std::strerror(errno));
    return;
  }
  std::fprintf(file, "%s", rndc_options_text());
  std::fprintf(file, "%s", rndc_key_block().c_str());
  int error = close_whole(file);
  bool written = error == 0;
  if (written && (os().sync_file(kTemp) != 0 || os().rename(kTemp, "/etc/rndc.conf") != 0)) {
    written = false;
    error = errno;
  }
  if (!written) {
    TraceLog::instance()->printf("%s:%s\n", kFn, std::strerror(error));
    os().unlink(kTemp);
    return;
  }
  os().sync_directory("/etc");
}

}  // namespace

// Every commit is also a chance for a named the daemon has given up on,
// unless its activation started or stopped named itself.
void vaskel_comp::activate_config(bool first_config) {
  int decisions = named_watcher->decisions();
  activate(first_config, false);
  if (named_watcher->decisions() == decisions) named_watcher->try_again();
}

void vaskel_comp::activate_dhcp_recheck() { activate(false, true); }

bool vaskel_comp::address_family_enabled(const char* tagged) const {
  return (is_true(current_config.values[kAttrIpv4Enable]) && std::strncmp(tagged, "1-", 2) == 0) ||
         (is_true(current_config.values[kAttrIpv6Enable]) && std::strncmp(tagged, "2-", 2) == 0);
}

void vaskel_comp::apply_host_name() {
  char* value = current_config.values[kAttrLocalHostname];
  char* name = after_tag(value);
  // The first label becomes the kernel's host name, and other programs put
  // the host name into shell commands and file names: anything but a plain
  // label is refused whole. Nothing is announced or recorded then, so what
  // the other components know stays what the kernel holds.
  const char* first = name + std::strspn(name, ".");
  size_t first_length = std::strcspn(first, ".");
  if (first_length > 0 && !is_host_label(first, first_length)) {
    TraceLog::instance()->printf("%s: ignored host name: not a plain host-name label\n", kFn);
    return;
  }
  TraceLog::instance()->printf("%s: sending hostname event\n", kFn);
  Timeval now;
  Oxa_Event event(90, 0, 256, &now);
  event.scope = 2;
  char* edata = static_cast<char*>(event.data());
  if (edata == nullptr)
    __assert_fail("edata", "vaskel_kiv", 746, "void vaskel_comp::activate_config(bool)");

  std::memset(edata, 0, 256);
  std::strncpy(edata, name, 256);
  event.data_valid = 1;
  if (event.announce(this, nullptr) == 0) {
    TraceLog::instance()->printf("%s: event.announce() failed\n", kFn);
  }
  // The event and the attribute carry the value as configured, domain and
  // all, even when the domain cannot stand in /etc/resolv.conf: only the
  // search list below leaves such a domain out.
  if (rk_client.setAttrReq(1001, 1, "Oper.System.Eth.0.AssignedHostname",
                           value != nullptr ? value : "", 1) != 0) {
    TraceLog::instance()->printf("%s: failed to set %s\n", kFn,
                                 "Oper.System.Eth.0.AssignedHostname");
  }

  if (name[0] == '\0') {
    os().set_host_name("switch", 6);
    return;
  }
  // Cut in place: the host name keeps the first label, the local domain
  // points at the rest of the same text.
  char* rest = nullptr;
  char* label = strtok_r(name, ".", &rest);
  if (label != nullptr && os().set_host_name(label, std::strlen(label)) != 0) {
    int error = errno;
    TraceLog::instance()->printf("%s: sethostname(%s, %d) failed: %s\n", kFn, name,
                                 static_cast<int>(std::strlen(name)), std::strerror(error));
  }
  local_domain = strtok_r(nullptr, "", &rest);
  if (local_domain != nullptr) {
    size_t length = std::strlen(local_domain);
    if (length > 0 && local_domain[length - 1] == '.') local_domain[length - 1] = '\0';
    // A domain that is nothing but the dot, or that holds a blank or a line
    // end, cannot stand in /etc/resolv.conf.
    if (local_domain[0] == '\0') {
      local_domain = nullptr;
    } else if (!is_plain_word(local_domain)) {
      TraceLog::instance()->printf("%s: ignored local domain: not a plain name\n", kFn);
      local_domain = nullptr;
    }
  }
}

void vaskel_comp::activate(bool first_config, bool dhcp_recheck) {
  ConfigSnapshot& cur = current_config;
  TraceLog::instance()->printf("%s (first_config=%d)\n", kFn, first_config ? 1 : 0);

  if (first_config) {
    // A named left running by an earlier run of the daemon, or none at all,
    // with a named.conf it already wrote: either way named must be
    // (re)started for this process to know it runs, whatever the servers.
    named_conf_changed = true;
    write_rndc_conf();
    apply_host_name();
  } else {
    // A re-check applies the DHCP files to the configuration in effect,
    // whose host name the activation after its read has applied already
    // (and cut in place): running the step again would cut the first label.
    const char* before = previous_config.values[kAttrLocalHostname];
    if (!dhcp_recheck &&
        (before == nullptr || std::strcmp(before, cur.values[kAttrLocalHostname]) != 0))
      apply_host_name();

    // The host-name values compare in their cut form, so a change of the
    // domain alone shows only in the local domain itself.
    const char* domain_now = local_domain != nullptr ? local_domain : "";
    if (config_equal(cur, previous_config) && !dhcp_recheck && applied_local_domain == domain_now &&
        !generated_files_stale) {
      TraceLog::instance()->printf("%s: nothing to do, config didn't change\n", kFn);
      return;
    }
  }

  ipv4_enabled = is_true(cur.values[kAttrIpv4Enable]);
  ipv6_enabled = is_true(cur.values[kAttrIpv6Enable]);

  os().unlink("/var/named/localhost");
  ZoneChoice zone = choose_zone(ipv4_enabled, ipv6_enabled);
  if (zone.zone_file != nullptr && os().link(zone.zone_file, "/var/named/localhost") < 0) {
    int error = errno;
    TraceLog::instance()->printf("%s: Link of %s failed, errno=%d\n", kFn, zone.zone_file, error);
    switch_alarm(0, 0x10050034, -1, -1, -1, -1, this,
                 "System resource error - contact technical support");
    switch_alarm(16, 0, -1, -1, -1, -1, this, "%s: Link of %s failed, errno=%d\n", kFn,
                 zone.zone_file, error);
  }

  servers_static = is_static(cur.values[kAttrServerDiscovery]);
  search_list_static = is_static(cur.values[kAttrSearchListDiscovery]);

  if (servers_static) {
    free_server_list();
    int count = 0;
    for (unsigned int id = kAttrServer1; id <= kAttrServer3; ++id) {
      const char* value = cur.values[id];
      if (std::strcmp(value, "0-") == 0 || !address_family_enabled(value)) continue;
      sockaddr_storage address;
      zep_addr_2_sockaddr_storage(value, address);
      char text[46];
      sockaddr_storage_2_str(address, text, 46);
      // A value whose address does not convert has nothing to forward to.
      if (text[0] == '\0') continue;
      servers[count++] = ::strdup(text);
    }
    TraceLog::instance()->printf("%s: servers=%d\n", kFn, count);
  }

  if (search_list_static) {
    free_search_list();
    int count = 0;
    for (unsigned int id = kAttrSearch1; id <= kAttrSearch5; ++id) {
      char* value = cur.values[id];
      if (value[0] == '\0' || std::strcmp(value, "0-") == 0) continue;
      const char* domain = after_tag(value);
      // Nothing after the tag is no domain; a blank or a line end would
      // break /etc/resolv.conf.
      if (domain[0] == '\0') continue;
      if (!is_plain_word(domain)) {
        TraceLog::instance()->printf("%s: ignored search domain: not a plain name\n", kFn);
        continue;
      }
      search_list[count++] = ::strdup(domain);
    }
    TraceLog::instance()->printf("%s: searches=%d\n", kFn, count);
  }

  forget_dhcp_lists_of_other_discovery(this);
  if (!(servers_static && search_list_static)) read_resolv_conf(this);
  generated_files_stale = false;
  write_named_conf(this);
  write_resolv_conf(this);
  applied_local_domain = local_domain != nullptr ? local_domain : "";

  if (!is_true(cur.values[kAttrDnsClientEnable])) {
    TraceLog::instance()->printf("stopping named\n");
    named_watcher->stopped();
    os().run_command(kKillNamedCommand);
    named_running = false;
    forget_dhcp_leases();
    os().unlink("/etc/resolv.conf");
  } else if (servers_static || named_conf_changed) {
    TraceLog::instance()->printf("stopping named\n");
    named_watcher->stopped();
    os().run_command(kKillNamedCommand);
    TraceLog::instance()->printf("restarting named\n");
    named_running = false;
    if (zone.command != nullptr) {
      int status = os().run_command(zone.command);
      named_running = status == 0;
      if (named_running) {
        named_watcher->started(zone.command, !ipv4_enabled);
      } else {
        named_watcher->start_failed(zone.command, !ipv4_enabled, status);
      }
    }
    named_conf_changed = false;
  }
}
