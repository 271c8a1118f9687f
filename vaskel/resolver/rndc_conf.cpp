// /etc/rndc.conf: what rndc needs to reach the named the daemon runs. It
// carries the rndc secret, so it is readable by its owner only, and it is
// written whole or not at all, so that a full disk never leaves rndc a cut
// key.
#include <cstring>

#include "vaskel/resolver/generated_file.h"
#include "vaskel/resolver/named_conf_texts.h"
#include "vaskel/resolver/resolver.h"
#include "vaskel/trace/trace_log.h"

std::string render_rndc_conf() { return std::string(rndc_options_text()) + rndc_key_block(); }

void write_rndc_conf() {
  staged_file file("/etc/rndc.conf", "/etc/rndc.conf.tmp", 0600, nullptr);
  if (!file.open() || file.install(render_rndc_conf()) == staged_file::result::kFailed) {
    TraceLog::instance()->printf("%s:%s\n", "activate_config", std::strerror(file.error()));
  }
}
