/*
 * Turns a filled status_report into one JSON line or a few lines of text, and parses the control
 * request that picks between them. The JSON side builds every member through the object builder
 * and list(), with each value already rendered as JSON text, so strings pass through json_string()
 * once while numbers, booleans and null go in unchanged. Negative sentinels (no round trip, no
 * answer, no PID) and empty strings for an absent rcode or problem become null; the text side
 * leaves those parts out instead.
 */
#include "vaskel/core/status_report.h"

#include <cinttypes>
#include <cstdio>

namespace {

// Bytes that are not printable ASCII as the text \xHH, as the trace and the
// application log show them; the quote and the backslash escaped for JSON.
std::string json_string(const std::string& text) {
  std::string out = "\"";
  // Iterating as unsigned char makes bytes from 0x80 up compare above 0x7f, so they take the hex
  // branch with two digits instead of being handled as negative values.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= ' ' && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      // The format writes two backslashes, which a JSON reader turns into one: byte 0x07 is sent
      // as the five characters \\x07 and reads back as \x07. hex holds those five characters plus
      // the terminator.
      std::snprintf(hex, sizeof(hex), "\\\\x%02x", c);
      out += hex;
    }
  }
  return out + "\"";
}

// Same hex rendering as json_string(), but with a single backslash and no quoting or escaping of
// quotes, for the text report.
std::string printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= ' ' && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

// An unsigned int or int argument would match both overloads equally and be ambiguous, which is
// why callers cast failures, restarts_last_60s and health_interval_s first.
std::string number(uint64_t value) { return std::to_string(value); }
std::string number(int64_t value) { return std::to_string(value); }
std::string boolean(bool value) { return value ? "true" : "false"; }

// Three decimals, rounded by printf: 12.3456 gives "12.346".
std::string milliseconds(double ms) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.3f", ms);
  return text;
}

// A JSON object built member by member, in the order given.
class object {
 public:
  // The first member opens the brace and each later one is preceded by a comma. The key is quoted
  // through json_string(), but json must already be valid JSON text.
  object& add(const char* key, const std::string& json) {
    text_ += (text_.empty() ? "{" : ",") + json_string(key) + ":" + json;
    return *this;
  }
  // An object with no members renders as {} rather than a lone brace.
  std::string done() const { return text_.empty() ? "{}" : text_ + "}"; }

 private:
  std::string text_;
};

// The items are already JSON text and are joined by commas; an empty vector gives [].
std::string list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i == 0 ? "" : ",") + items[i];
  return out + "]";
}

}  // namespace

// *out is reset first, so after a false return both flags are false. Only the space character
// separates words: "status  json" gives two words, while "status\tjson" is one word and is
// refused.
bool parse_status_request(const std::string& line, status_request* out) {
  *out = status_request{};
  std::vector<std::string> words;
  size_t at = 0;
  while (at < line.size()) {
    size_t start = line.find_first_not_of(' ', at);
    if (start == std::string::npos) break;
    size_t end = line.find(' ', start);
    if (end == std::string::npos) end = line.size();
    words.push_back(line.substr(start, end - start));
    at = end;
  }
  if (words.empty() || words[0] != "status") return false;
  bool json = false;
  bool probe = false;
  for (size_t i = 1; i < words.size(); ++i) {
    // flag points at the matching switch, or is null for an unknown word. A word already seen is
    // refused too, so "status json probe" sets both flags while "status json json" and "status
    // verbose" return false.
    bool* flag = words[i] == "json" ? &json : words[i] == "probe" ? &probe : nullptr;
    if (flag == nullptr || *flag) return false;
    *flag = true;
  }
  out->json = json;
  out->probe = probe;
  return true;
}

std::string status_json(const status_report& r) {
  std::vector<std::string> servers;
  for (const status_report::server& s : r.servers) {
    // Each forwarder becomes one object: a negative rtt_ms or last_answer_s_ago and an empty
    // last_rcode are written as null, and failures is cast so that number() has one overload to
    // pick.
    servers.push_back(
        object()
            .add("address", json_string(s.address))
            .add("source", json_string(s.source))
            .add("state", json_string(s.state))
            .add("rtt_ms", s.rtt_ms < 0 ? "null" : milliseconds(s.rtt_ms))
            .add("last_answer_s_ago",
                 s.last_answer_s_ago < 0 ? "null" : number(s.last_answer_s_ago))
            .add("failures", number(static_cast<uint64_t>(s.failures)))
            .add("last_rcode", s.last_rcode.empty() ? "null" : json_string(s.last_rcode))
            .done());
  }
  std::vector<std::string> search;
  for (const status_report::search& s : r.search_list) {
    search.push_back(
        object().add("domain", json_string(s.domain)).add("source", json_string(s.source)).done());
  }
  std::vector<std::string> refused;
  for (const status_report::refusal& s : r.refused) {
    refused.push_back(object()
                          .add("key", json_string(s.key))
                          .add("value", json_string(s.value))
                          .add("why", json_string(s.why))
                          .done());
  }
  std::string named =
      object()
          .add("running", boolean(r.named.running))
          .add("serving", boolean(r.named.serving))
          .add("pid", r.named.pid < 0 ? "null" : number(r.named.pid))
          .add("restarts_last_60s", number(static_cast<int64_t>(r.named.restarts_last_60s)))
          .add("last_problem",
               r.named.last_problem.empty() ? "null" : json_string(r.named.last_problem))
          .done();
  std::string lookups = object()
                            .add("answered", number(r.lookups.answered))
                            .add("failed", number(r.lookups.failed))
                            .add("refused_at_bound", number(r.lookups.refused_at_bound))
                            .add("cut", number(r.lookups.cut))
                            .add("malformed", number(r.lookups.malformed))
                            .add("in_flight", number(r.lookups.in_flight))
                            .add("held", number(r.lookups.held))
                            .done();
  // The report holds 0 in since_s while the alarm is down, but it is written as null then.
  std::string alarm = object()
                          .add("raised", boolean(r.alarm.raised))
                          .add("since_s", r.alarm.raised ? number(r.alarm.since_s) : "null")
                          .done();
  // Members appear in this order in the output. The output stays on one line because json_string()
  // escapes every byte below a space, including line ends, and the builders add none; the final
  // "\n" ends the line.
  return object()
             .add("version", json_string(r.version))
             .add("uptime_s", number(r.uptime_s))
             .add("configured", boolean(r.configured))
             .add("dns_client_enabled", boolean(r.dns_client_enabled))
             .add("hostname", json_string(r.hostname))
             .add("local_domain", json_string(r.local_domain))
             .add("servers", list(servers))
             .add("search", list(search))
             .add("named", named)
             .add("lookups", lookups)
             .add("activations", number(r.activations))
             .add("rechecks", number(r.rechecks))
             .add("alarm", alarm)
             .add("health_interval_s", number(static_cast<int64_t>(r.health_interval_s)))
             .add("refused", list(refused))
             .done() +
         "\n";
}

// Host name, local domain and search domains go through printable(); the other strings are
// appended as the report holds them.
std::string status_text(const status_report& r) {
  std::string out = "vaskel " + r.version + ": up " + number(r.uptime_s) + " s, " +
                    (r.configured ? "configured" : "not configured yet") + ", DNS client " +
                    (r.dns_client_enabled ? "enabled" : "disabled") + "\n";
  out += "host name " + (r.hostname.empty() ? "(none)" : printable(r.hostname)) +
         ", local domain " + (r.local_domain.empty() ? "(none)" : printable(r.local_domain)) + "\n";
  if (r.servers.empty()) {
    out += "forwarders: none\n";
  } else {
    out += "forwarders:\n";
    for (const status_report::server& s : r.servers) {
      out += "  " + s.address + " (" + s.source + ") " + s.state;
      // Round-trip details appear only once a forwarder has answered (rtt_ms not negative), and
      // the age of the last answer and the rcode are printed alongside it.
      if (s.rtt_ms >= 0) {
        out += ", rtt " + milliseconds(s.rtt_ms) + " ms, last answer " +
               number(s.last_answer_s_ago) + " s ago, " + s.last_rcode;
      }
      // A failure count is shown only when it is nonzero.
      if (s.failures > 0) out += ", " + std::to_string(s.failures) + " rounds without an answer";
      out += "\n";
    }
  }
  out += "search:";
  // An empty list prints "search: none". Otherwise the first domain follows a space and later ones
  // a comma, e.g. "search: a.example (dhcp), b.example (static)".
  if (r.search_list.empty()) out += " none";
  for (size_t i = 0; i < r.search_list.size(); ++i) {
    out += std::string(i == 0 ? " " : ", ") + printable(r.search_list[i].domain) + " (" +
           r.search_list[i].source + ")";
  }
  out += "\n";
  out += std::string("named: ") + (r.named.running ? "running" : "not running") + ", " +
         (r.named.serving ? "serving" : "not serving");
  if (r.named.pid >= 0) out += ", pid " + number(r.named.pid);
  out += ", " + std::to_string(r.named.restarts_last_60s) + " restarts in the last 60 s\n";
  if (!r.named.last_problem.empty()) out += "  last problem: " + r.named.last_problem + "\n";
  out += "lookups: " + number(r.lookups.answered) + " answered, " + number(r.lookups.failed) +
         " failed, " + number(r.lookups.refused_at_bound) + " refused at a bound, " +
         number(r.lookups.cut) + " cut, " + number(r.lookups.malformed) + " malformed, " +
         number(r.lookups.in_flight) + " in flight, " + number(r.lookups.held) + " held\n";
  out += "activations " + number(r.activations) + ", re-checks " + number(r.rechecks) +
         ", health rounds " +
         (r.health_interval_s > 0 ? "every " + std::to_string(r.health_interval_s) + " s"
                                  : std::string("only when called for")) +
         "\n";
  out += r.alarm.raised
             ? "alarm: raised " + number(r.alarm.since_s) + " s ago: no forwarder answers\n"
             : std::string("alarm: none\n");
  // One line for each refused value, in the report's order.
  for (const status_report::refusal& s : r.refused) {
    out += "refused: " + s.key + "=" + s.value + " (" + s.why + ")\n";
  }
  return out;
}
