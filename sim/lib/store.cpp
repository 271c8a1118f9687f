/*
 * Keeps the simulated switch's lasting state in one SQLite database. open() creates any missing
 * tables, empties the operational table and, on the first open only, seeds the configuration from
 * the factory list, all inside one immediate transaction. Each accessor builds a short-lived
 * Statement that prepares, binds, steps and finalizes itself. The first statement failure is kept
 * in failure_, where take_error() hands it out and clears it, and failed() turns it into an error
 * message. Configuration rows carry their factory position so listings keep attribute order, and
 * log, alarm and acknowledgement rows get an AUTOINCREMENT seq so they list oldest first.
 */
#include "sim/lib/store.h"

#include <sqlite3.h>

#include <ctime>

namespace {

// Every table is created with IF NOT EXISTS, so reopening an existing database keeps its rows;
// only the time and writer columns, never the numeric fields, are required.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS meta(name TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS config(key TEXT PRIMARY KEY, value TEXT NOT NULL,"
    "  position INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS oper(key TEXT PRIMARY KEY, id INTEGER NOT NULL,"
    "  type INTEGER NOT NULL, value TEXT NOT NULL, writer TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS app_log(seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  time INTEGER NOT NULL, writer TEXT NOT NULL, severity INTEGER, message_id INTEGER,"
    "  a INTEGER, b INTEGER, c INTEGER, d INTEGER, facility INTEGER, text TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS alarms(seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  time INTEGER NOT NULL, writer TEXT NOT NULL, kind INTEGER, alarm_id INTEGER,"
    "  a INTEGER, b INTEGER, c INTEGER, d INTEGER, text TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS acks(seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  time INTEGER NOT NULL, writer TEXT NOT NULL, kind TEXT NOT NULL, result INTEGER,"
    "  size INTEGER);";

// One prepared statement; binds by position from 1 and finalizes itself. A
// failure to prepare or to step is written to `failure` (the first one
// only), with the statement's text, so that the store can report it.
class Statement {
 public:
  // When preparing fails, SQLite leaves stmt_ null, so ok() is false and step() returns
  // SQLITE_ERROR without recording a second failure.
  Statement(sqlite3* db, std::string* failure, const char* sql)
      : db_(db), sql_(sql), failure_(failure) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) fail();
  }
  // Finalizing a null statement does nothing, and copying is deleted so that no two objects
  // finalize the same handle.
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  Statement& bind(int i, const std::string& s) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string may go away before step();
    // passing the size keeps any embedded zero bytes.
    sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bind(int i, int64_t v) {
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() {
    if (stmt_ == nullptr) return SQLITE_ERROR;
    int rc = sqlite3_step(stmt_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail();
    return rc;
  }
  // Only SQLITE_DONE counts as success, so a statement that still returns a row also reports
  // false.
  bool run() { return step() == SQLITE_DONE; }
  // Must be called between rows of a loop before rebinding; the old bindings stay in place until
  // they are overwritten.
  void reset() { sqlite3_reset(stmt_); }
  std::string text(int col) {
    const unsigned char* t = sqlite3_column_text(stmt_, col);
    // A NULL column, or no current row, reads as the empty string.
    return t ? reinterpret_cast<const char*>(t) : "";
  }
  int64_t integer(int col) { return sqlite3_column_int64(stmt_, col); }

 private:
  // Only the first failure is kept, so that later failures caused by it do not hide the root
  // cause; with a null failure_ nothing is recorded.
  void fail() {
    if (failure_ != nullptr && failure_->empty()) {
      *failure_ = std::string(sqlite3_errmsg(db_)) + " (" + sql_ + ")";
    }
  }

  sqlite3* db_;
  const char* sql_;
  std::string* failure_;
  sqlite3_stmt* stmt_ = nullptr;
};

// How long a statement waits for a database that another process holds.
constexpr int kBusyTimeoutMs = 2000;

// Index of the key in the factory list, or -1 for an unknown key; for example
// "Global.Network.DNSServers" is at index 5.
int factory_position(const std::string& key) {
  const auto& factory = SimStore::factory_config();
  for (size_t i = 0; i < factory.size(); ++i) {
    if (factory[i].first == key) return static_cast<int>(i);
  }
  return -1;
}

// Reads columns 0 and 1 until step() stops returning rows, so a failing step ends the list early;
// the failure is then found in failure_, not in the result.
std::vector<KeyValue> pairs(Statement& st) {
  std::vector<KeyValue> out;
  while (st.step() == SQLITE_ROW) out.emplace_back(st.text(0), st.text(1));
  return out;
}

int64_t now() { return static_cast<int64_t>(time(nullptr)); }

}  // namespace

// db_ is null when open() was never called or failed, and closing a null handle does nothing.
SimStore::~SimStore() { sqlite3_close(db_); }

const std::vector<KeyValue>& SimStore::factory_config() {
  // Built once on first use; the order of the entries is both the position column and the
  // attribute id.
  static const std::vector<KeyValue> factory = {
      {"Global.Network.IPv4Enable", "True"},
      {"Global.Network.IPv6Enable", "True"},
      {"Global.Network.DNSClientEnable", "True"},
      {"Global.Network.DNSLocalHostname", "3-switch"},
      {"Global.Network.DNSServerDiscovery", "Static"},
      {"Global.Network.DNSServers", "1"},
      {"Global.Network.DNSServer.0.IPAddress", "1-192.0.2.53"},
      {"Global.Network.DNSServer.1.IPAddress", "0-"},
      {"Global.Network.DNSServer.2.IPAddress", "0-"},
      {"Global.Network.DNSSearchListDiscovery", "Static"},
      {"Global.Network.DNSSearchLists", "1"},
      {"Global.Network.DNSSearchList.0.DomainName", "3-example.com"},
      {"Global.Network.DNSSearchList.1.DomainName", "0-"},
      {"Global.Network.DNSSearchList.2.DomainName", "0-"},
      {"Global.Network.DNSSearchList.3.DomainName", "0-"},
      {"Global.Network.DNSSearchList.4.DomainName", "0-"},
  };
  return factory;
}

bool SimStore::take_error(std::string* error) {
  if (failure_.empty()) return false;
  *error = failure_;
  failure_.clear();
  return true;
}

// Always returns false, so that callers can write "return failed(error)". It prefers the recorded
// statement failure, because the database's last message may already come from a later call.
bool SimStore::failed(std::string* error) {
  std::string why;
  if (!take_error(&why)) why = sqlite3_errmsg(db_);
  if (error) *error = why;
  return false;
}

bool SimStore::exec(const char* sql, std::string* error) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  // The message is allocated by SQLite and must be freed with sqlite3_free, which also accepts
  // null.
  if (error) *error = message ? message : sqlite3_errmsg(db_);
  sqlite3_free(message);
  return false;
}

bool SimStore::open(const std::string& path, std::string* error) {
  // sqlite3_open can hand back a handle even when it fails, so the handle is closed and reset
  // before returning.
  if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
    *error = path + ": " + sqlite3_errmsg(db_);
    sqlite3_close(db_);
    db_ = nullptr;
    return false;
  }
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  std::string why;
  // BEGIN IMMEDIATE takes the write lock at once, waiting up to kBusyTimeoutMs, so clearing oper
  // and seeding happen as a single unit.
  if (!exec(kSchema, &why) || !exec("BEGIN IMMEDIATE", &why)) {
    *error = path + ": " + why;
    return false;
  }
  bool ok = exec("DELETE FROM oper", &why);
  Statement seeded(db_, &failure_, "SELECT value FROM meta WHERE name = 'seeded'");
  // Seeds only when meta has no 'seeded' row, so an attribute that was unset stays unset on later
  // opens.
  if (ok && seeded.step() != SQLITE_ROW) {
    Statement put(db_, &failure_,
                  "INSERT OR REPLACE INTO config(key, value, position) VALUES(?, ?, ?)");
    int position = 0;
    for (const auto& kv : factory_config()) {
      ok = put.bind(1, kv.first).bind(2, kv.second).bind(3, position++).run();
      if (!ok) break;
      put.reset();
    }
    ok = ok && exec("INSERT INTO meta(name, value) VALUES('seeded', '1')", &why);
  }
  if (!ok || !exec("COMMIT", &why)) {
    // why is empty when a Statement failed rather than exec(), so the message comes from failure_
    // (which clears it) or from the database.
    if (why.empty()) failed(&why);
    exec("ROLLBACK", nullptr);
    *error = path + ": " + why;
    return false;
  }
  return true;
}

// Also false when the statement fails; the caller tells the two cases apart with take_error().
bool SimStore::config_get(const std::string& key, std::string* value) {
  Statement st(db_, &failure_, "SELECT value FROM config WHERE key = ?");
  if (st.bind(1, key).step() != SQLITE_ROW) return false;
  *value = st.text(0);
  return true;
}

std::vector<KeyValue> SimStore::config_list() {
  Statement st(db_, &failure_, "SELECT key, value FROM config ORDER BY position");
  return pairs(st);
}

bool SimStore::config_set(const std::vector<KeyValue>& kvs, std::string* error) {
  // Every key is checked before the transaction starts, so one unknown key leaves the whole batch
  // unapplied.
  for (const auto& kv : kvs) {
    if (factory_position(kv.first) < 0) {
      *error = "unknown attribute " + kv.first;
      return false;
    }
  }
  if (!exec("BEGIN IMMEDIATE", error)) return false;
  Statement put(db_, &failure_,
                "INSERT OR REPLACE INTO config(key, value, position) VALUES(?, ?, ?)");
  for (const auto& kv : kvs) {
    // The position is taken from the factory list, so a key that is set again after being unset
    // returns to its place in config_list().
    if (!put.bind(1, kv.first).bind(2, kv.second).bind(3, factory_position(kv.first)).run()) {
      failed(error);
      // Rolling back undoes the rows already written in this call, which keeps the batch all or
      // nothing.
      exec("ROLLBACK", nullptr);
      return false;
    }
    put.reset();
  }
  return exec("COMMIT", error);
}

bool SimStore::config_unset(const std::string& key, std::string* error) {
  Statement st(db_, &failure_, "DELETE FROM config WHERE key = ?");
  if (!st.bind(1, key).run()) {
    return failed(error);
  }
  // sqlite3_changes counts the rows the last statement deleted, so zero means the key was absent,
  // including when it was already unset.
  if (sqlite3_changes(db_) == 0) {
    *error = "unknown attribute " + key;
    return false;
  }
  return true;
}

bool SimStore::oper_set(uint32_t id, int32_t type, const std::string& key, const std::string& value,
                        const std::string& writer, std::string* error) {
  // INSERT OR REPLACE on the key means the last write wins, replacing id, type, value and writer
  // together.
  Statement st(db_, &failure_,
               "INSERT OR REPLACE INTO oper(key, id, type, value, writer) VALUES(?, ?, ?, ?, ?)");
  if (st.bind(1, key).bind(2, id).bind(3, type).bind(4, value).bind(5, writer).run()) return true;
  return failed(error);
}

bool SimStore::oper_get(const std::string& key, std::string* value) {
  Statement st(db_, &failure_, "SELECT value FROM oper WHERE key = ?");
  if (st.bind(1, key).step() != SQLITE_ROW) return false;
  *value = st.text(0);
  return true;
}

std::vector<KeyValue> SimStore::oper_list() {
  Statement st(db_, &failure_, "SELECT key, value FROM oper ORDER BY key");
  return pairs(st);
}

bool SimStore::add_app_log(const AppLogRecord& r, std::string* error) {
  Statement st(db_, &failure_,
               "INSERT INTO app_log(time, writer, severity, message_id, a, b, c, d, facility, text)"
               " VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  // The time is stamped here from the clock, since the record carries none.
  st.bind(1, now()).bind(2, r.writer).bind(3, r.severity).bind(4, r.message_id);
  // args[0..3] go to columns a to d at bind positions 5 to 8.
  for (int i = 0; i < 4; ++i) st.bind(5 + i, r.args[i]);
  if (st.bind(9, r.facility).bind(10, r.text).run()) return true;
  return failed(error);
}

std::vector<AppLogRecord> SimStore::app_logs() {
  Statement st(db_, &failure_,
               "SELECT writer, severity, message_id, a, b, c, d, facility, text FROM app_log"
               " ORDER BY seq");
  std::vector<AppLogRecord> out;
  while (st.step() == SQLITE_ROW) {
    AppLogRecord r;
    r.writer = st.text(0);
    // Values are stored as 64-bit integers and cast back to the record's field types on the way
    // out.
    r.severity = static_cast<uint32_t>(st.integer(1));
    r.message_id = static_cast<uint32_t>(st.integer(2));
    for (int i = 0; i < 4; ++i) r.args[i] = static_cast<int32_t>(st.integer(3 + i));
    r.facility = static_cast<uint32_t>(st.integer(7));
    r.text = st.text(8);
    out.push_back(r);
  }
  return out;
}

bool SimStore::add_alarm(const AlarmRecord& r, std::string* error) {
  Statement st(db_, &failure_,
               "INSERT INTO alarms(time, writer, kind, alarm_id, a, b, c, d, text)"
               " VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)");
  st.bind(1, now()).bind(2, r.writer).bind(3, r.kind).bind(4, r.alarm_id);
  for (int i = 0; i < 4; ++i) st.bind(5 + i, r.args[i]);
  if (st.bind(9, r.text).run()) return true;
  return failed(error);
}

std::vector<AlarmRecord> SimStore::alarms() {
  Statement st(db_, &failure_,
               "SELECT writer, kind, alarm_id, a, b, c, d, text FROM alarms ORDER BY seq");
  std::vector<AlarmRecord> out;
  while (st.step() == SQLITE_ROW) {
    AlarmRecord r;
    r.writer = st.text(0);
    r.kind = static_cast<uint32_t>(st.integer(1));
    r.alarm_id = static_cast<uint32_t>(st.integer(2));
    for (int i = 0; i < 4; ++i) r.args[i] = static_cast<int32_t>(st.integer(3 + i));
    r.text = st.text(7);
    out.push_back(r);
  }
  return out;
}

bool SimStore::add_ack(const AckRecord& r, std::string* error) {
  Statement st(db_, &failure_,
               "INSERT INTO acks(time, writer, kind, result, size) VALUES(?, ?, ?, ?, ?)");
  if (st.bind(1, now()).bind(2, r.writer).bind(3, r.kind).bind(4, r.result).bind(5, r.size).run()) {
    return true;
  }
  return failed(error);
}

std::vector<AckRecord> SimStore::acks() {
  Statement st(db_, &failure_, "SELECT writer, kind, result, size FROM acks ORDER BY seq");
  std::vector<AckRecord> out;
  while (st.step() == SQLITE_ROW) {
    AckRecord r;
    r.writer = st.text(0);
    r.kind = st.text(1);
    r.result = static_cast<int32_t>(st.integer(2));
    r.size = static_cast<uint32_t>(st.integer(3));
    out.push_back(r);
  }
  return out;
}
