// /etc/named.conf: named as a forward-only cache whose forwarders are the
// DNS servers in effect, and the publication of those servers as
// "Oper.System.DNSServerList".
//
// The file is written to a temporary sibling and installed with rename only
// when it differs from the installed one, so named sees either the old or the
// new file, and a new file is what makes activation restart named. A
// temporary file that was not written and closed whole is never installed,
// and a temporary file that is not installed is removed.
// The file carries the rndc secret, so it is readable by its owner only.
#include <cstring>
#include <string>

#include "vaskel/config/config_snapshot.h"
#include "vaskel/config/publisher.h"
#include "vaskel/platform/zep_addr.h"
#include "vaskel/resolver/generated_file.h"
#include "vaskel/resolver/named_conf_texts.h"
#include "vaskel/resolver/resolver.h"
#include "vaskel/trace/trace_log.h"

namespace {

constexpr char kCompareCommand[] =
    "/usr/bin/cmp -s /etc/named.conf.tmp /etc/named.conf 2> /dev/null";

constexpr size_t kForwardersSize = 141;
constexpr size_t kTaggedSize = 256;
constexpr size_t kServerListSize = 768;

std::string printed(const char* format, const char* argument) {
  char text[512];
  std::snprintf(text, sizeof(text), format, argument);
  return text;
}

}  // namespace

std::string named_conf_forwarders(const dns_settings& settings) {
  // Each server followed by "; ", within 140 characters. Every server is a
  // forwarder, whatever its family. A server that does not fit whole is left
  // out: half an address would make named refuse the whole file.
  char forwarders[kForwardersSize];
  std::memset(forwarders, 0, sizeof(forwarders));
  for (const std::string& server : settings.servers) {
    if (server.empty()) continue;
    if (std::strlen(forwarders) + server.size() + 2 > sizeof(forwarders) - 1) continue;
    strlcat(forwarders, server.c_str(), sizeof(forwarders));
    strlcat(forwarders, "; ", sizeof(forwarders));
  }
  return forwarders;
}

std::string render_named_conf(const dns_settings& settings, const std::string& cache_size) {
  std::string text = named_text::kOptionsHead;
  if (!cache_size.empty()) text += printed(named_text::kMaxCacheSize, cache_size.c_str());
  text += printed(named_text::kForwarders, named_conf_forwarders(settings).c_str());
  if (settings.ipv4_enabled) text += named_text::kListenV4;
  if (settings.ipv6_enabled) text += named_text::kListenV6;
  text += named_text::kBlockClose;
  text += named_text::kControlsHead;
  if (settings.ipv4_enabled) text += named_text::kControlV4;
  if (settings.ipv6_enabled) text += named_text::kControlV6;
  text += named_text::kBlockClose;
  text += rndc_key_block();
  if (settings.ipv4_enabled) text += named_text::kReverseZoneV4;
  if (settings.ipv6_enabled) text += named_text::kReverseZoneV6;
  text += named_text::kLocalhostZone;
  return text;
}

published_list published_server_list(const dns_settings& settings) {
  // The servers of the enabled families as comma-separated tagged texts,
  // "0-" when there is none. A server whose text does not fit whole in what
  // is left of the value is left out rather than cut.
  published_list out;
  char value[kServerListSize] = "";
  bool kept_any = false;
  for (const std::string& server : settings.servers) {
    if (server.empty()) break;
    char tagged[kTaggedSize];
    int result = str_2_zep_addr(server.c_str(), tagged, sizeof(tagged));
    if (result != 0) {
      out.notes.push_back("rk_update_dns_servers: str_2_zep_addr failed (" +
                          std::to_string(result) + ")");
      continue;
    }
    bool keep = (settings.ipv4_enabled && std::strncmp(tagged, "1-", 2) == 0) ||
                (settings.ipv6_enabled && std::strncmp(tagged, "2-", 2) == 0);
    if (!keep) continue;
    if (std::strlen(value) + std::strlen(tagged) + 1 >= sizeof(value)) continue;
    strlcat(value, tagged, sizeof(value));
    strlcat(value, ",", sizeof(value));
    kept_any = true;
  }
  if (kept_any) {
    value[std::strlen(value) - 1] = '\0';
  } else {
    std::strcpy(value, "0-");
  }
  out.value = value;
  return out;
}

int rk_update_dns_servers(const dns_settings& settings, publisher& publish) {
  published_list list = published_server_list(settings);
  for (const std::string& note : list.notes) TraceLog::instance()->printf("%s\n", note.c_str());
  return publish.set_attribute(kAttrDnsServerList, kKeyDnsServerList, list.value.c_str());
}

void write_named_conf(dns_settings& settings, const std::string& cache_size, publisher& publish) {
  static const char kFn[] = "write_named_conf";
  staged_file file("/etc/named.conf", "/etc/named.conf.tmp", 0600, kCompareCommand);
  if (!file.open()) {
    report_file_failure(publish, settings, kFn, "open", file.temp(), file.error());
    return;
  }
  TraceLog* trace = TraceLog::instance();
  trace->printf("%s: forwarders=%s\n", "write_named_conf_forwarders",
                named_conf_forwarders(settings).c_str());
  rk_update_dns_servers(settings, publish);
  if (install_generated(file, render_named_conf(settings, cache_size), kFn, publish, settings))
    settings.named_conf_changed = true;
}
