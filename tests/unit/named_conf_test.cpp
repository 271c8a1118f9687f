// /etc/named.conf, /etc/rndc.conf's texts, the published server list, and
// what every generated file does when its installation fails.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/generated_files_fixture.h"
#include "vaskel/config/attr_table.h"
#include "vaskel/config/settings.h"
#include "vaskel/core/process_state.h"
#include "vaskel/resolver/named_conf_texts.h"
#include "vaskel/resolver/resolver.h"

namespace {

const char kFactorySecret[] = "Zq3Lp8Wm1Xr6Tn0Yc5Hd7g==";
const char kNamedConf[] = "/etc/named.conf";
const char kNamedConfTmp[] = "/etc/named.conf.tmp";

// The expected files, in pieces. The forwarders line ends in a blank after
// its last semicolon, so it is spelled out in each case.
const char kOptionsHead[] = R"(options {
   directory "/var/named";
   pid-file "/var/named/named.pid";
   forward only;
   forwarders {
)";
const char kKeyBlock[] = R"(key rndc-key {
   algorithm hmac-md5;
   secret "Zq3Lp8Wm1Xr6Tn0Yc5Hd7g==";
};
)";
const char kReverseV4[] = R"(zone "0.0.127.in-addr.arpa" {
   type master;
   file "localhost.v4.reverse";
   allow-update {"none";};
   allow-transfer {"none";};
};
)";
const char kReverseV6[] =
    R"(zone "0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.ip6.arpa."   {
   type master;
   file "localhost.v6.reverse";
   allow-update {"none";};
   allow-transfer {"none";};
};
)";
const char kLocalhostZone[] = R"(zone "localhost"   {
   type master;
   file "localhost";
   allow-update {"none";};
   allow-transfer {"none";};
};
)";

// Each alarm sent as "KIND 0xID A B C D TEXT".
std::vector<std::string> alarm_records(const FakePlatform& platform) {
  std::vector<std::string> records;
  for (const Kiv_Frame& f : platform.sent(kiv_code::kAlarm)) {
    Kiv_PayloadReader r(f.payload);
    char head[64];
    uint32_t kind = r.u32();
    uint32_t id = r.u32();
    std::snprintf(head, sizeof(head), "%u 0x%08x", kind, id);
    std::string record = head;
    for (int i = 0; i < 4; ++i) record += " " + std::to_string(r.i32());
    records.push_back(record + " " + r.text_string());
  }
  return records;
}

std::string forwarders_line(const std::string& list) {
  return "                " + list + "\n   };\n";
}

// The component with the IPv4Enable / IPv6Enable values and flags and the
// server list set directly, as activation leaves them.
class NamedConfTest : public GeneratedFilesTest {
 protected:
  void configure(bool v4, bool v6, const std::vector<std::string>& servers) {
    set_value(kAttrIpv4Enable, v4 ? "True" : "False");
    set_value(kAttrIpv6Enable, v6 ? "True" : "False");
    settings.ipv4_enabled = v4;
    settings.ipv6_enabled = v6;
    settings.servers = servers;
  }
  std::string server_list_published() const {
    std::string last;
    for (const std::string& a : platform.set_attrs()) {
      if (a.rfind("Oper.System.DNSServerList=", 0) == 0) last = a.substr(26);
    }
    return last;
  }
  mode_t mode_of(const char* path) const {
    struct stat st {};
    stat(sys.path(path).c_str(), &st);
    return st.st_mode & 07777;
  }
};

// Given each family combination and its servers, expect the file byte for
// byte, owner-only, installed with the specified trace lines and flag.
TEST_F(NamedConfTest, WritesTheFileForEachFamilyCombination) {
  struct Case {
    bool v4, v6;
    std::vector<std::string> servers;
    std::string forwarders;
    std::string file;
  };
  // clang-format off
  const Case cases[] = {
      {true, true, {"192.0.2.1", "fd00::1"}, "192.0.2.1; fd00::1; ",
       std::string(kOptionsHead) + forwarders_line("192.0.2.1; fd00::1; ") +
           "    listen-on { 127.0.0.1; };\n"
           "    listen-on-v6 { ::1; };\n"
           "};\n"
           "controls {\n"
           "       inet 127.0.0.1 port 953\n"
           "           allow { 127.0.0.1; } keys { rndc-key; };\n"
           "       inet ::1 port 953\n"
           "           allow { ::1; } keys { rndc-key; };\n"
           "};\n" +
           kKeyBlock + kReverseV4 + kReverseV6 + kLocalhostZone},
      {true, false, {"192.0.2.1", "192.0.2.2"}, "192.0.2.1; 192.0.2.2; ",
       std::string(kOptionsHead) + forwarders_line("192.0.2.1; 192.0.2.2; ") +
           "    listen-on { 127.0.0.1; };\n"
           "};\n"
           "controls {\n"
           "       inet 127.0.0.1 port 953\n"
           "           allow { 127.0.0.1; } keys { rndc-key; };\n"
           "};\n" +
           kKeyBlock + kReverseV4 + kLocalhostZone},
      {false, true, {"fd00::1"}, "fd00::1; ",
       std::string(kOptionsHead) + forwarders_line("fd00::1; ") +
           "    listen-on-v6 { ::1; };\n"
           "};\n"
           "controls {\n"
           "       inet ::1 port 953\n"
           "           allow { ::1; } keys { rndc-key; };\n"
           "};\n" +
           kKeyBlock + kReverseV6 + kLocalhostZone},
      // Both families disabled: no listen line, an empty controls block.
      {false, false, {}, "",
       std::string(kOptionsHead) + forwarders_line("") + "};\ncontrols {\n};\n" + kKeyBlock +
           kLocalhostZone},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.forwarders);
    TraceLog::reset_for_tests();
    sys.remove(kNamedConf);
    settings.named_conf_changed = false;
    configure(c.v4, c.v6, c.servers);

    write_named();

    EXPECT_EQ(sys.read(kNamedConf), c.file);
    EXPECT_EQ(mode_of(kNamedConf), 0600u);
    EXPECT_FALSE(sys.exists(kNamedConfTmp));
    EXPECT_TRUE(settings.named_conf_changed);
    EXPECT_EQ(trace_lines(),
              (std::vector<std::string>{"write_named_conf_forwarders: forwarders=" + c.forwarders,
                                        "write_named_conf: wrote new file"}));
    EXPECT_EQ(sys.commands.back(),
              "/usr/bin/cmp -s /etc/named.conf.tmp /etc/named.conf 2> /dev/null");
  }
}

// Given the factory secret, expect rndc.conf's texts byte for byte; given
// another secret, expect it in both rndc.conf's key and named.conf's.
TEST_F(NamedConfTest, RndcKeyCarriesTheConfiguredSecret) {
  const std::string rndc_options =
      "options {\n"
      "       default-server  locserver;\n"
      "       default-key     rndc-key;\n"
      "};\n"
      "server locserver {\n"
      "       key         rndc-key;\n"
      "       addresses   {127.0.0.1; ::1;};\n"
      "};\n";
  EXPECT_EQ(std::string(rndc_options_text()) + rndc_key_block(), rndc_options + kKeyBlock);

  ASSERT_TRUE(set_rndc_secret("c3dpdGNoLW93bi1rZXkhIQ=="));
  const std::string own_key =
      "key rndc-key {\n   algorithm hmac-md5;\n   secret \"c3dpdGNoLW93bi1rZXkhIQ==\";\n};\n";
  EXPECT_EQ(rndc_key_block(), own_key);
  configure(true, false, {});
  write_named();
  set_rndc_secret(kFactorySecret);
  EXPECT_NE(sys.read(kNamedConf).find(own_key), std::string::npos);
  EXPECT_EQ(sys.read(kNamedConf).find(kFactorySecret), std::string::npos);
}

// Given servers of each kind, expect every present server as a forwarder and
// only the convertible servers of enabled families published.
TEST_F(NamedConfTest, PublishesTheServersOfEnabledFamilies) {
  struct Case {
    bool v4, v6;
    std::vector<std::string> servers;
    std::string forwarders;
    std::string published;
    std::vector<std::string> extra_trace;
  };
  // clang-format off
  const Case cases[] = {
      {true, true, {"192.0.2.1", "fd00::1"}, "192.0.2.1; fd00::1; ", "1-192.0.2.1,2-fd00::1", {}},
      {true, false, {"192.0.2.1", "fd00::1"}, "192.0.2.1; fd00::1; ", "1-192.0.2.1", {}},
      {true, true, {}, "", "0-", {}},
      {true, false, {"fd00::1", "fd00::2", "fd00::3"}, "fd00::1; fd00::2; fd00::3; ", "0-", {}},
      {true, false, {"dns.example", "192.0.2.1"}, "dns.example; 192.0.2.1; ", "1-192.0.2.1",
       {"rk_update_dns_servers: str_2_zep_addr failed (22)"}},
      // The publication ends at the first empty entry; the forwarders skip it.
      {true, false, {"", "192.0.2.1"}, "192.0.2.1; ", "0-", {}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.forwarders);
    TraceLog::reset_for_tests();
    platform.clear_sent();
    configure(c.v4, c.v6, c.servers);

    write_named();

    EXPECT_EQ(server_list_published(), c.published);
    EXPECT_NE(sys.read(kNamedConf).find(forwarders_line(c.forwarders)), std::string::npos);
    std::vector<std::string> lines = trace_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "write_named_conf_forwarders: forwarders=" + c.forwarders);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 1 + c.extra_trace.size()),
              c.extra_trace);
  }
}

// Given three long IPv6 texts that do not fit 140 characters together,
// expect the one that does not fit whole left out of the forwarders (never
// half an address) while all three are still published.
TEST_F(NamedConfTest, KeepsTheForwardersWithin140Characters) {
  const std::string a = "0000:0000:0000:0000:0000:ffff:192.168.100.201";
  const std::string b = "0000:0000:0000:0000:0000:ffff:192.168.100.202";
  const std::string c = "0000:0000:0000:0000:0000:ffff:192.168.100.203";
  configure(false, true, {a, b, c});

  write_named();

  const std::string cut = a + "; " + b + "; ";
  EXPECT_NE(sys.read(kNamedConf).find(forwarders_line(cut)), std::string::npos);
  EXPECT_EQ(trace_lines().at(0), "write_named_conf_forwarders: forwarders=" + cut);
  EXPECT_EQ(server_list_published(), "2-" + a + ",2-" + b + ",2-" + c);
}

// Given a file equal to the installed one, expect the temporary file
// removed, nothing installed or traced but the forwarders, the flag left
// alone and the server list still published.
TEST_F(NamedConfTest, LeavesAnUnchangedFileInPlace) {
  configure(true, false, {"192.0.2.1"});
  write_named();
  settings.named_conf_changed = false;
  TraceLog::reset_for_tests();
  platform.clear_sent();
  sys.commands.clear();

  write_named();

  EXPECT_FALSE(sys.exists(kNamedConfTmp));
  EXPECT_FALSE(settings.named_conf_changed);
  EXPECT_EQ(trace_lines(),
            std::vector<std::string>{"write_named_conf_forwarders: forwarders=192.0.2.1; "});
  EXPECT_EQ(sys.commands, std::vector<std::string>{
                              "/usr/bin/cmp -s /etc/named.conf.tmp /etc/named.conf 2> /dev/null"});
  EXPECT_EQ(server_list_published(), "1-192.0.2.1");
}

// Given a new file to install, expect its data synced before the rename and
// /etc after it, so that a power cut leaves the old file or the new one; an
// unchanged file is not synced at all.
TEST_F(NamedConfTest, InstallsDurably) {
  const std::pair<const char*, std::function<void()>> targets[] = {
      {"/etc/named.conf.tmp", [this] { write_named(); }},
      {"/etc/resolv.conf.tmp", [this] { write_resolv(); }},
  };
  configure(true, false, {"192.0.2.1"});
  for (const auto& [tmp, write] : targets) {
    SCOPED_TRACE(tmp);
    sys.syncs.clear();
    write();
    EXPECT_EQ(sys.syncs, (std::vector<std::string>{std::string("file ") + tmp, "directory /etc"}));
    sys.syncs.clear();
    write();
    EXPECT_TRUE(sys.syncs.empty());
  }
}

// Given rndc secrets, expect only whole base64 of a 16- to 64-byte key taken;
// anything named would refuse leaves the secret as it was.
TEST_F(NamedConfTest, TakesOnlyWholeBase64Secrets) {
  struct Case {
    std::string secret;
    bool taken;
  };
  const Case cases[] = {
      {"abc", false},
      {"", false},
      {"Zq3Lp8Wm1Xr6Tn0Yc5Hd7g", false},      // 16 bytes without the padding
      {"Zq3Lp8Wm1Xr6Tn0Yc5Hd7g=", false},     // half the padding
      {"Zq3Lp8Wm1Xr6Tn0Y=c5Hd7g=", false},    // padding inside
      {"Zq3Lp8Wm1Xr6Tn0Yc5Hd7g==\r", false},  // a carriage return
      {"Zq3Lp8Wm 1Xr6Tn0Yc5Hd7g==", false},
      {"c2hvcnQta2V5LTE0Yg==", false},         // 13 bytes
      {std::string(88, 'A') + "AAAA", false},  // 69 bytes
      {"Zq3Lp8Wm1Xr6Tn0Yc5Hd7g==", true},
      {"c3dpdGNoLW93bi1rZXkhIUE=", true},   // 17 bytes
      {std::string(86, 'A') + "==", true},  // 64 bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secret);
    EXPECT_EQ(set_rndc_secret(c.secret), c.taken);
    EXPECT_EQ(rndc_secret(), c.taken ? c.secret : kFactorySecret);
    set_rndc_secret(kFactorySecret);
  }
}

// Given cache sizes, expect only those named's parser takes (and that make
// sense) taken, an empty one turning the setting off; each one taken put as
// the options' first line after the pid-file and accepted by named-checkconf
// where it is installed. Given user names, expect only plain ones taken.
TEST_F(NamedConfTest, TakesOnlyNamedSettingsNamedTakes) {
  struct SizeCase {
    std::string size;
    bool taken;
  };
  const SizeCase sizes[] = {
      {"32M", true},
      {"32m", true},
      {"512k", true},
      {"2G", true},
      {"1048576", true},
      {"0", true},
      {"90%", true},
      {"1%", true},
      {"100%", true},
      {"17179869183G", true},           // the largest number of G in 64 bits
      {"18446744073709551615", true},   // the largest in 64 bits
      {"17179869184G", false},          // beyond 64 bits once the unit is applied
      {"18446744073709551616", false},  // beyond 64 bits
      {"0%", false},
      {"101%", false},
      {"32MB", false},
      {"1.5M", false},
      {" 32M", false},
      {"-1", false},
      {"M", false},
      {"32T", false},
      {"unlimited", false},
      {"default", false},
      {"32M;", false},
      {"32M\n", false},
  };
  bool have_checker = std::system("command -v named-checkconf >/dev/null 2>&1") == 0;
  configure(true, false, {"192.0.2.1"});
  for (const SizeCase& c : sizes) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(set_named_cache_size(c.size), c.taken);
    EXPECT_EQ(named_cache_size(), c.taken ? c.size : "");
    ASSERT_TRUE(set_named_cache_size(""));
    if (!c.taken) continue;
    std::string text = render_named_conf(settings, c.size);
    std::string head = "   pid-file \"/var/named/named.pid\";\n   max-cache-size " + c.size + ";\n";
    EXPECT_NE(text.find(head), std::string::npos) << text;
    if (!have_checker) continue;
    sys.write("/tmp/options.conf", text.substr(0, text.find("controls {")));
    std::string check = "named-checkconf " + sys.path("/tmp/options.conf") + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(check.c_str()), 0) << text;
  }
  EXPECT_EQ(render_named_conf(settings, "").find("max-cache-size"), std::string::npos);

  for (const char* user : {"bind", "_named-1.x", ""}) {
    EXPECT_TRUE(set_named_user(user)) << user;
    EXPECT_EQ(named_user(), user);
  }
  for (const char* user : {"-u", "bi nd", "bind;x", "bind\n", "b/d", "\xc3\xa9"}) {
    EXPECT_FALSE(set_named_user(user)) << user;
    EXPECT_EQ(named_user(), "");
  }
}

// Given each way of installing a generated file failing (open, write, close,
// rename; ENOSPC, EROFS, EIO), expect the failure traced, the alarm pair for
// open and write failures, the installed file untouched, no temporary file
// left, named's flag unset; and the next write after the fault clears to
// install the new file.
TEST_F(NamedConfTest, FailedInstallsLeaveTheInstalledFileAlone) {
  struct Target {
    const char* fn;
    const char* file;
    const char* tmp;
    std::function<void()> write;
  };
  const Target targets[] = {
      {"write_named_conf", "/etc/named.conf", "/etc/named.conf.tmp", [this] { write_named(); }},
      {"write_resolv_conf", "/etc/resolv.conf", "/etc/resolv.conf.tmp", [this] { write_resolv(); }},
  };
  enum Step { kOpen, kWrite, kClose, kSync, kRename };
  struct Fault {
    Step step;
    int error;
    size_t budget;  // bytes that reach the file before a write fails
    const char* what;
  };
  // clang-format off
  const Fault faults[] = {
      {kOpen, ENOSPC, 0, "open"},   {kOpen, EROFS, 0, "open"},    {kWrite, ENOSPC, 0, "write"},
      {kWrite, ENOSPC, 10, "write"}, {kWrite, EIO, 10, "write"},   {kClose, EIO, 0, "write"},
      {kClose, ENOSPC, 0, "write"}, {kRename, EROFS, 0, "rename"}, {kRename, EIO, 0, "rename"},
      {kSync, EIO, 0, "write"},
  };
  // clang-format on
  configure(true, true, {"192.0.2.1"});
  for (const Target& t : targets) {
    for (const Fault& f : faults) {
      SCOPED_TRACE(std::string(t.file) + " " + f.what + " " + std::to_string(f.error) + "/" +
                   std::to_string(f.budget));
      sys.write(t.file, "old content\n");
      TraceLog::reset_for_tests();
      platform.clear_sent();
      settings.named_conf_changed = false;
      if (f.step == kOpen) sys.fail_open[t.tmp] = f.error;
      if (f.step == kRename) sys.fail_rename[t.tmp] = f.error;
      if (f.step == kSync) sys.fail_sync[t.tmp] = f.error;
      if (f.step == kWrite || f.step == kClose) {
        sys.fail_write[t.tmp] = {f.budget, f.error, f.step == kClose};
      }
      t.write();
      sys.fail_open.clear();
      sys.fail_rename.clear();
      sys.fail_write.clear();
      sys.fail_sync.clear();

      EXPECT_EQ(sys.read(t.file), "old content\n");
      EXPECT_FALSE(sys.exists(t.tmp));
      EXPECT_FALSE(settings.named_conf_changed);
      const std::string failure = std::string(t.fn) + ": " + f.what +
                                  (f.step == kRename ? "" : std::string(" of ") + t.tmp) +
                                  " failed, errno=" + std::to_string(f.error);
      EXPECT_EQ(trace_lines().back(), failure);
      if (f.step == kRename) {
        EXPECT_TRUE(alarm_records(platform).empty());
      } else {
        EXPECT_EQ(alarm_records(platform),
                  (std::vector<std::string>{
                      "0 0x10050034 -1 -1 -1 -1 System resource error - contact technical support",
                      "16 0x00000000 -1 -1 -1 -1 " + failure + "\n"}));
      }
      // Only an open failure keeps the list from being published.
      EXPECT_EQ(platform.set_attrs().size(), f.step == kOpen ? 0u : 1u);

      t.write();
      EXPECT_NE(sys.read(t.file), "old content\n");
      EXPECT_FALSE(sys.exists(t.tmp));
    }
  }
}

}  // namespace

// Given every file activation can produce (each pair of families, zero to
// three servers of both families), expect BIND's own checker to accept it
// with the shipped zone files. The checker reads /var/named inside the fake
// root, so it runs chrooted there (root only).
TEST_F(NamedConfTest, BindAcceptsEveryVariant) {
  if (::geteuid() != 0 || std::system("command -v named-checkconf >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs root and named-checkconf";
  }
  std::string copy = "cp " VASKEL_SOURCE_DIR "/zones/localhost.* " + sys.path("/var/named/");
  ASSERT_EQ(std::system(copy.c_str()), 0);
  const std::vector<std::string> all = {"192.0.2.1", "fd00::1", "192.0.2.3"};
  for (bool v4 : {true, false}) {
    for (bool v6 : {true, false}) {
      for (size_t n = 0; n <= all.size(); ++n) {
        configure(v4, v6, std::vector<std::string>(all.begin(), all.begin() + n));
        sys.remove(kNamedConf);
        write_named();
        sys.remove("/var/named/localhost");
        const char* zone = v4 && v6 ? "dualstack" : v4 ? "v4" : "v6";
        sys.write("/var/named/localhost",
                  sys.read(std::string("/var/named/localhost.") + zone + ".forward"));
        std::string check = "named-checkconf -t " + sys.root() + " -z /etc/named.conf >/dev/null";
        EXPECT_EQ(std::system(check.c_str()), 0)
            << "IPv4 " << v4 << ", IPv6 " << v6 << ", " << n << " servers:\n"
            << sys.read(kNamedConf);
      }
    }
  }
}
