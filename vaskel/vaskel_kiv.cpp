// Activation: turning the configuration just read into the running name
// service. One pass, in a fixed order; every ordinary failure is reported
// on the way and the remaining steps still run.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "vaskel/config/attr_table.h"
#include "vaskel/config/settings.h"
#include "vaskel/core/assertion.h"
#include "vaskel/core/vaskel_comp.h"
#include "vaskel/os/system.h"
#include "vaskel/platform/oxa.h"
#include "vaskel/platform/zep_addr.h"
#include "vaskel/resolver/names.h"
#include "vaskel/resolver/resolver.h"
#include "vaskel/trace/trace_log.h"

namespace {

const char kFn[] = "activate_config";

// The value after its two-character tag; the empty text when the value is
// shorter than its tag.
char* after_tag(char* value) {
  static char empty[1] = "";
  return value != nullptr && value[0] != '\0' && value[1] != '\0' ? value + 2 : empty;
}

struct ZoneChoice {
  const char* zone_file;
  // named's command line; empty with no family enabled.
  std::string command;
};

// `user`, unless empty, is the user named changes to once it holds its port.
ZoneChoice choose_zone(bool v4, bool v6, const std::string& user) {
  std::string named = user.empty() ? "named " : "named -u " + user + " ";
  if (v4 && v6) return {"/var/named/localhost.dualstack.forward", named + "-c /etc/named.conf"};
  if (v4) return {"/var/named/localhost.v4.forward", named + "-4 -c /etc/named.conf"};
  if (v6) return {"/var/named/localhost.v6.forward", named + "-6 -c /etc/named.conf"};
  return {nullptr, ""};
}

// named started as `user` reads its configuration and writes its folder
// (its pid-file, its keys) after it has changed to that user: the folder
// and what is in it become the user's, and /etc/named.conf readable by the
// user's group, still by no one else (it holds the rndc key). Run as root,
// named keeps too few privileges to write a folder it does not own, so
// without a user (again) both are root's. Said in the trace when it fails;
// named's own start then says the rest.
void give_named_its_files(const std::string& user) {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t conf_perms = 0600;
  if (!user.empty()) {
    if (!os().find_user(user.c_str(), &uid, &gid)) {
      TraceLog::instance()->printf("%s: no user %s for named\n", kFn, user.c_str());
      return;
    }
    conf_perms = 0640;
  }
  const char* whose = user.empty() ? "root" : user.c_str();
  if (os().set_owner("/etc/named.conf", kKeepOwner, gid, conf_perms) != 0) {
    int error = errno;
    TraceLog::instance()->printf("%s: /etc/named.conf for %s: %s\n", kFn, whose,
                                 std::strerror(error));
  }
  if (os().hand_over_directory("/var/named", uid, gid) != 0) {
    int error = errno;
    TraceLog::instance()->printf("%s: /var/named for %s: %s\n", kFn, whose, std::strerror(error));
  }
}

std::string listed(const std::vector<std::string>& items) {
  if (items.empty()) return "none";
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : " ") + item;
  return text;
}

std::string counted(size_t count, const char* what) {
  return std::to_string(count) + " " + what + (count == 1 ? "" : "s");
}

// What is in effect after an activation, once: a line in the system log for
// whoever runs the switch (never more often than the configuration or the
// leases change) and the service manager's status.
void say_applied(const dns_settings& settings, bool dns_client_enabled, bool dhcp_recheck) {
  std::string what = dhcp_recheck ? "DHCP leases applied: " : "configuration applied: ";
  std::string status = "STATUS=configured: ";
  if (dns_client_enabled) {
    what +=
        "servers " + listed(settings.servers) + "; search domains " + listed(settings.search_list);
    status += counted(settings.servers.size(), "server") + ", " +
              counted(settings.search_list.size(), "search domain");
  } else {
    what += "DNS client disabled, named stopped";
    status += "DNS client disabled";
  }
  os().log_notice(what.c_str());
  os().notify_service_manager(status.c_str());
}

}  // namespace

// Every commit is also a chance for a named the daemon has given up on,
// unless its activation started or stopped named itself.
void vaskel_comp::activate_config(bool first_config) {
  int decisions = named_.decisions();
  activate(first_config, false);
  if (named_.decisions() == decisions) named_.try_again();
}

void vaskel_comp::activate_dhcp_recheck() { activate(false, true); }

bool vaskel_comp::address_family_enabled(const char* tagged) const {
  const ConfigSnapshot& cur = config_.current();
  return (is_true(cur.values[kAttrIpv4Enable]) && std::strncmp(tagged, "1-", 2) == 0) ||
         (is_true(cur.values[kAttrIpv6Enable]) && std::strncmp(tagged, "2-", 2) == 0);
}

void vaskel_comp::refuse_value(unsigned int id, const char* value, const char* why) {
  refused_value refused{id, kAttrKeys[id], escaped(value != nullptr ? value : ""), why};
  publish_.app_log(4, publisher::kLogRefusedValue, "%s=%s refused: %s", refused.key.c_str(),
                   refused.value.c_str(), why);
  settings_.refused.push_back(std::move(refused));
}

void vaskel_comp::apply_host_name() {
  char* value = config_.current_for_activation().values[kAttrLocalHostname];
  char* name = after_tag(value);
  // The host name is cut in place below; a refusal names it as configured.
  std::string configured = value != nullptr ? value : "";
  settings_.forget_refused(kAttrLocalHostname, kAttrLocalHostname);
  // The first label becomes the kernel's host name, and other programs put
  // the host name into shell commands and file names: anything but a plain
  // label is refused whole. Nothing is announced or recorded then, so what
  // the other components know stays what the kernel holds.
  const char* first = name + std::strspn(name, ".");
  size_t first_length = std::strcspn(first, ".");
  if (first_length > 0 && !is_host_label(first, first_length)) {
    TraceLog::instance()->printf("%s: ignored host name: not a plain host-name label\n", kFn);
    refuse_value(kAttrLocalHostname, configured.c_str(), "not a plain host-name label");
    return;
  }
  TraceLog::instance()->printf("%s: sending hostname event\n", kFn);
  Timeval now;
  Oxa_Event event(kiv_event::kHostNameCategory, 0, 256, &now);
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
  if (publish_.set_attribute(kAttrAssignedHostname, kKeyAssignedHostname,
                             value != nullptr ? value : "") != 0) {
    TraceLog::instance()->printf("%s: failed to set %s\n", kFn, kKeyAssignedHostname);
  }

  if (name[0] == '\0') {
    os().set_host_name("switch", 6);
    settings_.host_name = "switch";
    return;
  }
  // Cut in place: the host name keeps the first label, which is the form
  // later reads compare against; the local domain is a copy of the rest.
  char* rest = nullptr;
  char* label = strtok_r(name, ".", &rest);
  if (label != nullptr && os().set_host_name(label, std::strlen(label)) != 0) {
    int error = errno;
    TraceLog::instance()->printf("%s: sethostname(%s, %d) failed: %s\n", kFn, name,
                                 static_cast<int>(std::strlen(name)), std::strerror(error));
  }
  if (label != nullptr) settings_.host_name = label;
  const char* domain = strtok_r(nullptr, "", &rest);
  std::string local_domain = domain != nullptr ? domain : "";
  if (!local_domain.empty() && local_domain.back() == '.') local_domain.pop_back();
  // A domain that is nothing but the dot, or that holds a blank or a line
  // end, cannot stand in /etc/resolv.conf.
  if (!local_domain.empty() && !is_plain_word(local_domain.c_str())) {
    TraceLog::instance()->printf("%s: ignored local domain: not a plain name\n", kFn);
    refuse_value(kAttrLocalHostname, configured.c_str(),
                 "its domain cannot stand in /etc/resolv.conf");
    local_domain.clear();
  }
  settings_.local_domain = local_domain;
}

void vaskel_comp::activate(bool first_config, bool dhcp_recheck) {
  const ConfigSnapshot& cur = config_.current();
  dns_settings& settings = settings_;
  TraceLog::instance()->printf("%s (first_config=%d)\n", kFn, first_config ? 1 : 0);

  if (first_config) {
    // A named left running by an earlier run of the daemon, or none at all,
    // with a named.conf it already wrote: either way named must be
    // (re)started for this process to know it runs, whatever the servers.
    settings.named_conf_changed = true;
    write_rndc_conf();
    apply_host_name();
  } else {
    // A re-check applies the DHCP files to the configuration in effect,
    // whose host name the activation after its read has applied already
    // (and cut in place): running the step again would cut the first label.
    const char* before = config_.previous().values[kAttrLocalHostname];
    if (!dhcp_recheck &&
        (before == nullptr || std::strcmp(before, cur.values[kAttrLocalHostname]) != 0))
      apply_host_name();

    // The host-name values compare in their cut form, so a change of the
    // domain alone shows only in the local domain itself.
    if (config_equal(cur, config_.previous()) && !dhcp_recheck &&
        settings.applied_local_domain == settings.local_domain && !settings.generated_files_stale) {
      TraceLog::instance()->printf("%s: nothing to do, config didn't change\n", kFn);
      return;
    }
  }

  settings.ipv4_enabled = is_true(cur.values[kAttrIpv4Enable]);
  settings.ipv6_enabled = is_true(cur.values[kAttrIpv6Enable]);

  os().unlink("/var/named/localhost");
  ZoneChoice zone = choose_zone(settings.ipv4_enabled, settings.ipv6_enabled, named_user());
  if (zone.zone_file != nullptr && os().link(zone.zone_file, "/var/named/localhost") < 0) {
    int error = errno;
    TraceLog::instance()->printf("%s: Link of %s failed, errno=%d\n", kFn, zone.zone_file, error);
    publish_.resource_alarm("%s: Link of %s failed, errno=%d\n", kFn, zone.zone_file, error);
  }

  settings.servers_static = is_static(cur.values[kAttrServerDiscovery]);
  settings.search_list_static = is_static(cur.values[kAttrSearchListDiscovery]);

  settings.activations++;
  settings.forget_refused(kAttrServer1, kAttrServer3);
  settings.forget_refused(kAttrSearch1, kAttrSearch5);
  if (settings.servers_static) {
    settings.clear_servers();
    for (unsigned int id = kAttrServer1; id <= kAttrServer3; ++id) {
      const char* value = cur.values[id];
      if (value[0] == '\0' || std::strcmp(value, "0-") == 0) continue;
      bool address_tag = std::strncmp(value, "1-", 2) == 0 || std::strncmp(value, "2-", 2) == 0;
      if (address_tag && !address_family_enabled(value)) continue;
      char text[46] = "";
      if (address_tag) {
        sockaddr_storage address;
        zep_addr_2_sockaddr_storage(value, address);
        sockaddr_storage_2_str(address, text, 46);
      }
      // A value whose address does not convert has nothing to forward to.
      if (text[0] == '\0') {
        TraceLog::instance()->printf("%s: ignored server: not an address\n", kFn);
        refuse_value(id, value, "not an address");
        continue;
      }
      settings.add_server(text, list_source::kStatic);
    }
    TraceLog::instance()->printf("%s: servers=%d\n", kFn,
                                 static_cast<int>(settings.servers.size()));
  }

  if (settings.search_list_static) {
    settings.clear_search_list();
    for (unsigned int id = kAttrSearch1; id <= kAttrSearch5; ++id) {
      char* value = cur.values[id];
      if (value[0] == '\0' || std::strcmp(value, "0-") == 0) continue;
      const char* domain = after_tag(value);
      // Nothing after the tag is no domain; a blank or a line end would
      // break /etc/resolv.conf.
      if (domain[0] == '\0') continue;
      if (!is_plain_word(domain)) {
        TraceLog::instance()->printf("%s: ignored search domain: not a plain name\n", kFn);
        refuse_value(id, value, "cannot stand in /etc/resolv.conf");
        continue;
      }
      settings.add_search(domain, list_source::kStatic);
    }
    TraceLog::instance()->printf("%s: searches=%d\n", kFn,
                                 static_cast<int>(settings.search_list.size()));
  }

  // A re-check that changed no list has nothing new to say.
  std::vector<std::string> servers_before = settings.servers;
  std::vector<std::string> search_before = settings.search_list;
  dhcp_files_.forget_lists_of_other_discovery(cur);
  if (!(settings.servers_static && settings.search_list_static))
    dhcp_files_.read_resolv_conf(cur, settings);
  settings.generated_files_stale = false;
  write_named_conf(settings, named_cache_size(), publish_);
  write_resolv_conf(cur, settings, publish_);
  settings.applied_local_domain = settings.local_domain;

  bool dns_client_enabled = is_true(cur.values[kAttrDnsClientEnable]);
  if (!dhcp_recheck || settings.servers != servers_before || settings.search_list != search_before)
    say_applied(settings, dns_client_enabled, dhcp_recheck);
  if (!dns_client_enabled) {
    TraceLog::instance()->printf("stopping named\n");
    named_.stop();
    dhcp_files_.forget_leases();
    os().unlink("/etc/resolv.conf");
  } else if (settings.servers_static || settings.named_conf_changed) {
    TraceLog::instance()->printf("stopping named\n");
    named_.stop();
    TraceLog::instance()->printf("restarting named\n");
    if (!zone.command.empty()) {
      give_named_its_files(named_user());
      named_.start(zone.command.c_str(), !settings.ipv4_enabled);
    }
    settings.named_conf_changed = false;
  }
  // The forwarders may have changed, and so may whether they answer.
  health_.set_forwarders(settings.servers, is_true(cur.values[kAttrDnsClientEnable]));
}
