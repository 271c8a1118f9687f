// The switch's application log and alarms. Both records go to the platform's
// log service as class-0 messages.
#ifndef VASKEL_PLATFORM_LOG_EVENT_H_
#define VASKEL_PLATFORM_LOG_EVENT_H_

class Kiv_Component;

class Log_Event {
 public:
  Log_Event();
  static Log_Event* instance_m;
  void open();
  void close();
  bool is_open() const { return open_; }

 private:
  bool open_ = false;
};

void app_log(unsigned int severity, unsigned int message_id, int a, int b, int c, int d,
             unsigned int facility, Kiv_Component* component, const char* fmt, ...)
    __attribute__((format(printf, 9, 10)));

void switch_alarm(unsigned int kind, unsigned int alarm_id, int a, int b, int c, int d,
                  Kiv_Component* component, const char* fmt, ...)
    __attribute__((format(printf, 8, 9)));

#endif  // VASKEL_PLATFORM_LOG_EVENT_H_
