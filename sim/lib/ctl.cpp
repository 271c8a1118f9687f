/*
 * Parses a kivctl command line and runs the command as requests to kivsim, then prints the answer
 * as lines on standard output. kivctl_run takes the global options and picks the two sockets, then
 * run_command sends each command to its handler. Every command except lookup goes through
 * Ctl::admin on the administration socket. lookup first joins the bus under a name of its own,
 * asks kivsim for the daemon's address, and then sends the daemon a record built by
 * encode_lookup_request. Each Ctl connects on first use, so a command line that throws UsageError
 * exits with 2 before either socket is touched.
 */
#include "sim/lib/ctl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/command_line.h"
#include "kivbus/kiv_transport.h"
#include "kivbus/lookup_records.h"
#include "sim/lib/admin_protocol.h"

namespace {

// Printed for --help and for the help command; the defaults it describes are applied in
// kivctl_run.
const char kUsage[] =
    "usage: kivctl [--bus PATH] [--admin PATH] COMMAND [ARGUMENTS]\n"
    "  config list | config get KEY | config set KEY VALUE [KEY VALUE ...] | config unset KEY\n"
    "  commit [--timeout SECONDS]\n"
    "  oper [KEY]\n"
    "  events [CATEGORY]\n"
    "  checkpoint [--size-request]\n"
    "  shutdown\n"
    "  alarms\n"
    "  applog\n"
    "  lookup NAME [--family inet|inet6|unspec|N] [--socktype stream|dgram|raw|N]\n"
    "              [--protocol N] [--id N] [--timeout SECONDS]\n"
    "  monitor\n"
    "kivctl --help | --version\n"
    "  --bus PATH    the bus socket (default $KIV_BUS, else /run/kiv/bus); lookup uses it\n"
    "  --admin PATH  kivsim's administration socket (default $KIV_ADMIN, else \"admin\"\n"
    "                beside the bus socket); every other command uses it\n";

// Used as the wait for answers kivsim gives by itself; commands that wait on components use
// kRoundWaitSeconds, and commit and lookup let --timeout override it.
constexpr int kQueryWaitSeconds = 5;   // kivsim answers these at once
constexpr int kRoundWaitSeconds = 10;  // waits on components
// The name passed to kiv_admin::kFind to get the address that lookup requests are sent to.
const char kDaemonName[] = "vas_kel";

// The command line could not be run as given.
struct UsageError {
  // Thrown anywhere while a command is parsed or checked; kivctl_run catches it, prints the
  // message and returns 2.
  std::string message;
};

// Returns 1, the status for a failure on the bus, so handlers can write return fail(...).
int fail(const std::string& message) {
  std::fprintf(stderr, "kivctl: %s\n", message.c_str());
  return 1;
}

void print(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
}

// The empty check is needed because strtol on "" stores end at the terminator and returns 0, which
// would pass the remaining tests. errno is cleared first because strtol sets it only on overflow,
// so a leftover value could reject a good number. For example, "12x" fails on *end, and "300" with
// max 255 fails on range.
bool parse_int(const std::string& text, long min, long max, long* value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *value = v;
  return true;
}

// Throws rather than returning, so an option handler inside command_options can stop the whole
// command line with a usage message naming the accepted range.
long number_value(const std::string& option, const char* text, long min, long max) {
  long v = 0;
  if (!parse_int(text, min, max, &v)) {
    throw UsageError{option + " needs a number from " + std::to_string(min) + " to " +
                     std::to_string(max)};
  }
  return v;
}

// A value given by name or by number: --family inet, --family 2.
struct Symbol {
  const char* name;
  int value;
};
// A name is checked before a number, so "inet" gives AF_INET, and "2" is taken as the number 2.
const Symbol kFamilies[] = {{"unspec", AF_UNSPEC}, {"inet", AF_INET}, {"inet6", AF_INET6}};
const Symbol kSocktypes[] = {{"stream", SOCK_STREAM}, {"dgram", SOCK_DGRAM}, {"raw", SOCK_RAW}};

// While the names are compared, the loop builds the list used in the error message: for kFamilies
// it reads "--family takes unspec, inet, inet6, or a number". Any int32 value is accepted as a
// number, not just those in the table.
template <size_t N>
int32_t symbol_value(const std::string& option, const char* text, const Symbol (&symbols)[N]) {
  std::string names;
  for (const Symbol& symbol : symbols) {
    if (std::strcmp(text, symbol.name) == 0) return symbol.value;
    names += std::string(symbol.name) + ", ";
  }
  long v = 0;
  if (!parse_int(text, INT32_MIN, INT32_MAX, &v)) {
    throw UsageError{option + " takes " + names + "or a number"};
  }
  return static_cast<int32_t>(v);
}

// The words of a command line as getopt takes them: getopt may reorder the
// pointers, never the words.
class Argv {
 public:
  // Each pointer points into a string owned by words_, so words_ must never be resized after this
  // loop. The trailing nullptr gives argv the terminator getopt expects, and argc leaves it out.
  explicit Argv(const std::vector<std::string>& words) : words_(words) {
    for (std::string& word : words_) pointers_.push_back(&word[0]);
    pointers_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words_.size()); }
  char** argv() { return pointers_.data(); }
  // Reads pointers_ rather than words_ because getopt may have permuted the pointers, putting
  // operands after the options. The `- 1` drops the terminating nullptr.
  std::vector<std::string> from(int index) const {
    return std::vector<std::string>(pointers_.begin() + index, pointers_.end() - 1);
  }

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

// Reads the options of one command (args[0] is the command), in any order
// with its operands and up to "--", calling handle(val, value) for each;
// returns the operands. Commands without options never come here, so that
// their words are taken as they are.
template <typename Handle>
std::vector<std::string> command_options(const std::vector<std::string>& args,
                                         const option* options, Handle handle) {
  Argv argv(args);
  OptionParser parser(argv.argc(), argv.argv(), options, false);
  // Every option that is given calls handle, and a repeated option calls it again, so the last
  // value wins for the handlers here. '?' marks an unknown option or a missing argument.
  for (int c; (c = parser.next()) != -1;) {
    if (c == '?') throw UsageError{args[0] + ": " + parser.error()};
    handle(c, parser.value());
  }
  return argv.from(parser.operands());
}

void expect_args(const std::vector<std::string>& args, size_t count, const char* usage) {
  if (args.size() != count) throw UsageError{std::string("usage: kivctl ") + usage};
}

// One connection to kivsim, on the bus socket or the administration
// socket, and the requests kivctl makes on it.
class Ctl {
 public:
  // `what` names the socket in messages: "the bus", "the administration socket".
  Ctl(std::string path, std::string what) : path_(std::move(path)), what_(std::move(what)) {}

  // Connects on first use, so that a command line is checked before the
  // bus is reached.
  bool connect(std::string* error) {
    // The transport is kept, so later requests and waits use the same connection. Replies are
    // matched on that connection, so admin and wait depend on it.
    if (transport_) return true;
    transport_ = Kiv_SocketTransport::connect(path_);
    if (!transport_) {
      *error = "cannot reach " + what_ + " at " + path_ + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }

  // Sends an administration request and waits up to `seconds` for its
  // reply; on success `body` holds what follows the reply's message. A
  // lines reply that came in several parts is handed out as one.
  bool admin(int16_t code, const std::vector<uint8_t>& args, int seconds,
             std::vector<uint8_t>* body, std::string* error) {
    // A fresh seq for each request lets is_reply ignore stale replies and other traffic on the
    // socket. The reply's code is the request code plus one.
    uint32_t seq = next_seq_++;
    Kiv_PayloadWriter w;
    w.u32(seq).bytes(args.data(), args.size());
    if (!send(kiv_class::kPlatform, code, kKivSimAdmin, w.take(), error)) return false;
    auto is_reply = [&](const Kiv_Frame& f) {
      Kiv_PayloadReader r(f.payload);
      return f.msg_class == kiv_class::kPlatform && f.msg_code == code + 1 &&
             f.from == kKivSimAdmin && r.u32() == seq && r.ok();
    };
    // A reply with status kAdminMore starts or continues a multi-part answer, and each part
    // carries a count followed by that many lines. A kOk reply that comes before any part is
    // returned as it is. A kOk that comes after parts is read as the last part. For example, a
    // part of 2 lines followed by kOk with 1 line gives a body of u32 3 and three texts.
    std::vector<std::string> parts;
    bool in_parts = false;
    for (;;) {
      Kiv_Frame reply;
      if (!wait(is_reply, seconds, &reply, error)) return false;
      Kiv_PayloadReader r(reply.payload);
      r.u32();
      int32_t status = r.i32();
      std::string message = r.text_string();
      if (!r.ok()) {
        *error = "malformed reply from kivsim";
        return false;
      }
      if (status != kiv_status::kOk && status != kAdminMore) {
        *error = message.empty()
                     ? "kivsim refused the request (status " + std::to_string(status) + ")"
                     : message;
        return false;
      }
      // The single-reply case hands on everything after the message untouched, so callers that
      // expect something other than lines, such as kFind's address, get their raw body.
      if (status == kiv_status::kOk && !in_parts) {
        size_t rest = r.remaining();
        const uint8_t* p = r.bytes(rest);
        body->assign(p, p + rest);
        return true;
      }
      in_parts = true;
      for (uint32_t n = r.u32(); n > 0 && r.ok(); --n) parts.push_back(r.text_string());
      if (!r.ok()) {
        *error = "malformed reply from kivsim";
        return false;
      }
      if (status == kiv_status::kOk) break;
    }
    // Rebuilds the parts in the same count-then-lines layout as a single lines reply, so
    // print_lines reads both the same way.
    Kiv_PayloadWriter lines;
    lines.u32(static_cast<uint32_t>(parts.size()));
    for (const std::string& line : parts) lines.text(line);
    *body = lines.take();
    return true;
  }

  // An administration request whose reply body is lines, which are printed.
  int print_lines(int16_t code, const std::vector<uint8_t>& args, int seconds = kQueryWaitSeconds) {
    std::vector<uint8_t> body;
    std::string error;
    if (!admin(code, args, seconds, &body, &error)) return fail(error);
    Kiv_PayloadReader r(body);
    // One line takes at least one byte of body. A count larger than the body is therefore rejected
    // before the vector is filled, which also stops a bad count from sizing a very large
    // allocation.
    std::vector<std::string> lines(r.u32());
    if (lines.size() > body.size()) return fail("malformed reply from kivsim");
    for (std::string& line : lines) line = r.text_string();
    if (!r.ok()) return fail("malformed reply from kivsim");
    for (const std::string& line : lines) print(line);
    std::fflush(stdout);
    return 0;
  }

  // Joins the bus under `name`; sets `error` when refused.
  bool insert(const std::string& name, std::string* error) {
    // Waits for the reply whose sequence number matches, then checks its status. The connection
    // then holds the name, which lookup needs so that the daemon's answer is routed back to it.
    uint32_t seq = next_seq_++;
    if (!send(kiv_class::kPlatform, kiv_code::kInsert, kKivBroker,
              Kiv_PayloadWriter().u32(seq).text(name).take(), error)) {
      return false;
    }
    Kiv_Frame reply;
    auto is_reply = [&](const Kiv_Frame& f) {
      Kiv_PayloadReader r(f.payload);
      return f.msg_class == kiv_class::kPlatform && f.msg_code == kiv_code::kInsertReply &&
             r.u32() == seq && r.ok();
    };
    if (!wait(is_reply, kQueryWaitSeconds, &reply, error)) return false;
    Kiv_PayloadReader r(reply.payload);
    r.u32();
    if (r.i32() != kiv_status::kOk) {
      *error = "the bus refused to insert " + name;
      return false;
    }
    return true;
  }

  bool send(int16_t msg_class, int16_t code, const Kiv_Address& to, std::vector<uint8_t> payload,
            std::string* error) {
    // The size is checked before connect, so an oversized request fails without any socket being
    // opened.
    if (payload.size() > kKivMaxPayload) {
      *error = "the request of " + std::to_string(payload.size()) +
               " bytes does not fit in one frame of the bus (" + std::to_string(kKivMaxPayload) +
               " bytes)";
      return false;
    }
    if (!connect(error)) return false;
    Kiv_Frame frame;
    frame.msg_class = msg_class;
    frame.msg_code = code;
    frame.to = to;
    frame.payload = std::move(payload);
    if (transport_->send(frame)) return true;
    *error = "cannot send on " + what_ + " at " + path_ + ": " + std::strerror(errno);
    return false;
  }

  // Waits up to `seconds` for a frame that `wanted` accepts; other frames
  // are dropped.
  template <typename Pred>
  bool wait(Pred wanted, int seconds, Kiv_Frame* frame, std::string* error) {
    // The deadline is fixed once, so frames that are dropped still use up the wait. Each receive
    // gets only the time left, in milliseconds; for 5 seconds the first call gets about 5000 ms.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        *error = "no answer within " + std::to_string(seconds) + " s";
        return false;
      }
      switch (transport_->receive(frame, static_cast<int>(left.count()))) {
        case Kiv_Transport::Receive::kFrame:
          if (wanted(*frame)) return true;
          break;
        case Kiv_Transport::Receive::kClosed:
          *error = what_ + " at " + path_ + " closed the connection";
          return false;
        case Kiv_Transport::Receive::kNothing:
          break;
      }
    }
  }

  Kiv_Transport::Receive receive(Kiv_Frame* frame, int timeout_ms) {
    return transport_->receive(frame, timeout_ms);
  }

 private:
  std::string path_;
  std::string what_;
  std::unique_ptr<Kiv_SocketTransport> transport_;
  uint32_t next_seq_ = 1;
};

// The one-text argument body used by the config, oper and kFind requests.
std::vector<uint8_t> text_arg(const std::string& s) { return Kiv_PayloadWriter().text(s).take(); }

int config(Ctl& ctl, const std::vector<std::string>& args) {
  // A missing subcommand becomes "", which matches no branch and ends in the general usage error.
  const std::string sub = args.size() > 1 ? args[1] : "";
  if (sub == "list") {
    expect_args(args, 2, "config list");
    return ctl.print_lines(kiv_admin::kConfigList, {});
  }
  if (sub == "get") {
    expect_args(args, 3, "config get KEY");
    return ctl.print_lines(kiv_admin::kConfigGet, text_arg(args[2]));
  }
  if (sub == "unset") {
    expect_args(args, 3, "config unset KEY");
    return ctl.print_lines(kiv_admin::kConfigUnset, text_arg(args[2]));
  }
  if (sub == "set") {
    // args counts "config" and "set" and then the pairs, so its size must be even and at least 4.
    // For "config set a 1 b 2" the size is 6, and the count written is (6 - 2) / 2 = 2.
    if (args.size() < 4 || args.size() % 2 != 0) {
      throw UsageError{"usage: kivctl config set KEY VALUE [KEY VALUE ...]"};
    }
    Kiv_PayloadWriter w;
    w.u32(static_cast<uint32_t>((args.size() - 2) / 2));
    for (size_t i = 2; i < args.size(); ++i) w.text(args[i]);
    return ctl.print_lines(kiv_admin::kConfigSet, w.take());
  }
  throw UsageError{"usage: kivctl config list|get|set|unset ..."};
}

int commit(Ctl& ctl, const std::vector<std::string>& args) {
  static const option kOptions[] = {{"timeout", required_argument, nullptr, 't'},
                                    {nullptr, 0, nullptr, 0}};
  long seconds = kRoundWaitSeconds;
  // The handler ignores the option character because --timeout is the only option here.
  auto operands = command_options(args, kOptions, [&](int, const char* value) {
    seconds = number_value("--timeout", value, 1, 86400);
  });
  if (!operands.empty()) throw UsageError{"usage: kivctl commit [--timeout SECONDS]"};
  std::vector<uint8_t> body;
  std::string error;
  if (!ctl.admin(kiv_admin::kCommit, {}, static_cast<int>(seconds), &body, &error)) {
    return fail("commit: " + error);
  }
  // The commit reply's lines are printed as they are read, and printing stops at the count or at
  // the first read that fails.
  Kiv_PayloadReader r(body);
  for (uint32_t n = r.u32(); n > 0 && r.ok(); --n) print(r.text_string());
  std::fflush(stdout);
  return 0;
}

int events(Ctl& ctl, const std::vector<std::string>& args) {
  if (args.size() > 2) throw UsageError{"usage: kivctl events [CATEGORY]"};
  long category = 0;
  if (args.size() == 2 && !parse_int(args[1], 0, 255, &category)) {
    throw UsageError{"events: CATEGORY is a number from 0 to 255"};
  }
  // With no category given, the flag all is 1 and a category of 0 is sent alongside it. A given
  // category sends all = 0.
  uint8_t all = args.size() == 1 ? 1 : 0;
  return ctl.print_lines(kiv_admin::kEvents,
                         Kiv_PayloadWriter().u8(all).u8(static_cast<uint8_t>(category)).take());
}

int lookup(Ctl& ctl, const std::vector<std::string>& args) {
  static const option kOptions[] = {
      {"family", required_argument, nullptr, 'f'},   {"socktype", required_argument, nullptr, 's'},
      {"protocol", required_argument, nullptr, 'p'}, {"id", required_argument, nullptr, 'i'},
      {"timeout", required_argument, nullptr, 't'},  {nullptr, 0, nullptr, 0},
  };
  LookupQuery query;
  long seconds = kRoundWaitSeconds;
  // Only --family, --socktype and --protocol reach the use_hints line. --id and --timeout return
  // before it, so they leave the hints unset.
  auto operands = command_options(args, kOptions, [&](int c, const char* value) {
    switch (c) {
      case 'f':
        query.family = symbol_value("--family", value, kFamilies);
        break;
      case 's':
        query.socktype = symbol_value("--socktype", value, kSocktypes);
        break;
      case 'p':
        query.protocol =
            static_cast<int32_t>(number_value("--protocol", value, INT32_MIN, INT32_MAX));
        break;
      case 'i':
        query.id = static_cast<int32_t>(number_value("--id", value, INT32_MIN, INT32_MAX));
        return;
      case 't':
        seconds = number_value("--timeout", value, 1, 86400);
        return;
    }
    query.use_hints = true;
  });
  if (operands.size() != 1) {
    throw UsageError{
        "usage: kivctl lookup NAME [--family inet|inet6|unspec|N] "
        "[--socktype stream|dgram|raw|N] [--protocol N] [--id N] [--timeout SECONDS]"};
  }
  query.name = operands[0];
  // The request record holds the name with a terminating zero, so its length must be less than the
  // size of the name field.
  if (query.name.size() >= sizeof(LookupRequest::name)) {
    throw UsageError{"lookup: NAME is too long"};
  }

  std::string error;
  std::vector<uint8_t> body;
  // The daemon answers the bus address a request came from, so the lookup
  // goes over the bus, under a name of this process's own: names held on
  // the bus are not shared.
  if (!ctl.insert("kivctl." + std::to_string(getpid()), &error)) return fail("lookup: " + error);
  if (!ctl.admin(kiv_admin::kFind, text_arg(kDaemonName), kQueryWaitSeconds, &body, &error)) {
    return fail("lookup: " + error);
  }
  // The address is read from the raw body that admin returns for kFind.
  Kiv_Address daemon = Kiv_PayloadReader(body).address();
  if (!ctl.send(kiv_class::kLookup, 1, daemon, encode_lookup_request(query), &error)) {
    return fail("lookup: " + error);
  }
  Kiv_Frame reply;
  // The reply is matched by its sender, the daemon, and by its first field, which must equal the
  // id sent. Setting --id therefore changes which reply is accepted.
  auto is_reply = [&](const Kiv_Frame& f) {
    Kiv_PayloadReader r(f.payload);
    return f.msg_class == kiv_class::kLookup && f.from == daemon && r.i32() == query.id && r.ok();
  };
  if (!ctl.wait(is_reply, static_cast<int>(seconds), &reply, &error)) {
    return fail("lookup: no reply from " + std::string(kDaemonName) + ": " + error);
  }
  std::vector<std::string> lines;
  if (!render_lookup_reply(reply.payload, &lines, &error)) return fail("lookup: " + error);
  for (const std::string& line : lines) print(line);
  std::fflush(stdout);
  LookupReply head;
  // The copy of the header is within bounds, because render_lookup_reply has already rejected a
  // payload shorter than a LookupReply. A nonzero result still prints the lines, then exits with
  // 3.
  std::memcpy(&head, reply.payload.data(), sizeof head);
  if (head.result != 0) {
    std::fprintf(stderr, "kivctl: lookup: %s: the answer's result is %d\n", query.name.c_str(),
                 head.result);
    return 3;
  }
  return 0;
}

int monitor(Ctl& ctl) {
  std::vector<uint8_t> body;
  std::string error;
  if (!ctl.admin(kiv_admin::kMonitor, {}, kQueryWaitSeconds, &body, &error)) return fail(error);
  for (;;) {
    Kiv_Frame f;
    // Polls once a second and loops until the socket closes, so this command only ends by failing.
    // Frames other than mirrors from kivsim are skipped.
    Kiv_Transport::Receive got = ctl.receive(&f, 1000);
    if (got == Kiv_Transport::Receive::kClosed) {
      return fail("the administration socket closed the connection");
    }
    if (got != Kiv_Transport::Receive::kFrame || f.msg_class != kiv_class::kPlatform ||
        f.msg_code != kiv_admin::kMirror || f.from != kKivSimAdmin) {
      continue;
    }
    Kiv_PayloadReader r(f.payload);
    int16_t msg_class = static_cast<int16_t>(r.u16());
    int16_t code = static_cast<int16_t>(r.u16());
    Kiv_Address from = r.address();
    Kiv_Address to = r.address();
    uint32_t size = r.u32();
    if (!r.ok()) continue;
    uint8_t verdict = r.u8();
    std::string detail = r.text_string();
    // A mirror without a verdict and detail is printed as a plain frame line with no label,
    // because kCrossed matches neither special case and no label.
    if (!r.ok()) verdict = kiv_mirror::kCrossed;
    if (verdict == kiv_mirror::kDisconnected) {
      std::printf("disconnected=%s reason=%s\n", kiv_address_text(from).c_str(), detail.c_str());
    } else if (verdict == kiv_mirror::kUnshown) {
      std::printf("unshown=%u\n", size);
    } else {
      const char* label = verdict == kiv_mirror::kRefused ? " refused="
                          : verdict == kiv_mirror::kLost  ? " lost="
                                                          : nullptr;
      std::printf("class=%d code=%d from=%s to=%s size=%u%s%s\n", msg_class, code,
                  kiv_address_text(from).c_str(), kiv_address_text(to).c_str(), size,
                  label != nullptr ? label : "", label != nullptr ? detail.c_str() : "");
    }
    std::fflush(stdout);
  }
}

int run_command(Ctl& ctl, Ctl& bus, const std::vector<std::string>& args) {
  const std::string& command = args[0];
  if (command == "config") return config(ctl, args);
  if (command == "commit") return commit(ctl, args);
  if (command == "events") return events(ctl, args);
  // Only lookup uses the bus connection; every other command goes to the administration socket.
  if (command == "lookup") return lookup(bus, args);
  if (command == "oper") {
    if (args.size() > 2) throw UsageError{"usage: kivctl oper [KEY]"};
    return ctl.print_lines(kiv_admin::kOper, text_arg(args.size() == 2 ? args[1] : ""));
  }
  if (command == "checkpoint") {
    static const option kOptions[] = {{"size-request", no_argument, nullptr, 's'},
                                      {nullptr, 0, nullptr, 0}};
    // A word of 1 asks for the size request; the option takes no value, so the handler ignores
    // both arguments. Any operand is a usage error.
    uint32_t word = 0;
    if (!command_options(args, kOptions, [&](int, const char*) { word = 1; }).empty()) {
      throw UsageError{"usage: kivctl checkpoint [--size-request]"};
    }
    return ctl.print_lines(kiv_admin::kCheckpoint, Kiv_PayloadWriter().u32(word).take(),
                           kRoundWaitSeconds);
  }
  if (command == "shutdown") {
    expect_args(args, 1, "shutdown");
    return ctl.print_lines(kiv_admin::kShutdown, {}, kRoundWaitSeconds);
  }
  if (command == "alarms" || command == "applog") {
    expect_args(args, 1, command.c_str());
    return ctl.print_lines(command == "alarms" ? kiv_admin::kAlarms : kiv_admin::kAppLog, {});
  }
  if (command == "monitor") {
    expect_args(args, 1, "monitor");
    return monitor(ctl);
  }
  throw UsageError{"unknown command " + command + " (kivctl --help lists them)"};
}

}  // namespace

std::vector<uint8_t> encode_lookup_request(const LookupQuery& query) {
  LookupRequest request;
  std::memset(&request, 0, sizeof request);
  std::memcpy(request.name, query.name.data(),
              std::min(query.name.size(), sizeof request.name - 1));
  request.socktype = query.socktype;
  request.protocol = query.protocol;
  request.family = query.family;
  request.use_hints = query.use_hints ? 1 : 0;
  request.id = query.id;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&request);
  return std::vector<uint8_t>(p, p + sizeof request);
}

bool render_lookup_reply(const std::vector<uint8_t>& payload, std::vector<std::string>* lines,
                         std::string* error) {
  LookupReply head;
  if (payload.size() < sizeof head) {
    *error = "a lookup reply of " + std::to_string(payload.size()) + " bytes is too short";
    return false;
  }
  std::memcpy(&head, payload.data(), sizeof head);
  if (head.count < 0 || payload.size() != lookup_reply_size(static_cast<size_t>(head.count))) {
    *error = "a lookup reply of " + std::to_string(payload.size()) + " bytes cannot hold " +
             std::to_string(head.count) + " addresses";
    return false;
  }
  lines->push_back("result=" + std::to_string(head.result) +
                   " count=" + std::to_string(head.count));
  for (int32_t i = 0; i < head.count; ++i) {
    LookupAddress a;
    std::memcpy(&a, payload.data() + lookup_reply_size(static_cast<size_t>(i)), sizeof a);
    char text[INET6_ADDRSTRLEN] = "-";
    if (a.family == AF_INET) {
      sockaddr_in sin;
      std::memcpy(&sin, a.address, sizeof sin);
      inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text);
    } else if (a.family == AF_INET6) {
      sockaddr_in6 sin6;
      std::memcpy(&sin6, a.address, sizeof sin6);
      inet_ntop(AF_INET6, &sin6.sin6_addr, text, sizeof text);
    }
    lines->push_back(std::to_string(a.family) + " " + std::to_string(a.socktype) + " " +
                     std::to_string(a.protocol) + " " + text);
  }
  return true;
}

int kivctl_run(const std::vector<std::string>& all_args) {
  static const option kOptions[] = {
      {"bus", required_argument, nullptr, 'b'},
      {"admin", required_argument, nullptr, 'a'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  const char* env_bus = std::getenv("KIV_BUS");
  // An environment variable that is set but empty counts as unset.
  std::string bus = env_bus && *env_bus ? env_bus : "/run/kiv/bus";
  const char* env_admin = std::getenv("KIV_ADMIN");
  std::string admin = env_admin && *env_admin ? env_admin : "";
  try {
    // Only the words before the command are kivctl's own options; the
    // command reads the rest.
    std::vector<std::string> words{"kivctl"};
    words.insert(words.end(), all_args.begin(), all_args.end());
    Argv argv(words);
    // The flag is true here and false in command_options. Together with the comment above, this
    // keeps the command's own options for the command.
    OptionParser parser(argv.argc(), argv.argv(), kOptions, true);
    for (int c; (c = parser.next()) != -1;) {
      switch (c) {
        case 'b':
          bus = parser.value();
          break;
        case 'a':
          admin = parser.value();
          break;
        case 'h':
          std::fputs(kUsage, stdout);
          return 0;
        case 'V':
          print(version_line("kivctl"));
          return 0;
        default:
          throw UsageError{parser.error() + " (kivctl --help lists them)"};
      }
    }
    // args[0] is the command. Words after it, options included, are left for the command to read.
    std::vector<std::string> args = argv.from(parser.operands());
    if (args.empty()) throw UsageError{"no command given (kivctl --help lists them)"};
    if (args[0] == "help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // The default admin path is computed from the bus path after the options are parsed, so --bus
    // also moves the default administration socket.
    if (admin.empty()) admin = kiv_default_admin_path(bus);
    Ctl admin_ctl(admin, "the administration socket");
    Ctl bus_ctl(bus, "the bus");
    return run_command(admin_ctl, bus_ctl, args);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "kivctl: %s\n", e.message.c_str());
    // Every UsageError ends here, including those thrown inside command handlers, and gives exit
    // status 2.
    return 2;
  }
}
