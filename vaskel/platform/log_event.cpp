/*
 * Formats a printf-style text and sends it, with the record's numeric fields, as one class-0
 * message to the log service through the bus's send, which queues instead of waiting; the send's
 * result is not passed back. Log_Event only keeps an open flag.
 */
#include "vaskel/platform/log_event.h"

#include <cstdarg>
#include <cstdio>

#include "vaskel/platform/kiv.h"

Log_Event* Log_Event::instance_m = nullptr;

Log_Event::Log_Event() = default;
void Log_Event::open() { open_ = true; }
void Log_Event::close() { open_ = false; }

namespace {

std::string format_text(const char* fmt, va_list args) {
  char text[1024];
  // vsnprintf truncates to 1023 characters plus the terminator, so a 2000-character text keeps its
  // first 1023; an encoding error gives an empty text.
  int n = std::vsnprintf(text, sizeof(text), fmt, args);
  if (n < 0) return std::string();
  return std::string(text);
}

}  // namespace

void app_log(unsigned int severity, unsigned int message_id, int a, int b, int c, int d,
             unsigned int facility, Kiv_Component*, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = format_text(fmt, args);
  va_end(args);
  Kiv_PayloadWriter w;
  w.u32(severity).u32(message_id).i32(a).i32(b).i32(c).i32(d).u32(facility).text(text);
  Kiv_Bus::instance().send(kiv_class::kPlatform, kiv_code::kAppLog, kKivLogService, w.take());
}

void switch_alarm(unsigned int kind, unsigned int alarm_id, int a, int b, int c, int d,
                  Kiv_Component*, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = format_text(fmt, args);
  va_end(args);
  Kiv_PayloadWriter w;
  w.u32(kind).u32(alarm_id).i32(a).i32(b).i32(c).i32(d).text(text);
  Kiv_Bus::instance().send(kiv_class::kPlatform, kiv_code::kAlarm, kKivLogService, w.take());
}
