#include "vaskel/trace/trace_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>

#include "vaskel/os/system.h"

TraceLog* trace_log = nullptr;

namespace {

const char kDirectory[] = "/tmp";
const char kFileName[] = "vaskel.out";
const int kGenerations = 5;
const int32_t kLinesPerFile = 999;  // rotate once line_count is above this
const long kRetrySeconds = 60;      // between tries to open a file that failed

void current_path(char (&out)[256]) { snprintf(out, sizeof out, "%s/%s", kDirectory, kFileName); }

void generation_path(int generation, char (&out)[256]) {
  snprintf(out, sizeof out, "%s/%s.%d", kDirectory, kFileName, generation);
}

// Problems with the trace file itself go to syslog.
__attribute__((format(printf, 1, 2))) void notice(const char* fmt, ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  os().log_notice(text);
}

// The current file becomes generation 1, each generation the next, and the
// oldest goes. Renames never follow a link planted at a name.
void rotate() {
  char from[256];
  char to[256];
  generation_path(kGenerations, to);
  os().unlink(to);
  for (int g = kGenerations - 1; g >= 1; --g) {
    generation_path(g, from);
    generation_path(g + 1, to);
    os().rename(from, to);
  }
  current_path(from);
  generation_path(1, to);
  os().rename(from, to);
}

}  // namespace

TraceLog* TraceLog::instance() {
  if (trace_log != nullptr) return trace_log;
  auto* log = new TraceLog();
  // The trace of the run before (one that crashed, say) is what explains
  // this start: it becomes the newest generation rather than being lost.
  char path[256];
  current_path(path);
  if (os().entry_exists(path)) rotate();
  log->open();
  trace_log = log;
  return trace_log;
}

void TraceLog::open() {
  if (file != nullptr) return;

  struct timeval now;
  os().get_time(&now);
  last_open_attempt = now.tv_sec;

  mode_t old_mask = os().umask(0);
  // Made as every system makes it: world-writable with the sticky bit, so
  // that no user can remove or replace another's files in it.
  if (os().mkdir(kDirectory, 01777) != 0) {
    int error = errno;
    if (error != EEXIST) {
      notice("Unable to create VASKEL debug directory %s: %s\n", kDirectory, strerror(error));
      os().umask(old_mask);
      return;
    }
  }

  char path[256];
  current_path(path);
  file = os().create_file(path, 0644);
  if (file == nullptr) notice("Error opening RK debug file %s: %s\n", path, strerror(errno));
  os().umask(old_mask);
  line_count = 1;
}

int TraceLog::printf(const char* fmt, ...) {
  if (file == nullptr) {
    // The file could not be opened (a local user may have put something at
    // its name): tried again at the next rotation point or after a minute,
    // each failure said in syslog, so tracing is never off for good.
    struct timeval now;
    os().get_time(&now);
    long since = static_cast<long>(now.tv_sec - last_open_attempt);
    if (++line_count > kLinesPerFile || since >= kRetrySeconds || since < 0) {
      line_count = 1;
      open();
    }
    if (file == nullptr) return 0;
  } else if (line_count > kLinesPerFile) {
    fclose(file);
    file = nullptr;
    rotate();
    open();
    if (file == nullptr) return 0;
  } else {
    ++line_count;
  }

  struct timeval now;
  os().get_time(&now);
  char stamp[64];
  struct tm local;
  if (os().local_time(&now.tv_sec, &local) != nullptr) {
    strftime(stamp, sizeof stamp, "%m/%d %H:%M:%S", &local);
  } else {
    snprintf(stamp, sizeof stamp, "%ld", static_cast<long>(now.tv_sec));
  }
  size_t used = strlen(stamp);
  snprintf(stamp + used, sizeof stamp - used, ".%.03ld ", static_cast<long>(now.tv_usec / 1000));

  fprintf(file, "%s", stamp);
  va_list args;
  va_start(args, fmt);
  write_escaped(fmt, args);
  va_end(args);
  return fflush(file);
}

void TraceLog::write_escaped(const char* fmt, va_list args) {
  // Outside text (lease tokens, configuration values, names to look up) may
  // hold terminal escapes and line ends; the daemon's own texts are printable
  // with one final line end. Every byte that is not printable ASCII is
  // written as \xHH, except that final line end.
  char small[512];
  va_list again;
  va_copy(again, args);
  int length = vsnprintf(small, sizeof small, fmt, args);
  std::string large;
  const char* text = small;
  if (length >= static_cast<int>(sizeof small)) {
    large.resize(static_cast<size_t>(length) + 1);
    vsnprintf(&large[0], large.size(), fmt, again);
    text = large.c_str();
  }
  va_end(again);
  if (length <= 0) return;
  for (int i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c >= 0x20 && c < 0x7f) || (c == '\n' && i == length - 1)) {
      putc(c, file);
    } else {
      fprintf(file, "\\x%02x", c);
    }
  }
}

void TraceLog::reset_for_tests() {
  if (trace_log == nullptr) return;
  if (trace_log->file != nullptr) fclose(trace_log->file);
  delete trace_log;
  trace_log = nullptr;
}
