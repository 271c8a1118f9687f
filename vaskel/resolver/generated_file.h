// Installing a generated file (/etc/resolv.conf, /etc/named.conf,
// /etc/rndc.conf): written to a temporary sibling, installed with rename only
// once every byte is on disk and (where a compare command is given) only
// when it differs from the installed file, so that readers see either the
// old or the new file whole, and a power cut leaves one of them. A temporary
// file that is not installed is removed.
#ifndef VASKEL_RESOLVER_GENERATED_FILE_H_
#define VASKEL_RESOLVER_GENERATED_FILE_H_

#include <sys/types.h>

#include <cstdio>
#include <string>

class publisher;
struct dns_settings;

// Flushes and closes `file`: 0 when everything written reached the file,
// else an errno value. A write that failed before the final flush has lost
// its errno by then; it is reported as EIO.
int close_whole(FILE* file);

class staged_file {
 public:
  enum class result { kInstalled, kUnchanged, kFailed };

  // `compare_command` exits 0 when the temporary file and the installed one
  // are the same; null installs every time.
  staged_file(const char* path, const char* temp, mode_t mode, const char* compare_command)
      : path_(path), temp_(temp), mode_(mode), compare_command_(compare_command) {}

  // Creates the temporary sibling; false with failed_step() "open".
  bool open();
  // Writes `text` to the temporary file, then installs it (the directory
  // synced after the rename). After kFailed, failed_step() and error() say
  // where and why.
  result install(const std::string& text);

  const char* path() const { return path_; }
  const char* temp() const { return temp_; }
  // "open", "write" (writing, closing or syncing) or "rename".
  const char* failed_step() const { return failed_step_; }
  int error() const { return error_; }

 private:
  result fail(const char* step, int error);

  const char* path_;
  const char* temp_;
  mode_t mode_;
  const char* compare_command_;
  FILE* file_ = nullptr;
  const char* failed_step_ = "";
  int error_ = 0;
};

// Traces "<fn>: <what> of <path> failed, errno=<err>", raises the
// system-resource alarm with the same text and marks the generated files
// stale.
void report_file_failure(publisher& publish, dns_settings& settings, const char* fn,
                         const char* what, const char* path, int err);

// Installs `text` through `file`, opened: "<fn>: wrote new file" when it was
// installed; a failed rename leaves the generated files stale, any other
// failure is reported as above. True when the file was replaced.
bool install_generated(staged_file& file, const std::string& text, const char* fn,
                       publisher& publish, dns_settings& settings);

#endif  // VASKEL_RESOLVER_GENERATED_FILE_H_
