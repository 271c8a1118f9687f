/*
 * Sets up the one world that every fuzz input of the process shares, puts it back to a known state
 * before each input, and checks the files the daemon installs. get() builds the world on first
 * use, and its constructor writes the three localhost forward zone files once. begin_input() first
 * tears down the previous input through end_input(), then resets sys_, installs a new FakePlatform
 * whose bus becomes bus_, and builds a new vaskel_comp with the resolver installed on it. deliver,
 * deliver_value and read_config queue traffic through the platform, pump() settles the resolver,
 * and sent() filters what the component put on the bus.
 */
#include "fuzz/world.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "vaskel/config/attr_table.h"
#include "vaskel/core/process_state.h"
#include "vaskel/resolver/named_conf_texts.h"
#include "vaskel/trace/trace_log.h"

namespace {

// Removes everything inside `dir` but keeps `dir`.
void empty_directory(const std::string& dir) {
  // The error_code overloads keep a missing directory or a failed removal from throwing: on error
  // the iterator is the end iterator, so the loop simply does nothing.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::filesystem::remove_all(entry.path(), ec);
  }
}

// inet_pton returns 1 only when the whole text is one address, so a host name or an address with
// trailing spaces fails both tests.
bool is_numeric_address(const std::string& text) {
  in_addr v4;
  in6_addr v6;
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

// When text is shorter than prefix, compare sees only the shorter part, finds it unequal and gives
// false.
bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The whole file content goes to stderr before the abort, so the crash report shows the text that
// broke the rule.
[[noreturn]] void fail(const char* file, const std::string& why, const std::string& content) {
  std::fprintf(stderr, "%s: %s\n--- content ---\n%s\n--- end ---\n", file, why.c_str(),
               content.c_str());
  std::abort();
}

}  // namespace

FuzzWorld& FuzzWorld::get() {
  static FuzzWorld world;
  return world;
}

FuzzWorld::FuzzWorld() {
  // Written only here; begin_input() does not write them again.
  for (const char* zone : {"v4.forward", "v6.forward", "dualstack.forward"}) {
    sys_.write(std::string("/var/named/localhost.") + zone, zone);
  }
}

// The component is destroyed before the bus transport is detached and bus_ cleared. With no
// component yet, reset() does nothing.
void FuzzWorld::end_input() {
  comp_.reset();
  Kiv_Bus::instance().use_transport(nullptr);
  bus_ = nullptr;
  TraceLog::reset_for_tests();
}

vaskel_comp& FuzzWorld::begin_input() {
  end_input();

  // These are the directories the daemon may write into; the directories themselves are kept.
  for (const char* dir : {"/etc", "/tmp", "/run"}) empty_directory(sys_.path(dir));
  sys_.remove("/var/named/localhost");
  sys_.fail_open.clear();
  sys_.fail_rename.clear();
  sys_.fail_link.clear();
  sys_.fail_mkdir = 0;
  sys_.fail_sethostname = 0;
  sys_.fail_localtime = false;
  sys_.commands.clear();
  sys_.command_results.clear();
  sys_.host_names.clear();
  sys_.notices.clear();
  // A fixed clock, so every input sees the same time and a saved input replays identically.
  sys_.now = {1764873768, 7000};
  sys_.resolver = nullptr;
  sys_.resolver_calls = 0;

  // A value-initialised FakePlatform drops component_address, so it is set again before install().
  platform_ = FakePlatform{};
  platform_.component_address = component_address_;
  platform_.install();
  bus_ = platform_.bus;

  comp_ = std::make_unique<vaskel_comp>();
  resolver_ = FakeResolver{};
  resolver_.install(*comp_);
  // Frames sent while the component was built and the resolver installed are dropped, so sent()
  // shows only what the input itself caused.
  bus_->sent.clear();
  return *comp_;
}

void FuzzWorld::deliver(int16_t msg_class, int16_t code, std::vector<uint8_t> payload,
                        const Kiv_Address& from) {
  platform_.deliver(msg_class, code, std::move(payload), from);
}

void FuzzWorld::pump() { resolver_.settle(); }

void FuzzWorld::deliver_value(unsigned int id, const std::string& value) {
  platform_.deliver_value(id, value);
}

void FuzzWorld::read_config(const std::vector<std::string>& values) {
  deliver(kiv_class::kConfigRead, 96, {}, kKivMonitor);
  for (unsigned int id = 0; id < values.size(); ++id) deliver_value(id, values[id]);
  pump();
}

std::vector<Kiv_Frame> FuzzWorld::sent(int16_t msg_class, int16_t code) const {
  std::vector<Kiv_Frame> out;
  for (const Kiv_Frame& f : bus_->sent) {
    // Only class 0 is filtered by code; for any other class the code argument is ignored.
    if (f.msg_class == msg_class && (msg_class != kiv_class::kPlatform || f.msg_code == code)) {
      out.push_back(f);
    }
  }
  return out;
}

std::vector<std::string> typical_config() { return sample_config(); }

std::vector<std::string> split_at_nul(const uint8_t* data, size_t size) {
  // Starting with one empty piece makes an empty input give one empty string, and "a\0\0b" give
  // "a", "", "b".
  std::vector<std::string> pieces(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      pieces.emplace_back();
    } else {
      pieces.back().push_back(static_cast<char>(data[i]));
    }
  }
  return pieces;
}

void check_installed_files(const FakeSystem& sys) {
  if (sys.exists("/etc/resolv.conf")) {
    const std::string content = sys.read("/etc/resolv.conf");
    // An empty file passes; otherwise the final newline guarantees that find() below always finds
    // a line end, so end is never npos.
    if (!content.empty() && content.back() != '\n')
      fail("resolv.conf", "no final line end", content);
    size_t start = 0;
    while (start < content.size()) {
      size_t end = content.find('\n', start);
      std::string line = content.substr(start, end - start);
      start = end + 1;
      if (line == "search" || starts_with(line, "search ")) continue;
      if (starts_with(line, "nameserver ") && is_numeric_address(line.substr(11))) continue;
      fail("resolv.conf", "unexpected line \"" + line + "\"", content);
    }
  }

  if (sys.exists("/etc/named.conf")) {
    const std::string content = sys.read("/etc/named.conf");
    // The forwarders line is whatever follows this prefix, which ends in its 16-space indent, up
    // to the next newline.
    const std::string head = std::string(named_text::kOptionsHead) +
                             "   forward only;\n   forwarders {\n" + std::string(16, ' ');
    if (!starts_with(content, head)) fail("named.conf", "options block altered", content);
    size_t end = content.find('\n', head.size());
    if (end == std::string::npos || content.compare(end, 7, "\n   };\n") != 0) {
      fail("named.conf", "forwarders block altered", content);
    }
    // "ADDRESS; " for each forwarder.
    const std::string line = content.substr(head.size(), end - head.size());
    size_t pos = 0;
    while (pos < line.size()) {
      size_t semicolon = line.find("; ", pos);
      if (semicolon == std::string::npos) fail("named.conf", "forwarders line cut", content);
      std::string address = line.substr(pos, semicolon - pos);
      if (!is_numeric_address(address)) {
        fail("named.conf", "forwarder \"" + address + "\" is not a numeric address", content);
      }
      pos = semicolon + 2;
    }
  }
}
