// The simulated switch's state that outlives a connection, in one SQLite
// database: the configuration attributes, the operational attributes that
// components write, the application log, the alarms and the monitor's
// acknowledgements.
//
// A new database is seeded with the factory configuration of the 16
// Global.Network. attributes; later opens keep whatever the database holds,
// so an attribute that was unset stays unset. Operational attributes are the
// running system's and start empty each time the store is opened.
//
// A failed statement is never taken for an empty answer: the readers below
// return what they read, and take_error() then tells that a statement
// failed and why. Statements wait up to two seconds for a database that
// another process holds.
//
// Not thread-safe; kivsim is single-threaded.
#ifndef VASKEL_SIM_LIB_STORE_H_
#define VASKEL_SIM_LIB_STORE_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;

using KeyValue = std::pair<std::string, std::string>;

struct AppLogRecord {
  std::string writer;  // the sending component's name, or its address
  uint32_t severity = 0;
  uint32_t message_id = 0;
  int32_t args[4] = {0, 0, 0, 0};
  uint32_t facility = 0;
  std::string text;
};

struct AlarmRecord {
  std::string writer;
  uint32_t kind = 0;
  uint32_t alarm_id = 0;
  int32_t args[4] = {0, 0, 0, 0};
  std::string text;
};

struct AckRecord {
  std::string writer;
  std::string kind;  // "conf_read", "checkpoint" or "shutdown"
  int32_t result = 0;
  uint32_t size = 0;
};

class SimStore {
 public:
  SimStore() = default;
  ~SimStore();
  SimStore(const SimStore&) = delete;
  SimStore& operator=(const SimStore&) = delete;

  // Opens (creating and seeding when new) the database at `path`; ":memory:"
  // gives a private one. False with `error` set on failure.
  bool open(const std::string& path, std::string* error);

  // The factory configuration, in attribute order (attribute id 0 to 15).
  static const std::vector<KeyValue>& factory_config();

  // Configuration attributes. Only the factory keys can be set; every
  // mutator is all or nothing and sets `error` ("unknown attribute KEY", or
  // the database's complaint) when it refuses.
  bool config_get(const std::string& key, std::string* value);
  std::vector<KeyValue> config_list();
  bool config_set(const std::vector<KeyValue>& pairs, std::string* error);
  bool config_unset(const std::string& key, std::string* error);

  // Operational attributes, listed by key.
  bool oper_set(uint32_t id, int32_t type, const std::string& key, const std::string& value,
                const std::string& writer, std::string* error);
  bool oper_get(const std::string& key, std::string* value);
  std::vector<KeyValue> oper_list();

  // Records, listed oldest first.
  bool add_app_log(const AppLogRecord& record, std::string* error);
  std::vector<AppLogRecord> app_logs();
  bool add_alarm(const AlarmRecord& record, std::string* error);
  std::vector<AlarmRecord> alarms();
  bool add_ack(const AckRecord& record, std::string* error);
  std::vector<AckRecord> acks();

  // True, with `error` set, when a statement has failed since the last call.
  bool take_error(std::string* error);

 private:
  bool exec(const char* sql, std::string* error);
  // Sets `error` to the pending statement failure, else the database's last
  // message; returns false.
  bool failed(std::string* error);
  sqlite3* db_ = nullptr;
  std::string failure_;
};

#endif  // VASKEL_SIM_LIB_STORE_H_
