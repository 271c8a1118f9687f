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
// taken, and they are stored in their canonical text (the form static
// servers take), so that three always fit named.conf's forwarders and the
// published list is what named uses. Search domains must be plain words.
// Only regular files are read (a link is followed to one, never to a FIFO
// or device), at most 64 KiB of each, and a line too long for the buffer is
// passed over whole, so that its tail is never read as a line of its own.
//
// A DHCP client's file is its lease: the lines it holds replace whatever the
// client supplied before, and a file that holds no "nameserver" or "search"
// line at all (what the hooks write when the lease is lost) withdraws it.
// The daemon keeps the part of each lease it applied under a name of its own
// (/etc/resolv.conf.tarvex.applied, /etc/resolv.conf.tarvex.v6.applied), so
// that once the client's file is gone (a re-check removes it) every later
// activation, and every later run of the daemon, still finds the servers and
// domains in effect. The kept lease goes when a newer lease replaces it,
// when the client withdraws it, when the discovery of a list it fed no
// longer names its file, and when the DNS client is disabled.
//
// A re-check takes each file under a private name before reading it and
// removes only that, so a lease written meanwhile waits under the public
// name for the next re-check. A file reached through a link is read where
// it is and left there: the link belongs to the device's layout, and what
// it leads to to the DHCP client.
#include "vaskel/resolver/dhcp_files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vaskel/config/config_snapshot.h"
#include "vaskel/os/system.h"
#include "vaskel/platform/zep_addr.h"
#include "vaskel/resolver/generated_file.h"
#include "vaskel/resolver/names.h"
#include "vaskel/resolver/resolver.h"
#include "vaskel/trace/trace_log.h"

namespace {

constexpr char kFn[] = "read_resolv_conf";
constexpr char kKeepFn[] = "keep_lease";

struct DhcpFile {
  const char* path;        // where the DHCP client's hook leaves its lease
  const char* taken_path;  // where a re-check reads it from
  const char* kept_path;   // the part of the lease last applied
  const char* kept_temp;   // written whole before it replaces kept_path
  bool ipv6;               // read while IPv6 (else IPv4) is enabled
  const char* discovery;   // the discovery value whose lists this file fills
};

const DhcpFile kDhcpFiles[] = {
    {"/etc/resolv.conf.tarvex", "/etc/resolv.conf.tarvex.taken", "/etc/resolv.conf.tarvex.applied",
     "/etc/resolv.conf.tarvex.applied.tmp", false, "Dhcp"},
    {"/etc/resolv.conf.tarvex.v6", "/etc/resolv.conf.tarvex.v6.taken",
     "/etc/resolv.conf.tarvex.v6.applied", "/etc/resolv.conf.tarvex.v6.applied.tmp", true,
     "Dhcpv6"},
};

// Lines are at most 255 characters; a lease file is at most this long.
constexpr int kLineSize = 256;
constexpr long kMaxFileSize = 64 * 1024;

bool equals(const char* value, const char* expected) {
  return value != nullptr && std::strcmp(value, expected) == 0;
}

// The canonical text of a plain numeric IPv4 or IPv6 address, as inet_pton
// reads them (no zone id, no port, no prefix length) and inet_ntop writes
// them; false for anything else.
bool canonical_address(const char* text, char (&out)[46]) {
  char tagged[256];
  if (str_2_zep_addr(text, tagged, sizeof(tagged)) != 0) return false;
  sockaddr_storage address;
  zep_addr_2_sockaddr_storage(tagged, address);
  sockaddr_storage_2_str(address, out, sizeof(out));
  return out[0] != '\0';
}

// Reads one line of at most 255 characters into `line`. A longer line is
// passed over whole and reported by `too_long`; false at the end of the file
// or of what is read of it.
bool read_line(FILE* file, char (&line)[kLineSize], bool* too_long) {
  *too_long = false;
  for (;;) {
    if (std::ftell(file) >= kMaxFileSize) return false;
    if (std::fgets(line, sizeof(line), file) == nullptr) return false;
    size_t length = std::strlen(line);
    if (length < sizeof(line) - 1 || line[length - 1] == '\n') return true;
    int next = std::getc(file);
    if (next == EOF || next == '\n') return true;  // exactly 255 characters
    while (next != EOF && next != '\n' && std::ftell(file) < kMaxFileSize) next = std::getc(file);
    *too_long = true;
    return true;
  }
}

// What one file supplies to the lists it feeds.
struct Lease {
  bool has_lines = false;             // a "nameserver" or "search" line, usable or not
  std::vector<std::string> servers;   // canonical texts, at most kMaxServers
  std::vector<std::string> searches;  // at most kMaxSearchDomains
};

// Reads `file` (named `shown` in the trace): the usable servers when
// `servers_wanted`, the usable search domains when `searches_wanted`, each
// traced as it is taken unless `quiet`.
Lease parse_lease(FILE* file, const char* shown, bool servers_wanted, bool searches_wanted,
                  bool quiet = false) {
  TraceLog* trace = quiet ? nullptr : TraceLog::instance();
  Lease lease;
  char line[kLineSize];
  bool too_long = false;
  while (read_line(file, line, &too_long)) {
    if (too_long) {
      if (trace != nullptr)
        trace->printf("%s: ignored a line longer than 255 characters in %s\n", kFn, shown);
      continue;
    }
    char* rest = nullptr;
    const char* keyword = strtok_r(line, " ", &rest);
    if (keyword == nullptr) continue;
    bool nameserver = std::strcmp(keyword, "nameserver") == 0;
    bool search = std::strcmp(keyword, "search") == 0;
    if (nameserver || search) lease.has_lines = true;
    if (nameserver && servers_wanted) {
      for (char* token = strtok_r(nullptr, "\t \n", &rest); token != nullptr;
           token = strtok_r(nullptr, "\t \n", &rest)) {
        if (lease.servers.size() >= kMaxServers) continue;
        char address[46];
        if (!canonical_address(token, address)) {
          if (trace != nullptr)
            trace->printf("%s: ignored server %s: not a numeric address\n", kFn, token);
          continue;
        }
        lease.servers.emplace_back(address);
        if (trace != nullptr) trace->printf("%s: server=%s\n", kFn, token);
      }
    } else if (search && searches_wanted) {
      for (char* token = strtok_r(nullptr, "\t \n", &rest); token != nullptr;
           token = strtok_r(nullptr, "\t \n", &rest)) {
        if (lease.searches.size() >= kMaxSearchDomains) continue;
        if (!is_plain_word(token)) {
          if (trace != nullptr) trace->printf("%s: ignored search domain: not a plain name\n", kFn);
          continue;
        }
        lease.searches.emplace_back(token);
        if (trace != nullptr) trace->printf("%s: searchlist=%s\n", kFn, token);
      }
    }
  }
  if (std::ftell(file) >= kMaxFileSize && std::fgetc(file) != EOF) {
    if (trace != nullptr)
      trace->printf("%s: ignored what follows the first %ld bytes of %s\n", kFn, kMaxFileSize,
                    shown);
  }
  return lease;
}

// The whole text of a small regular file, "" when it cannot be read.
std::string read_small_file(const char* path) {
  std::string text;
  FILE* file = os().open_regular_file(path);
  if (file == nullptr) return text;
  char buffer[4096];
  size_t got;
  while (text.size() < static_cast<size_t>(kMaxFileSize) &&
         (got = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
    text.append(buffer, got);
  }
  std::fclose(file);
  return text;
}

// The kept lease's text: its lines in the lease files' own format, so that
// it is read back like one.
std::string kept_text(const Lease& lease) {
  std::string text =
      "# The DHCP lease vaskel applied last: in effect until the DHCP client\n"
      "# replaces or withdraws it. Written by the daemon; do not edit.\n";
  if (!lease.servers.empty()) {
    text += "nameserver";
    for (const std::string& server : lease.servers) text += " " + server;
    text += "\n";
  }
  if (!lease.searches.empty()) {
    text += "search";
    for (const std::string& domain : lease.searches) text += " " + domain;
    text += "\n";
  }
  return text;
}

void forget_kept_lease(const DhcpFile& dhcp) {
  if (os().unlink(dhcp.kept_path) == 0) {
    TraceLog::instance()->printf("%s: withdrew the lease kept in %s\n", kKeepFn, dhcp.kept_path);
  }
}

// Keeps what `lease` supplied as the lease in effect: written only when it
// changed (so renewals do not wear the flash), through a temporary sibling
// that is synced before it replaces the old one, so that a power cut leaves
// either lease whole. A lease that supplied nothing is not kept at all.
void keep_lease(const DhcpFile& dhcp, const Lease& lease) {
  if (lease.servers.empty() && lease.searches.empty()) {
    forget_kept_lease(dhcp);
    return;
  }
  std::string text = kept_text(lease);
  if (read_small_file(dhcp.kept_path) == text) return;
  int error = 0;
  FILE* file = os().create_file(dhcp.kept_temp, 0644);
  if (file == nullptr) {
    error = errno;
  } else {
    std::fputs(text.c_str(), file);
    error = close_whole(file);
    if (error == 0 &&
        (os().sync_file(dhcp.kept_temp) != 0 || os().rename(dhcp.kept_temp, dhcp.kept_path) != 0)) {
      error = errno;
    }
  }
  if (error != 0) {
    // The lease is applied all the same; only a later start without the
    // client's file would miss it.
    TraceLog::instance()->printf("%s: cannot keep the lease in %s: %s\n", kKeepFn, dhcp.kept_path,
                                 std::strerror(error));
    os().unlink(dhcp.kept_temp);
    return;
  }
  os().sync_directory("/etc");
}

}  // namespace

void dhcp_lease_files::restore_taken() {
  for (const DhcpFile& dhcp : kDhcpFiles) {
    if (os().link(dhcp.taken_path, dhcp.path) != 0) {
      if (errno == ENOENT) continue;  // nothing was taken
      // EEXIST: a newer lease at the public name supersedes the one taken.
      if (errno == EEXIST || os().rename(dhcp.taken_path, dhcp.path) != 0) {
        if (errno == EEXIST) os().unlink(dhcp.taken_path);
        continue;
      }
    } else {
      os().unlink(dhcp.taken_path);
    }
    TraceLog::instance()->printf("%s: gave back %s, taken by an earlier run\n",
                                 "restore_taken_dhcp_files", dhcp.path);
  }
}

void dhcp_lease_files::take() {
  for (int i = 0; i < 2; ++i) {
    const DhcpFile& dhcp = kDhcpFiles[i];
    // Renaming a link would take the link away from the device's layout.
    taken_[i] = !os().is_symbolic_link(dhcp.path) && os().rename(dhcp.path, dhcp.taken_path) == 0;
  }
}

void dhcp_lease_files::release(bool applied) {
  for (int i = 0; i < 2; ++i) {
    if (!taken_[i]) continue;
    taken_[i] = false;
    const DhcpFile& dhcp = kDhcpFiles[i];
    // Not applied: back under the public name for the next re-check, unless
    // a newer file is there by now.
    if (!applied && os().link(dhcp.taken_path, dhcp.path) != 0 && errno != EEXIST) {
      os().rename(dhcp.taken_path, dhcp.path);
      continue;
    }
    os().unlink(dhcp.taken_path);
  }
}

void dhcp_lease_files::forget_lists_of_other_discovery(const ConfigSnapshot& config) {
  const char* server_discovery = config.values[kAttrServerDiscovery];
  const char* search_discovery = config.values[kAttrSearchListDiscovery];
  for (const DhcpFile& dhcp : kDhcpFiles) {
    FILE* file = os().open_regular_file(dhcp.kept_path);
    if (file == nullptr) continue;
    Lease kept = parse_lease(file, dhcp.kept_path, true, true, true);
    std::fclose(file);
    Lease stays = kept;
    if (!equals(server_discovery, dhcp.discovery)) stays.servers.clear();
    if (!equals(search_discovery, dhcp.discovery)) stays.searches.clear();
    if (stays.servers == kept.servers && stays.searches == kept.searches) continue;
    TraceLog::instance()->printf(
        "%s: the discovery of a list changed: %s keeps %zu servers, %zu search domains\n",
        "forget_dhcp_lists", dhcp.kept_path, stays.servers.size(), stays.searches.size());
    keep_lease(dhcp, stays);
  }
}

void dhcp_lease_files::forget_leases() {
  for (const DhcpFile& dhcp : kDhcpFiles) {
    // A link stays: it belongs to the device's layout, not to a lease.
    if (!os().is_symbolic_link(dhcp.path)) os().unlink(dhcp.path);
    forget_kept_lease(dhcp);
  }
}

int dhcp_lease_files::read_resolv_conf(const ConfigSnapshot& config, dns_settings& settings) {
  TraceLog* trace = TraceLog::instance();
  trace->printf("%s: init\n", kFn);
  if (!settings.servers_static) settings.clear_servers();
  if (!settings.search_list_static) settings.clear_search_list();

  const char* server_discovery = config.values[kAttrServerDiscovery];
  const char* search_discovery = config.values[kAttrSearchListDiscovery];
  bool client_file_read = false;
  bool unreadable_link = false;
  for (int i = 0; i < 2; ++i) {
    const DhcpFile& dhcp = kDhcpFiles[i];
    if (!(dhcp.ipv6 ? settings.ipv6_enabled : settings.ipv4_enabled)) continue;
    bool servers_wanted = equals(server_discovery, dhcp.discovery);
    bool searches_wanted = equals(search_discovery, dhcp.discovery);
    if (!servers_wanted && !searches_wanted) continue;

    Lease lease;
    FILE* file = os().open_regular_file(taken_[i] ? dhcp.taken_path : dhcp.path);
    if (file != nullptr) {
      lease = parse_lease(file, dhcp.path, servers_wanted, searches_wanted);
      std::fclose(file);
      client_file_read = true;
      if (!lease.has_lines) trace->printf("%s: %s withdraws the lease\n", kFn, dhcp.path);
      keep_lease(dhcp, lease);
    } else {
      if (errno == ELOOP || errno == EINVAL) {
        trace->printf("%s: ignored %s: not a regular file\n", kFn, dhcp.path);
        if (taken_[i]) {
          // Taken by a re-check: gone for good, so it is not tried again and
          // again while the re-check waits for a lease.
          os().unlink(dhcp.taken_path);
          taken_[i] = false;
        } else if (os().is_symbolic_link(dhcp.path)) {
          // A link is not removed; trying it again would only refuse it again.
          unreadable_link = true;
        }
      }
      // No new lease: the one applied before stands.
      FILE* kept = os().open_regular_file(dhcp.kept_path);
      if (kept != nullptr) {
        trace->printf("%s: using the lease kept in %s\n", kFn, dhcp.kept_path);
        lease = parse_lease(kept, dhcp.kept_path, servers_wanted, searches_wanted);
        std::fclose(kept);
      }
    }
    list_source source = dhcp.ipv6 ? list_source::kDhcpv6 : list_source::kDhcp;
    for (const std::string& server : lease.servers) {
      if (settings.servers.size() < kMaxServers) settings.add_server(server, source);
    }
    for (const std::string& domain : lease.searches) {
      if (settings.search_list.size() < kMaxSearchDomains) settings.add_search(domain, source);
    }
  }
  if (client_file_read) return kDhcpLeaseRead;
  return unreadable_link ? kDhcpUnreadable : kDhcpNothing;
}
