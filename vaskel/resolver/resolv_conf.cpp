// /etc/resolv.conf: the system resolver always asks the local named (over
// IPv4 when IPv4 is enabled, else over IPv6); the configured DNS servers
// reach named as forwarders. The file's only other line is "search": the
// local domain and the search list, cleaned of trailing dots, of the local
// domain itself and of duplicates (compared without regard to case). The
// search domains in effect are published as "Oper.System.DNSSearchList".
//
// Installed like /etc/named.conf: through a temporary sibling, renamed into
// place only when its content differs, never when it was not written and
// closed whole, and removed when it is not installed. Everyone may read it.
#include <strings.h>

#include <cerrno>
#include <cstring>

#include "vaskel/core/process_state.h"
#include "vaskel/core/vaskel_comp.h"
#include "vaskel/os/system.h"
#include "vaskel/platform/log_event.h"
#include "vaskel/platform/zep_addr.h"
#include "vaskel/resolver/generated_file.h"
#include "vaskel/resolver/resolver.h"
#include "vaskel/trace/trace_log.h"

namespace {

constexpr char kFn[] = "write_resolv_conf";
constexpr char kResolvConf[] = "/etc/resolv.conf";
constexpr char kResolvConfTmp[] = "/etc/resolv.conf.tmp";
constexpr char kCompareCommand[] =
    "/usr/bin/cmp -s /etc/resolv.conf.tmp /etc/resolv.conf 2> /dev/null";
constexpr mode_t kResolvConfPerms = 0644;

constexpr size_t kSearchListSize = 1275;

bool is_true(const char* value) { return value != nullptr && std::strcmp(value, "True") == 0; }

// Appends "3-<name>," to the published list when the whole piece fits, so a
// name is either published entirely or not at all.
void publish_domain(char* list, const char* name) {
  if (std::strlen(list) + 2 + std::strlen(name) + 1 >= kSearchListSize) return;
  strlcat(list, "3-", kSearchListSize);
  strlcat(list, name, kSearchListSize);
  strlcat(list, ",", kSearchListSize);
}

}  // namespace

void write_resolv_conf(vaskel_comp* comp) {
  FILE* file = os().create_file(kResolvConfTmp, kResolvConfPerms);
  if (file == nullptr) {
    report_file_failure(comp, kFn, "open", kResolvConfTmp, errno);
    return;
  }
  TraceLog* trace = TraceLog::instance();
  char** entries = comp->search_list;

  // Entry pass: drop one trailing dot in place, and the local domain itself.
  bool kept[kMaxSearchDomains] = {};
  int count = 0;
  for (; count < kMaxSearchDomains && entries[count] != nullptr; ++count) {
    char* entry = entries[count];
    size_t length = std::strlen(entry);
    if (length > 0 && entry[length - 1] == '.') entry[length - 1] = '\0';
    if (local_domain == nullptr) {
      kept[count] = true;
      trace->printf("%s; unique[%d]=true\n", entry, count);
    } else if (strcasecmp(entry, local_domain) == 0) {
      kept[count] = false;
      trace->printf("%s unique[%d]=true\n", entry, count);
    } else {
      kept[count] = true;
    }
  }

  // Duplicate pass: the first occurrence of a name is the one written.
  for (int j = 0; j + 1 < count; ++j) {
    if (!kept[j]) continue;
    for (int k = j + 1; k < count; ++k) {
      if (strcasecmp(entries[k], entries[j]) == 0) {
        kept[k] = false;
        trace->printf("%s; unique[%d]=false\n", entries[j], j);
      }
    }
  }

  char* const* values = comp->current_config.values;
  bool search_line = count > 0 || (local_domain != nullptr && (ipv4_enabled || ipv6_enabled) &&
                                   is_true(values[kAttrDnsClientEnable]));
  if (search_line) {
    char published[kSearchListSize] = "";
    std::fprintf(file, "%s", "search");
    if (local_domain != nullptr) {
      std::fprintf(file, " %s", local_domain);
      publish_domain(published, local_domain);
    }
    for (int i = 0; i < count; ++i) {
      if (!kept[i]) continue;
      std::fprintf(file, " %s", entries[i]);
      publish_domain(published, entries[i]);
    }
    std::fprintf(file, "%s", "\n");
    size_t length = std::strlen(published);
    if (length > 0) {
      published[length - 1] = '\0';  // the final comma
    } else {
      std::strcpy(published, "0-");  // nothing fitted
    }
    rk_client.setAttrReq(1003, 1, "Oper.System.DNSSearchList", published, 1);
  } else {
    rk_client.setAttrReq(1003, 1, "Oper.System.DNSSearchList", "0-", 1);
  }

  if (is_true(values[kAttrIpv4Enable])) {
    std::fprintf(file, "%s\n", "nameserver 127.0.0.1");
  } else if (is_true(values[kAttrIpv6Enable])) {
    std::fprintf(file, "%s\n", "nameserver ::1");
  }

  int err = close_whole(file);
  if (err != 0) {
    os().unlink(kResolvConfTmp);
    report_file_failure(comp, kFn, "write", kResolvConfTmp, err);
    return;
  }
  if (os().run_command(kCompareCommand) == 0) {
    os().unlink(kResolvConfTmp);
    return;
  }
  if (os().sync_file(kResolvConfTmp) != 0) {
    int err = errno;
    os().unlink(kResolvConfTmp);
    report_file_failure(comp, kFn, "write", kResolvConfTmp, err);
    return;
  }
  if (os().rename(kResolvConfTmp, kResolvConf) != 0) {
    int err = errno;
    os().unlink(kResolvConfTmp);
    generated_files_stale = true;
    trace->printf("%s: rename failed, errno=%d\n", kFn, err);
    return;
  }
  // The new name survives a power cut only once the directory is on disk.
  os().sync_directory("/etc");
  trace->printf("%s: wrote new file\n", kFn);
}
