/*
 * Writes a generated file to a temporary sibling and installs it by rename. staged_file::open
 * creates the temporary file. install writes the text, closes it through close_whole, and skips
 * the install when the compare command exits 0; otherwise it syncs the file, renames it and syncs
 * the directory. Any failure after opening unlinks the temporary file and records the step and
 * errno. install_generated turns the outcome into traces, the stale flag and an alarm.
 */
#include "vaskel/resolver/generated_file.h"

#include <cerrno>
#include <cstring>

#include "vaskel/config/publisher.h"
#include "vaskel/os/system.h"
#include "vaskel/resolver/dns_settings.h"
#include "vaskel/trace/trace_log.h"

int close_whole(FILE* file) {
  int err = 0;
  if (std::fflush(file) != 0) {
    // Falls back to EIO when fflush failed but left errno at 0, so a failure never returns 0.
    err = errno != 0 ? errno : EIO;
  } else if (std::ferror(file) != 0) {
    err = EIO;
  }
  // fclose runs even after a flush error, so the stream is always released; the first error found
  // is the one returned.
  if (std::fclose(file) != 0 && err == 0) err = errno != 0 ? errno : EIO;
  return err;
}

bool staged_file::open() {
  file_ = os().create_file(temp_, mode_);
  if (file_ != nullptr) return true;
  failed_step_ = "open";
  error_ = errno;
  return false;
}

staged_file::result staged_file::fail(const char* step, int error) {
  os().unlink(temp_);
  failed_step_ = step;
  error_ = error;
  return result::kFailed;
}

staged_file::result staged_file::install(const std::string& text) {
  std::fputs(text.c_str(), file_);
  int err = close_whole(file_);
  // close_whole has closed the stream whatever it returned, so file_ must not be used again.
  file_ = nullptr;
  if (err != 0) return fail("write", err);
  if (compare_command_ != nullptr && os().run_command(compare_command_) == 0) {
    os().unlink(temp_);
    return result::kUnchanged;
  }
  if (os().sync_file(temp_) != 0) return fail("write", errno);
  if (os().rename(temp_, path_) != 0) return fail("rename", errno);
  // The new name survives a power cut only once the directory is on disk.
  std::string directory(path_);
  // Keeps everything up to the last slash, then drops that slash unless only the root is left:
  // "/etc/named.conf" gives "/etc/" and then "/etc", while "/x" gives "/" and stays "/".
  directory.erase(directory.find_last_of('/') + 1);
  if (directory.size() > 1) directory.pop_back();
  os().sync_directory(directory.c_str());
  return result::kInstalled;
}

void report_file_failure(publisher& publish, dns_settings& settings, const char* fn,
                         const char* what, const char* path, int err) {
  settings.generated_files_stale = true;
  TraceLog::instance()->printf("%s: %s of %s failed, errno=%d\n", fn, what, path, err);
  publish.resource_alarm("%s: %s of %s failed, errno=%d\n", fn, what, path, err);
}

bool install_generated(staged_file& file, const std::string& text, const char* fn,
                       publisher& publish, dns_settings& settings) {
  switch (file.install(text)) {
    case staged_file::result::kInstalled:
      TraceLog::instance()->printf("%s: wrote new file\n", fn);
      return true;
    case staged_file::result::kUnchanged:
      return false;
    case staged_file::result::kFailed:
      break;
  }
  // fail() has already removed the temporary file and the old file stays installed, so a failed
  // rename is only traced and marks the files stale, with no alarm.
  if (std::strcmp(file.failed_step(), "rename") == 0) {
    settings.generated_files_stale = true;
    TraceLog::instance()->printf("%s: rename failed, errno=%d\n", fn, file.error());
  } else {
    report_file_failure(publish, settings, fn, file.failed_step(), file.temp(), file.error());
  }
  return false;
}
