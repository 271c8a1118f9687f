#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sim/lib/store.h"

namespace {

// A database file in a fresh temporary directory, removed afterwards.
class SimStoreTest : public ::testing::Test {
 protected:
  SimStoreTest() {
    char dir[] = "/tmp/kivsim_store_XXXXXX";
    EXPECT_NE(nullptr, mkdtemp(dir));
    dir_ = dir;
    path_ = dir_ + "/kivsim.db";
  }
  ~SimStoreTest() override {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }

  std::string dir_;
  std::string path_;
};

// Given a new database, expect the 16 factory attributes in attribute order;
// given a reopened one, expect its changes kept and its operational
// attributes gone.
TEST_F(SimStoreTest, SeedsOnceAndKeepsChanges) {
  std::string error;
  {
    SimStore store;
    ASSERT_TRUE(store.open(path_, &error)) << error;
    EXPECT_EQ(SimStore::factory_config(), store.config_list());
    EXPECT_EQ(16u, store.config_list().size());
    ASSERT_TRUE(store.config_set({{"Global.Network.DNSServers", "2"}}, &error)) << error;
    ASSERT_TRUE(store.config_unset("Global.Network.IPv6Enable", &error)) << error;
    ASSERT_TRUE(
        store.oper_set(1001, 1, "Oper.System.Eth.0.AssignedHostname", "sw1", "vas_kel", &error));
  }
  SimStore store;
  ASSERT_TRUE(store.open(path_, &error)) << error;
  std::string value;
  EXPECT_FALSE(store.config_get("Global.Network.IPv6Enable", &value));
  ASSERT_TRUE(store.config_get("Global.Network.DNSServers", &value));
  EXPECT_EQ("2", value);
  EXPECT_EQ(15u, store.config_list().size());
  EXPECT_TRUE(store.oper_list().empty());

  // An unset attribute can be set again and takes its place back.
  ASSERT_TRUE(store.config_set({{"Global.Network.IPv6Enable", "False"}}, &error)) << error;
  EXPECT_EQ("Global.Network.IPv6Enable", store.config_list()[1].first);
}

// Given a batch with one unknown key, or an unset of an unknown key, expect a
// refusal naming it and nothing changed.
TEST_F(SimStoreTest, RefusesUnknownAttributes) {
  SimStore store;
  std::string error;
  ASSERT_TRUE(store.open(":memory:", &error)) << error;
  EXPECT_FALSE(store.config_set(
      {{"Global.Network.DNSServers", "3"}, {"Global.Network.DNSServer.3.IPAddress", "0-"}},
      &error));
  EXPECT_EQ("unknown attribute Global.Network.DNSServer.3.IPAddress", error);
  EXPECT_FALSE(store.config_unset("Global.Nope", &error));
  EXPECT_EQ("unknown attribute Global.Nope", error);
  EXPECT_EQ(SimStore::factory_config(), store.config_list());
}

// Given records of each kind, expect them back in the order written.
TEST_F(SimStoreTest, KeepsRecordsInOrder) {
  SimStore store;
  std::string error;
  ASSERT_TRUE(store.open(":memory:", &error)) << error;
  for (const char* text : {"first", "second"}) {
    AppLogRecord log;
    log.writer = "vas_kel";
    log.text = text;
    AlarmRecord alarm;
    alarm.args[3] = -1;
    alarm.text = text;
    ASSERT_TRUE(store.add_app_log(log, &error) && store.add_alarm(alarm, &error)) << error;
  }
  ASSERT_EQ(2u, store.app_logs().size());
  EXPECT_EQ("first", store.app_logs()[0].text);
  EXPECT_EQ("vas_kel", store.app_logs()[1].writer);
  ASSERT_EQ(2u, store.alarms().size());
  EXPECT_EQ("second", store.alarms()[1].text);
  EXPECT_EQ(-1, store.alarms()[1].args[3]);
}

// Given a database whose tables another process broke, expect each failed
// statement reported with the database's reason, never taken for an empty
// answer, and the report given once.
TEST_F(SimStoreTest, ReportsFailedStatements) {
  SimStore store;
  std::string error;
  ASSERT_TRUE(store.open(path_, &error)) << error;
  sqlite3* other = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(path_.c_str(), &other));
  ASSERT_EQ(SQLITE_OK,
            sqlite3_exec(other, "DROP TABLE oper; DROP TABLE config", nullptr, nullptr, nullptr));
  sqlite3_close(other);

  EXPECT_TRUE(store.oper_list().empty());
  ASSERT_TRUE(store.take_error(&error));
  EXPECT_NE(std::string::npos, error.find("no such table: oper")) << error;
  EXPECT_FALSE(store.take_error(&error));

  std::string value;
  EXPECT_FALSE(store.config_get("Global.Network.DNSServers", &value));
  ASSERT_TRUE(store.take_error(&error));
  EXPECT_NE(std::string::npos, error.find("no such table: config")) << error;

  EXPECT_FALSE(store.config_unset("Global.Network.DNSServers", &error));
  EXPECT_NE(std::string::npos, error.find("no such table: config")) << error;
  EXPECT_FALSE(store.take_error(&error)) << "reported by the call itself";
}

}  // namespace
