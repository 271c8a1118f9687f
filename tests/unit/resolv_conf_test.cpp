// /etc/resolv.conf and the published search list.
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/generated_files_fixture.h"
#include "vaskel/config/attr_table.h"
#include "vaskel/core/process_state.h"
#include "vaskel/resolver/resolver.h"

namespace {

const char kResolvConf[] = "/etc/resolv.conf";
const char kResolvConfTmp[] = "/etc/resolv.conf.tmp";

// The component with the enable values and flags, the local domain and the
// search list set directly, as activation leaves them.
class ResolvConfTest : public GeneratedFilesTest {
 protected:
  void set_value(unsigned int id, bool on) {
    GeneratedFilesTest::set_value(id, on ? "True" : "False");
  }
  // A null `domain` leaves no local domain.
  void configure(bool v4, bool v6, bool client, const char* domain,
                 const std::vector<std::string>& entries) {
    set_value(kAttrIpv4Enable, v4);
    set_value(kAttrIpv6Enable, v6);
    set_value(kAttrDnsClientEnable, client);
    settings.ipv4_enabled = v4;
    settings.ipv6_enabled = v6;
    settings.local_domain = domain != nullptr ? domain : "";
    settings.search_list = entries;
  }
  std::vector<std::string> search_list_published() const {
    std::vector<std::string> out;
    for (const std::string& a : platform.set_attrs()) {
      if (a.rfind("Oper.System.DNSSearchList=", 0) == 0) out.push_back(a.substr(26));
    }
    return out;
  }
};

// Given the local domain, the flags and the search entries, expect the file,
// the published list and the trace lines of the cleaning passes.
TEST_F(ResolvConfTest, WritesSearchAndNameServerLines) {
  struct Case {
    bool v4, v6, client;
    const char* domain;
    std::vector<std::string> entries;
    std::string file;
    std::string published;
    std::vector<std::string> trace;  // before "wrote new file"
  };
  // clang-format off
  const Case cases[] = {
      {true, true, true, nullptr, {}, "nameserver 127.0.0.1\n", "0-", {}},
      {false, true, true, "corp.example", {}, "search corp.example\nnameserver ::1\n",
       "3-corp.example", {}},
      {true, false, false, "corp.example", {}, "nameserver 127.0.0.1\n", "0-", {}},
      {false, false, true, "corp.example", {}, "", "0-", {}},
      // Entries are written whatever the flags say.
      {false, false, false, nullptr, {"a.example"}, "search a.example\n", "3-a.example",
       {"a.example; unique[0]=true"}},
      {true, false, true, "CORP.example", {"corp.example.", "Other.example", "other.EXAMPLE"},
       "search CORP.example Other.example\nnameserver 127.0.0.1\n",
       "3-CORP.example,3-Other.example",
       {"corp.example unique[0]=true", "Other.example; unique[1]=false"}},
      {true, false, true, nullptr, {"a.example", "b.example", "a.example"},
       "search a.example b.example\nnameserver 127.0.0.1\n", "3-a.example,3-b.example",
       {"a.example; unique[0]=true", "b.example; unique[1]=true", "a.example; unique[2]=true",
        "a.example; unique[0]=false"}},
      {true, false, true, nullptr, {"a.example", "a.example", "a.example"},
       "search a.example\nnameserver 127.0.0.1\n", "3-a.example",
       {"a.example; unique[0]=true", "a.example; unique[1]=true", "a.example; unique[2]=true",
        "a.example; unique[0]=false", "a.example; unique[0]=false"}},
      {true, false, true, nullptr, {"a.example.", "a.example"},
       "search a.example\nnameserver 127.0.0.1\n", "3-a.example",
       {"a.example; unique[0]=true", "a.example; unique[1]=true", "a.example; unique[0]=false"}},
      // An empty entry (a tag alone) has no last character to inspect.
      {true, false, true, "corp.example", {"", "b.example"},
       "search corp.example  b.example\nnameserver 127.0.0.1\n", "3-corp.example,3-,3-b.example",
       {}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TraceLog::reset_for_tests();
    platform.clear_sent();
    sys.remove(kResolvConf);
    configure(c.v4, c.v6, c.client, c.domain, c.entries);

    write_resolv();

    EXPECT_EQ(sys.read(kResolvConf), c.file);
    EXPECT_EQ(search_list_published(), std::vector<std::string>{c.published});
    std::vector<std::string> trace = c.trace;
    trace.push_back("write_resolv_conf: wrote new file");
    EXPECT_EQ(trace_lines(), trace);
    EXPECT_FALSE(sys.exists(kResolvConfTmp));
  }
}

// Given an entry with a trailing dot, expect the list to hold the cleaned
// name afterwards and the file to be readable by everyone.
TEST_F(ResolvConfTest, CleansTheListInPlaceAndInstallsAWorldReadableFile) {
  configure(true, false, true, nullptr, {"a.example.", "b.example.."});
  write_resolv();
  EXPECT_EQ(settings.search_list[0], "a.example");
  EXPECT_EQ(settings.search_list[1], "b.example.");
  struct stat st {};
  ASSERT_EQ(stat(sys.path(kResolvConf).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// Given names too long for the 1275-byte published list together, expect
// every name in the file and only the names that fit whole published.
TEST_F(ResolvConfTest, PublishesOnlyNamesThatFitWhole) {
  auto name = [](char c) { return std::string(251, c) + ".x"; };  // 253 characters
  configure(true, false, true, nullptr, {name('a'), name('b'), name('c'), name('d'), name('e')});
  std::string domain = name('l');
  settings.local_domain = domain;

  write_resolv();

  EXPECT_EQ(sys.read(kResolvConf), "search " + domain + " " + name('a') + " " + name('b') + " " +
                                       name('c') + " " + name('d') + " " + name('e') +
                                       "\nnameserver 127.0.0.1\n");
  // Each piece is "3-", 253 characters and a comma: four fit in 1274.
  EXPECT_EQ(search_list_published(),
            std::vector<std::string>{"3-" + domain + ",3-" + name('a') + ",3-" + name('b') + ",3-" +
                                     name('c')});
}

// Given a file equal to the installed one, expect the temporary file removed,
// nothing traced and the search list still published.
TEST_F(ResolvConfTest, LeavesAnUnchangedFileInPlace) {
  configure(true, false, true, "corp.example", {});
  write_resolv();
  TraceLog::reset_for_tests();
  platform.clear_sent();
  sys.commands.clear();

  write_resolv();

  EXPECT_EQ(sys.read(kResolvConf), "search corp.example\nnameserver 127.0.0.1\n");
  EXPECT_FALSE(sys.exists(kResolvConfTmp));
  EXPECT_EQ(trace(), "");
  EXPECT_EQ(sys.commands,
            std::vector<std::string>{
                "/usr/bin/cmp -s /etc/resolv.conf.tmp /etc/resolv.conf 2> /dev/null"});
  EXPECT_EQ(search_list_published(), std::vector<std::string>{"3-corp.example"});
}

}  // namespace
