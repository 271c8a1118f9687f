// The debug trace: every part of the daemon reports what it does and what goes
// wrong as time-stamped lines in /tmp/vaskel.out, reached only through
// TraceLog::instance()->printf(). The file is flushed after every line and
// rotated into five numbered generations (/tmp/vaskel.out.1 the newest) when
// it is full, and also when the process starts, so that the trace of the run
// before survives in /tmp/vaskel.out.1. Problems with the trace file
// itself go to syslog at priority 5. When the file cannot be opened, lines are
// dropped and the open is tried again at the next rotation point or after a
// minute. Bytes of the formatted text that are not printable ASCII (other
// than the final line end) are written as \xHH, so outside text cannot
// forge lines or send escapes to whoever reads the trace.
//
// The daemon runs as root and the file lives in world-writable /tmp, so the
// current file is created afresh with System::create_file at mode 0644: an
// existing name is removed first and the new file is created exclusively, so a
// link or FIFO planted at the name is never followed or opened, and other
// users cannot write to the trace.
//
// Not thread-safe; the daemon is single-threaded.
#ifndef VASKEL_TRACE_TRACE_LOG_H_
#define VASKEL_TRACE_TRACE_LOG_H_

#include <cstdarg>
#include <cstdint>
#include <cstdio>

class TraceLog {
 public:
  // The process's trace, created and opened on first use. Never null. A failed
  // open is retried by printf.
  static TraceLog* instance();

  // Creates the trace file afresh when none is open; resets line_count.
  void open();

  // Writes one line: the time stamp "MM/DD HH:MM:SS.mmm ", then the caller's
  // formatted text, which carries its own line end. Returns the result of
  // fflush, or 0 when nothing was written.
  int printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  // For tests only: closes and deletes the process's trace and clears
  // trace_log, so the next instance() starts afresh.
  static void reset_for_tests();

  FILE* file = nullptr;        // the open trace file; null when none is open
  int32_t line_count = 1;      // lines accounted to the open file, or dropped since an open failed
  long last_open_attempt = 0;  // seconds since the epoch

 private:
  TraceLog() = default;
  void write_escaped(const char* fmt, va_list args);
};

// The process's one TraceLog; null until the first trace call.
extern TraceLog* trace_log;

#endif  // VASKEL_TRACE_TRACE_LOG_H_
