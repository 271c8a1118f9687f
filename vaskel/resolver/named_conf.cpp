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
#include <cerrno>
#include <cstring>
#include <string>

#include "vaskel/core/process_state.h"
#include "vaskel/core/vaskel_comp.h"
#include "vaskel/os/system.h"
#include "vaskel/platform/log_event.h"
#include "vaskel/platform/zep_addr.h"
#include "vaskel/resolver/generated_file.h"
#include "vaskel/resolver/named_conf_texts.h"
#include "vaskel/resolver/resolver.h"
#include "vaskel/trace/trace_log.h"

namespace {

constexpr char kNamedConf[] = "/etc/named.conf";
constexpr char kNamedConfTmp[] = "/etc/named.conf.tmp";
constexpr char kCompareCommand[] =
    "/usr/bin/cmp -s /etc/named.conf.tmp /etc/named.conf 2> /dev/null";
constexpr mode_t kNamedConfPerms = 0600;

constexpr size_t kForwardersSize = 141;
constexpr size_t kTaggedSize = 256;
constexpr size_t kServerListSize = 768;

bool is_true(const char* value) { return value != nullptr && std::strcmp(value, "True") == 0; }

}  // namespace

void write_named_conf(vaskel_comp* comp) {
  static const char kFn[] = "write_named_conf";
  FILE* file = os().create_file(kNamedConfTmp, kNamedConfPerms);
  if (file == nullptr) {
    report_file_failure(comp, kFn, "open", kNamedConfTmp, errno);
    return;
  }
  write_named_conf_forwarders(comp, file);
  write_named_conf_body(comp, file);
  int err = close_whole(file);
  if (err != 0) {
    os().unlink(kNamedConfTmp);
    report_file_failure(comp, kFn, "write", kNamedConfTmp, err);
    return;
  }

  if (os().run_command(kCompareCommand) == 0) {
    os().unlink(kNamedConfTmp);
    return;
  }
  if (os().sync_file(kNamedConfTmp) != 0) {
    int err = errno;
    os().unlink(kNamedConfTmp);
    report_file_failure(comp, kFn, "write", kNamedConfTmp, err);
    return;
  }
  if (os().rename(kNamedConfTmp, kNamedConf) != 0) {
    int err = errno;
    os().unlink(kNamedConfTmp);
    generated_files_stale = true;
    TraceLog::instance()->printf("%s: rename failed, errno=%d\n", kFn, err);
    return;
  }
  // The new name survives a power cut only once the directory is on disk.
  os().sync_directory("/etc");
  TraceLog::instance()->printf("%s: wrote new file\n", kFn);
  named_conf_changed = true;
}

int write_named_conf_forwarders(vaskel_comp* comp, FILE* file) {
  // Each server followed by "; ", within 140 characters. Every server is a
  // forwarder, whatever its family. A server that does not fit whole is left
  // out: half an address would make named refuse the whole file.
  char forwarders[kForwardersSize];
  std::memset(forwarders, 0, sizeof(forwarders));
  for (const char* server : comp->servers) {
    if (server == nullptr || server[0] == '\0') continue;
    if (std::strlen(forwarders) + std::strlen(server) + 2 > sizeof(forwarders) - 1) continue;
    strlcat(forwarders, server, sizeof(forwarders));
    strlcat(forwarders, "; ", sizeof(forwarders));
  }
  TraceLog::instance()->printf("%s: forwarders=%s\n", "write_named_conf_forwarders", forwarders);
  std::fprintf(file, "%s", named_text::kOptionsHead);
  std::fprintf(file, named_text::kForwarders, forwarders);
  return rk_update_dns_servers(comp);
}

void write_named_conf_body(vaskel_comp* comp, FILE* file) {
  char* const* values = comp->current_config.values;
  if (is_true(values[kAttrIpv4Enable])) std::fprintf(file, "%s", named_text::kListenV4);
  if (is_true(values[kAttrIpv6Enable])) std::fprintf(file, "%s", named_text::kListenV6);
  std::fprintf(file, "%s", named_text::kBlockClose);
  std::fprintf(file, "%s", named_text::kControlsHead);
  if (is_true(values[kAttrIpv4Enable])) std::fprintf(file, "%s", named_text::kControlV4);
  if (is_true(values[kAttrIpv6Enable])) std::fprintf(file, "%s", named_text::kControlV6);
  std::fprintf(file, "%s", named_text::kBlockClose);
  std::fprintf(file, "%s", rndc_key_block().c_str());
  if (is_true(values[kAttrIpv4Enable])) std::fprintf(file, "%s", named_text::kReverseZoneV4);
  if (is_true(values[kAttrIpv6Enable])) std::fprintf(file, "%s", named_text::kReverseZoneV6);
  std::fprintf(file, "%s", named_text::kLocalhostZone);
}

int rk_update_dns_servers(vaskel_comp* comp) {
  // The servers of the enabled families as comma-separated tagged texts,
  // "0-" when there is none. A server whose text does not fit whole in what
  // is left of the value is left out rather than cut.
  char value[kServerListSize] = "";
  bool kept_any = false;
  for (const char* server : comp->servers) {
    if (server == nullptr || server[0] == '\0') break;
    char tagged[kTaggedSize];
    int result = str_2_zep_addr(server, tagged, sizeof(tagged));
    if (result != 0) {
      TraceLog::instance()->printf("%s: str_2_zep_addr failed (%d)\n", "rk_update_dns_servers",
                                   result);
      continue;
    }
    bool keep = (ipv4_enabled && std::strncmp(tagged, "1-", 2) == 0) ||
                (ipv6_enabled && std::strncmp(tagged, "2-", 2) == 0);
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
  return rk_client.setAttrReq(1002, 1, "Oper.System.DNSServerList", value, 1);
}
