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

#include <cstring>

#include "vaskel/config/config_snapshot.h"
#include "vaskel/config/publisher.h"
#include "vaskel/platform/zep_addr.h"
#include "vaskel/resolver/generated_file.h"
#include "vaskel/resolver/resolver.h"
#include "vaskel/trace/trace_log.h"

namespace {

constexpr char kFn[] = "write_resolv_conf";
constexpr char kCompareCommand[] =
    "/usr/bin/cmp -s /etc/resolv.conf.tmp /etc/resolv.conf 2> /dev/null";

constexpr size_t kSearchListSize = 1275;

// Appends "3-<name>," to the published list when the whole piece fits, so a
// name is either published entirely or not at all.
void publish_domain(char* list, const char* name) {
  if (std::strlen(list) + 2 + std::strlen(name) + 1 >= kSearchListSize) return;
  strlcat(list, "3-", kSearchListSize);
  strlcat(list, name, kSearchListSize);
  strlcat(list, ",", kSearchListSize);
}

}  // namespace

resolv_conf_text render_resolv_conf(const dns_settings& settings, bool dns_client_enabled) {
  resolv_conf_text out;
  const std::vector<std::string>& entries = settings.search_list;
  const std::string& local_domain = settings.local_domain;
  bool has_domain = !local_domain.empty();
  size_t count = entries.size() < kMaxSearchDomains ? entries.size() : kMaxSearchDomains;

  // Entry pass: the local domain itself is left out.
  bool kept[kMaxSearchDomains] = {};
  for (size_t i = 0; i < count; ++i) {
    const char* entry = entries[i].c_str();
    if (!has_domain) {
      kept[i] = true;
      out.notes.push_back(entries[i] + "; unique[" + std::to_string(i) + "]=true");
    } else if (strcasecmp(entry, local_domain.c_str()) == 0) {
      kept[i] = false;
      out.notes.push_back(entries[i] + " unique[" + std::to_string(i) + "]=true");
    } else {
      kept[i] = true;
    }
  }

  // Duplicate pass: the first occurrence of a name is the one written.
  for (size_t j = 0; j + 1 < count; ++j) {
    if (!kept[j]) continue;
    for (size_t k = j + 1; k < count; ++k) {
      if (strcasecmp(entries[k].c_str(), entries[j].c_str()) == 0) {
        kept[k] = false;
        out.notes.push_back(entries[j] + "; unique[" + std::to_string(j) + "]=false");
      }
    }
  }

  bool search_line = count > 0 || (has_domain && (settings.ipv4_enabled || settings.ipv6_enabled) &&
                                   dns_client_enabled);
  if (search_line) {
    char published[kSearchListSize] = "";
    out.text += "search";
    if (has_domain) {
      out.text += " " + local_domain;
      publish_domain(published, local_domain.c_str());
    }
    for (size_t i = 0; i < count; ++i) {
      if (!kept[i]) continue;
      out.text += " " + entries[i];
      publish_domain(published, entries[i].c_str());
    }
    out.text += "\n";
    size_t length = std::strlen(published);
    if (length > 0) {
      published[length - 1] = '\0';  // the final comma
      out.published = published;
    } else {
      out.published = "0-";  // nothing fitted
    }
  } else {
    out.published = "0-";
  }

  if (settings.ipv4_enabled) {
    out.text += "nameserver 127.0.0.1\n";
  } else if (settings.ipv6_enabled) {
    out.text += "nameserver ::1\n";
  }
  return out;
}

void write_resolv_conf(const ConfigSnapshot& config, dns_settings& settings, publisher& publish) {
  staged_file file("/etc/resolv.conf", "/etc/resolv.conf.tmp", 0644, kCompareCommand);
  if (!file.open()) {
    report_file_failure(publish, settings, kFn, "open", file.temp(), file.error());
    return;
  }
  settings.trim_search_dots();
  resolv_conf_text rendered =
      render_resolv_conf(settings, is_true(config.values[kAttrDnsClientEnable]));
  TraceLog* trace = TraceLog::instance();
  for (const std::string& note : rendered.notes) trace->printf("%s\n", note.c_str());
  publish.set_attribute(kAttrDnsSearchList, kKeyDnsSearchList, rendered.published.c_str());
  install_generated(file, rendered.text, kFn, publish, settings);
}
