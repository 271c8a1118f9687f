#include "vaskel/resolver/generated_file.h"

#include <cerrno>

#include "vaskel/core/process_state.h"
#include "vaskel/core/vaskel_comp.h"
#include "vaskel/platform/log_event.h"
#include "vaskel/trace/trace_log.h"

int close_whole(FILE* file) {
  int err = 0;
  if (std::fflush(file) != 0) {
    err = errno != 0 ? errno : EIO;
  } else if (std::ferror(file) != 0) {
    err = EIO;
  }
  if (std::fclose(file) != 0 && err == 0) err = errno != 0 ? errno : EIO;
  return err;
}

void report_file_failure(vaskel_comp* comp, const char* fn, const char* what, const char* path,
                         int err) {
  generated_files_stale = true;
  TraceLog::instance()->printf("%s: %s of %s failed, errno=%d\n", fn, what, path, err);
  switch_alarm(0, 0x10050034, -1, -1, -1, -1, comp,
               "System resource error - contact technical support");
  switch_alarm(16, 0, -1, -1, -1, -1, comp, "%s: %s of %s failed, errno=%d\n", fn, what, path, err);
}
