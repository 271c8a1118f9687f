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
// Only regular files are read (never a link, FIFO or device), at most 64 KiB
// of each, and a line too long for the buffer is passed over whole, so that
// its tail is never read as a line of its own.
//
// A re-check takes each file under a private name before reading it and
// removes only that, so a lease written meanwhile waits under the public
// name for the next re-check.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vaskel/core/process_state.h"
#include "vaskel/core/vaskel_comp.h"
#include "vaskel/platform/system.h"
#include "vaskel/platform/zep_addr.h"
#include "vaskel/resolver/names.h"
#include "vaskel/resolver/resolver.h"
#include "vaskel/trace/trace_log.h"

namespace {

constexpr char kFn[] = "read_resolv_conf";

struct DhcpFile {
  const char* path;
  const char* taken_path;  // where a re-check reads it from
  const bool* family_enabled;
  const char* discovery;  // the discovery value whose lists this file fills
};

const DhcpFile kDhcpFiles[] = {
    {"/etc/resolv.conf.tarvex", "/etc/resolv.conf.tarvex.taken", &ipv4_enabled, "Dhcp"},
    {"/etc/resolv.conf.tarvex.v6", "/etc/resolv.conf.tarvex.v6.taken", &ipv6_enabled, "Dhcpv6"},
};

// Which files the running re-check has taken under their private names.
bool taken[2] = {false, false};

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

}  // namespace

void take_dhcp_files() {
  for (int i = 0; i < 2; ++i) {
    taken[i] = os().rename(kDhcpFiles[i].path, kDhcpFiles[i].taken_path) == 0;
  }
}

void release_dhcp_files(bool applied) {
  for (int i = 0; i < 2; ++i) {
    if (!taken[i]) continue;
    taken[i] = false;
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

int read_resolv_conf(vaskel_comp* comp) {
  TraceLog* trace = TraceLog::instance();
  trace->printf("%s: init\n", kFn);
  if (!servers_static) comp->free_server_list();
  if (!search_list_static) comp->free_search_list();

  const char* server_discovery = comp->current_config.values[kAttrServerDiscovery];
  const char* search_discovery = comp->current_config.values[kAttrSearchListDiscovery];
  int server_count = 0;
  int search_count = 0;
  // A file whose lines named servers or domains has been read, even when
  // none of them could be used: re-reading it would give nothing more.
  bool held_tokens = false;
  for (int i = 0; i < 2; ++i) {
    const DhcpFile& dhcp = kDhcpFiles[i];
    if (!*dhcp.family_enabled) continue;
    const char* path = taken[i] ? dhcp.taken_path : dhcp.path;
    FILE* file = os().open_regular_file(path);
    if (file == nullptr) {
      if (errno == ELOOP || errno == EINVAL) {
        trace->printf("%s: ignored %s: not a regular file\n", kFn, dhcp.path);
        // Taken by a re-check: gone for good, so it is not tried again and
        // again while the re-check waits for a lease.
        if (taken[i]) {
          os().unlink(dhcp.taken_path);
          taken[i] = false;
        }
      }
      continue;
    }
    bool servers_wanted = equals(server_discovery, dhcp.discovery);
    bool searches_wanted = equals(search_discovery, dhcp.discovery);
    char line[kLineSize];
    bool too_long = false;
    while (read_line(file, line, &too_long)) {
      if (too_long) {
        trace->printf("%s: ignored a line longer than 255 characters in %s\n", kFn, dhcp.path);
        continue;
      }
      char* rest = nullptr;
      const char* keyword = strtok_r(line, " ", &rest);
      if (keyword == nullptr) continue;
      if (servers_wanted && std::strcmp(keyword, "nameserver") == 0) {
        for (char* token = strtok_r(nullptr, "\t \n", &rest); token != nullptr;
             token = strtok_r(nullptr, "\t \n", &rest)) {
          held_tokens = true;
          if (server_count >= kMaxServers) continue;
          char address[46];
          if (!canonical_address(token, address)) {
            trace->printf("%s: ignored server %s: not a numeric address\n", kFn, token);
            continue;
          }
          comp->servers[server_count++] = strdup(address);
          trace->printf("%s: server=%s\n", kFn, token);
        }
      } else if (searches_wanted && std::strcmp(keyword, "search") == 0) {
        for (char* token = strtok_r(nullptr, "\t \n", &rest); token != nullptr;
             token = strtok_r(nullptr, "\t \n", &rest)) {
          held_tokens = true;
          if (search_count >= kMaxSearchDomains) continue;
          if (!is_plain_word(token)) {
            trace->printf("%s: ignored search domain: not a plain name\n", kFn);
            continue;
          }
          comp->search_list[search_count++] = strdup(token);
          trace->printf("%s: searchlist=%s\n", kFn, token);
        }
      }
    }
    if (std::ftell(file) >= kMaxFileSize && std::fgetc(file) != EOF) {
      trace->printf("%s: ignored what follows the first %ld bytes of %s\n", kFn, kMaxFileSize,
                    dhcp.path);
    }
    std::fclose(file);
  }
  if (server_count != 0 || search_count != 0) return 1;
  return held_tokens ? 1 : 0;
}
