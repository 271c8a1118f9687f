/*
 * Passes what the daemon publishes to the store client and to the platform's alarm and log calls,
 * with source_ as the component of every record. The variadic methods first render their format
 * into a fixed buffer through format(). They then hand the result on as a single "%s" argument, so
 * a "%" inside the detail is never read as a format a second time.
 */
#include "vaskel/config/publisher.h"

#include <cstdarg>
#include <cstdio>

#include "vaskel/platform/log_event.h"
#include "vaskel/platform/rk_client.h"

namespace {

// The platform's records take a text, not a format with its arguments; what
// the daemon says fits in one.
struct formatted {
  // vsnprintf cuts a longer text to 1023 bytes and still ends it with a NUL, so a long detail is
  // shortened rather than overflowing.
  char text[1024];
};

formatted format(const char* fmt, va_list args) {
  formatted out;
  std::vsnprintf(out.text, sizeof(out.text), fmt, args);
  return out;
}

}  // namespace

int publisher::set_attribute(unsigned int id, const char* key, const char* value) {
  return store_.setAttrReq(id, 1, key, value, 1);
}

void publisher::resource_alarm(const char* detail, ...) {
  va_list args;
  va_start(args, detail);
  formatted text = format(detail, args);
  va_end(args);
  switch_alarm(0, kResourceAlarm, -1, -1, -1, -1, source_,
               "System resource error - contact technical support");
  // The detail goes in a second call with first argument 16, after the fixed text under
  // kResourceAlarm.
  switch_alarm(16, 0, -1, -1, -1, -1, source_, "%s", text.text);
}

void publisher::forwarder_alarm(bool raised, const char* text) {
  switch_alarm(raised ? kAlarmRaised : kAlarmCleared, kForwarderAlarm, -1, -1, -1, -1, source_,
               "%s", text);
  ::app_log(raised ? 3 : 5, kLogForwarders, -1, -1, -1, -1, 8, source_, "%s", text);
}

void publisher::app_log(unsigned int severity, unsigned int id, const char* text, ...) {
  va_list args;
  va_start(args, text);
  formatted out = format(text, args);
  va_end(args);
  ::app_log(severity, id, -1, -1, -1, -1, 8, source_, "%s", out.text);
}
