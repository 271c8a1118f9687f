// What the daemon tells the rest of the switch: the operational attributes
// it publishes in the store, the system-resource alarm and its application
// log records. The writers of the resolver's files and the configuration
// reader go through this, never through the store client or the log calls
// themselves, so what they publish is said in one place.
#ifndef VASKEL_CONFIG_PUBLISHER_H_
#define VASKEL_CONFIG_PUBLISHER_H_

class Kiv_Component;
class rkClient;

class publisher {
 public:
  // The system-resource alarm: the code the switch's alarm service knows,
  // raised with a fixed text, then the detail as a second record.
  static constexpr unsigned int kResourceAlarm = 0x10050034;
  // The forwarders' alarm: raised (kind 0) when no DNS forwarder answers,
  // cleared (kind 1, a text with "cleared" in it) when one does again.
  static constexpr unsigned int kForwarderAlarm = 0x10050035;
  static constexpr unsigned int kAlarmRaised = 0;
  static constexpr unsigned int kAlarmCleared = 1;
  // The daemon's application-log message ids.
  static constexpr unsigned int kLogNamedWatch = 0x84000098;
  static constexpr unsigned int kLogConfigNotApplied = 0x84000099;
  static constexpr unsigned int kLogForwarders = 0x8400009a;
  static constexpr unsigned int kLogRefusedValue = 0x8400009b;

  // `source` is the component the records are from.
  publisher(rkClient& store, Kiv_Component* source) : store_(store), source_(source) {}

  // Writes `value` to the operational attribute `id` (`key`); the store
  // client's result (0: sent).
  int set_attribute(unsigned int id, const char* key, const char* value);
  // Raises the system-resource alarm with `detail` (printf format).
  void resource_alarm(const char* detail, ...) __attribute__((format(printf, 2, 3)));
  // Raises or clears the forwarders' alarm with `text`, with an
  // application-log record of the same text.
  void forwarder_alarm(bool raised, const char* text);
  // An application-log record of `severity` with message id `id`.
  void app_log(unsigned int severity, unsigned int id, const char* text, ...)
      __attribute__((format(printf, 4, 5)));

  Kiv_Component* source() const { return source_; }

 private:
  rkClient& store_;
  Kiv_Component* source_;
};

#endif  // VASKEL_CONFIG_PUBLISHER_H_
