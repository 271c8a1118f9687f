/*
 * Plays the platform's services for components on a simulated bus. handle_frame hands each frame
 * to route, which passes it to a built-in service (broker, name service, event service, store,
 * monitor, log service, administration) or on to another connected component. Every reply or
 * forwarded frame is queued in out_ until take_output drains it and adds a mirror copy for each
 * monitoring connection, so the caller gets all deliveries caused by one incoming frame as one
 * batch. Per-connection state lives in connections_ and is cleared by forget when a component
 * removes itself or is disconnected. Commit, checkpoint and shutdown requests open rounds that
 * wait for acknowledgements, and finish_rounds answers the requester once nobody is awaited.
 */
#include "sim/lib/simulator.h"

#include <sys/time.h>

#include <cstdio>

#include "sim/lib/admin_protocol.h"

namespace {

// A name or message as quoted back in a reply: at most `limit` characters.
std::string shortened(const std::string& text, size_t limit = 256) {
  // The cut keeps `limit` characters and adds three dots, so a shortened text is limit + 3 long: a
  // 300-character name with the default limit becomes 256 characters followed by "...".
  return text.size() <= limit ? text : text.substr(0, limit) + "...";
}

// Wire values the simulator writes into the events, readiness frames, configuration reads and
// store replies it builds itself; they are used as they stand and must match what components
// expect.
constexpr uint8_t kMonitorCategory = 2;
constexpr uint8_t kCheckpointNumber = 2;
constexpr uint8_t kShutdownNumber = 4;
constexpr uint32_t kChassisScope = 2;
constexpr int16_t kReadyCode = 51;
constexpr int16_t kReadConfigCode = 96;
constexpr int16_t kValueReplyCode = 2;
constexpr int16_t kStatusReplyCode = 1;
// Refusals logged per connection; the rest only the monitors see.
constexpr uint64_t kLoggedRefusals = 20;

// Every field was there and nothing follows.
bool complete(const Kiv_PayloadReader& r) { return r.ok() && r.remaining() == 0; }

// Names a frame by class, code and both addresses for refusal log lines; the payload is left out,
// so a large frame still gives a short line.
std::string frame_text(const Kiv_Frame& f) {
  return "class " + std::to_string(f.msg_class) + " code " + std::to_string(f.msg_code) + " from " +
         kiv_address_text(f.from) + " to " + kiv_address_text(f.to);
}

// Control and non-ASCII bytes as \xHH, so that one record stays one line.
std::string printable(const std::string& text) {
  // Iterating as unsigned char means a byte such as 0xe9 prints as \xe9 rather than as a
  // sign-extended value; a tab becomes \x09, a newline \x0a, and each escape takes four
  // characters.
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// Strips any run of trailing CR and LF, so "text\r\n" loses both before printable would otherwise
// turn them into visible escapes.
std::string without_line_end(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Always 0x plus eight zero-padded digits: 255 gives 0x000000ff. The 16-byte buffer holds those 10
// characters and the terminator.
std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

// The four arguments joined by commas with no spaces: {1, -2, 0, 7} gives "1,-2,0,7".
std::string args_text(const int32_t (&args)[4]) {
  return std::to_string(args[0]) + "," + std::to_string(args[1]) + "," + std::to_string(args[2]) +
         "," + std::to_string(args[3]);
}

// These names are also the only texts parse_sim_step accepts, so adding a step here is enough for
// both; "?" is reached only for a value outside the enumeration.
const char* step_name(SimStep step) {
  switch (step) {
    case SimStep::kInsert:
      return "insert";
    case SimStep::kRegister:
      return "register";
    case SimStep::kProducer:
      return "producer";
    case SimStep::kSubscribe:
      return "subscribe";
    case SimStep::kStoreInit:
      return "store-init";
  }
  return "?";
}

// The sequence-plus-status payload shared by the registration, producer, subscription and
// store-init replies.
std::vector<uint8_t> seq_status(uint32_t seq, int32_t status) {
  return Kiv_PayloadWriter().u32(seq).i32(status).take();
}

}  // namespace

// Names that only uid 0 or the configured names user may insert; broker checks this before
// accepting an insert.
bool reserved_name(const std::string& name) {
  return name == "vas_kel" || name == "kivsim" || name == "kivctl";
}

// Tries each step's name in turn; on no match *step is left untouched and false is returned.
bool parse_sim_step(const std::string& text, SimStep* step) {
  for (SimStep s : {SimStep::kInsert, SimStep::kRegister, SimStep::kProducer, SimStep::kSubscribe,
                    SimStep::kStoreInit}) {
    if (text == step_name(s)) {
      *step = s;
      return true;
    }
  }
  return false;
}

// The field order here must match decode exactly; the data is written after its length as a u32.
std::vector<uint8_t> SimEvent::encode() const {
  return Kiv_PayloadWriter()
      .u8(category)
      .u8(number)
      .u32(scope)
      .u8(data_valid)
      .u32(seconds)
      .u32(microseconds)
      .u32(static_cast<uint32_t>(data.size()))
      .bytes(data.data(), data.size())
      .take();
}

// Every field is read before anything is checked: a short read leaves the reader not ok, so the
// single complete() test covers all of them and also rejects trailing bytes. On failure the scalar
// fields of *event may already be set, but data is assigned only after the test passes.
bool SimEvent::decode(const std::vector<uint8_t>& payload, SimEvent* event) {
  Kiv_PayloadReader r(payload);
  event->category = r.u8();
  event->number = r.u8();
  event->scope = r.u32();
  event->data_valid = r.u8();
  event->seconds = r.u32();
  event->microseconds = r.u32();
  uint32_t size = r.u32();
  const uint8_t* data = r.bytes(size);
  if (!complete(r)) return false;
  event->data.assign(data, data + size);
  return true;
}

// Data is shown as text up to its first NUL byte; with no NUL, find returns npos and substr keeps
// the whole buffer.
std::string render_event(const SimEvent& e) {
  std::string text(e.data.begin(), e.data.end());
  text = text.substr(0, text.find('\0'));
  return "category=" + std::to_string(e.category) + " number=" + std::to_string(e.number) +
         " data=" + printable(text);
}

// Trailing line ends are removed and other control bytes escaped, so each record stays one line of
// an admin reply.
std::string render_app_log(const AppLogRecord& r) {
  return "from=" + r.writer + " severity=" + std::to_string(r.severity) +
         " id=" + hex(r.message_id) + " args=" + args_text(r.args) +
         " facility=" + std::to_string(r.facility) + " text=" + printable(without_line_end(r.text));
}

std::string render_alarm(const AlarmRecord& r) {
  return "from=" + r.writer + " kind=" + std::to_string(r.kind) + " id=" + hex(r.alarm_id) +
         " args=" + args_text(r.args) + " text=" + printable(without_line_end(r.text));
}

Simulator::Simulator(SimStore* store, SimOptions options, Log log)
    : store_(store), options_(std::move(options)), log_(std::move(log)) {}

// log_ may be empty, and then nothing is written.
void Simulator::log(const std::string& line) const {
  if (log_) log_(line);
}

// Falls back to the address text when the connection is unknown or has no inserted name, so log
// lines always name something.
std::string Simulator::writer(const Kiv_Address& a) const {
  auto it = connections_.find(a);
  if (it != connections_.end() && !it->second.name.empty()) return it->second.name;
  return kiv_address_text(a);
}

// Each connection gets the next component number on the component node, and numbers are never
// handed out twice. It starts with no name, subscriptions or flags; only the administrator role
// may send administration requests other than find.
Kiv_Address Simulator::connect(SimRole role, uid_t uid) {
  Kiv_Address address{kKivComponentNode, next_component_++, 0};
  connections_[address] = Connection();
  connections_[address].administrator = role == SimRole::kAdministrator;
  connections_[address].uid = uid;
  return address;
}

bool Simulator::administrator(const Kiv_Address& connection) const {
  auto it = connections_.find(connection);
  return it != connections_.end() && it->second.administrator;
}

// A non-empty reason means the connection is cut off: this is logged and monitors get a
// disconnected mirror. Without a reason, only a named connection's departure is logged. forget may
// fail rounds and queue admin replies in out_, which take_output collects, and the notes are
// placed ahead of them.
std::vector<SimDelivery> Simulator::disconnect(const Kiv_Address& connection,
                                               const std::string& reason) {
  if (connections_.count(connection) == 0) return {};
  std::vector<SimDelivery> notes;
  if (!reason.empty()) {
    log("cut off " + writer(connection) + " (" + kiv_address_text(connection) + "): " + reason);
    Kiv_Frame gone;
    gone.from = connection;
    mirror_to_monitors(gone, kiv_mirror::kDisconnected, reason, &notes);
  } else if (!connections_[connection].name.empty()) {
    log(writer(connection) + " (" + kiv_address_text(connection) + ") left the bus");
  }
  forget(connection);
  connections_.erase(connection);
  // No incoming frame here, so only what forget queued is mirrored.
  std::vector<SimDelivery> out = take_output(nullptr);
  out.insert(out.begin(), notes.begin(), notes.end());
  return out;
}

// The payload is sized so that monitors see how large the datagram was: 100 bytes give 100 minus
// the header size, and anything no larger than the header gives an empty payload.
std::vector<SimDelivery> Simulator::malformed(const Kiv_Address& connection, size_t size) {
  if (connections_.count(connection) == 0) return {};
  Kiv_Frame frame;
  frame.from = connection;
  frame.payload.resize(size > kKivHeaderSize ? size - kKivHeaderSize : 0);
  refuse(connection, frame, "malformed datagram of " + std::to_string(size) + " bytes");
  return take_output(&frame);
}

// Tells a monitor how many mirrors it did not receive. The payload has the same shape as a
// mirror_to_monitors payload, with class and code 0, an empty from address, the monitor as
// destination, the count in the size field, the unshown verdict and an empty detail.
SimDelivery Simulator::unshown(const Kiv_Address& monitor, uint32_t count) const {
  Kiv_PayloadWriter w;
  w.u16(0).u16(0).address(Kiv_Address{}).address(monitor).u32(count);
  w.u8(kiv_mirror::kUnshown).text("");
  return {monitor, {kiv_class::kPlatform, kiv_admin::kMirror, kKivSimAdmin, monitor, w.take()}};
}

// Only the first loss of a run is logged, as the caller reports through `first`; every lost copy
// is still mirrored. lost_ended logs the total once the run is over.
std::vector<SimDelivery> Simulator::lost(const SimDelivery& copy, bool first) {
  if (first) {
    log(writer(copy.to) + " (" + kiv_address_text(copy.to) +
        ") does not keep up: copies of announced events for it are lost while its queue is full");
  }
  std::vector<SimDelivery> mirrors;
  mirror_to_monitors(copy.frame, kiv_mirror::kLost, "the subscriber's queue is full", &mirrors);
  return mirrors;
}

void Simulator::lost_ended(const Kiv_Address& subscriber, uint64_t count) const {
  log(writer(subscriber) + " (" + kiv_address_text(subscriber) + ") lost " + std::to_string(count) +
      " copies of announced events while its queue was full");
}

// refusal_ is set even for an unknown sender, so take_output still marks the incoming frame as
// refused. The per-connection counter logs refusals 1 to 20, adds a note at the 20th, and stays
// silent after that. With notify, the broker sends the sender a refused frame that quotes the
// class, code, destination and reason.
void Simulator::refuse(const Kiv_Address& from, const Kiv_Frame& frame, const std::string& reason,
                       bool notify) {
  refusal_ = reason;
  auto it = connections_.find(from);
  if (it == connections_.end()) return;
  uint64_t n = ++it->second.refusals;
  if (n <= kLoggedRefusals) {
    log("refused " + frame_text(frame) + " (" + writer(from) + "): " + reason);
  }
  if (n == kLoggedRefusals) {
    log("further refusals of " + writer(from) + " go unlogged; kivctl monitor shows them");
  }
  if (notify) {
    send(from, kiv_class::kPlatform, kiv_admin::kRefused, kKivBroker,
         Kiv_PayloadWriter()
             .u16(static_cast<uint16_t>(frame.msg_class))
             .u16(static_cast<uint16_t>(frame.msg_code))
             .address(frame.to)
             .text(reason)
             .take());
  }
}

// take_error reports whether the store holds a pending error; a pending error is logged and handed
// to the caller, and false means none.
bool Simulator::store_failed(std::string* error) {
  if (!store_->take_error(error)) return false;
  log("store: " + *error);
  return true;
}

// When several connections carry the name, the one with the highest inserted_order wins. A
// connection whose inserted_order is 0, which forget sets, never matches, so newest != 0 doubles
// as the found flag.
bool Simulator::find(const std::string& name, Kiv_Address* address) const {
  uint64_t newest = 0;
  for (const auto& [a, c] : connections_) {
    if (c.name == name && c.inserted_order > newest) {
      newest = c.inserted_order;
      *address = a;
    }
  }
  return newest != 0;
}

// An unknown connection yields nothing. The from field is overwritten with the socket's own
// address, so routing, refusals and mirrors always use it, whatever the frame carried.
std::vector<SimDelivery> Simulator::handle_frame(const Kiv_Address& connection, Kiv_Frame frame) {
  if (connections_.count(connection) == 0) return {};
  frame.from = connection;
  route(connection, frame);
  return take_output(&frame);
}

void Simulator::mirror_to_monitors(const Kiv_Frame& f, uint8_t verdict, const std::string& detail,
                                   std::vector<SimDelivery>* out) const {
  // Mirror frames are never mirrored; otherwise each mirror sent to a monitor would produce more
  // mirrors for every monitor.
  if (f.msg_class == kiv_class::kPlatform && f.msg_code == kiv_admin::kMirror) return;
  for (const auto& [address, c] : connections_) {
    if (!c.monitoring) continue;
    Kiv_PayloadWriter w;
    w.u16(static_cast<uint16_t>(f.msg_class)).u16(static_cast<uint16_t>(f.msg_code));
    w.address(f.from).address(f.to).u32(static_cast<uint32_t>(f.payload.size()));
    w.u8(verdict).text(shortened(detail, 1024));
    out->push_back(
        {address, {kiv_class::kPlatform, kiv_admin::kMirror, kKivSimAdmin, address, w.take()}});
  }
}

std::vector<SimDelivery> Simulator::take_output(const Kiv_Frame* incoming) {
  // Every monitoring connection sees the incoming frame and everything sent,
  // each once: a frame routed on between components is the incoming one.
  std::vector<SimDelivery> mirrors;
  // The incoming frame gets the refused verdict if any refuse call happened while it was routed,
  // and the detail is the last reason given.
  if (incoming) {
    mirror_to_monitors(*incoming, refusal_.empty() ? kiv_mirror::kCrossed : kiv_mirror::kRefused,
                       refusal_, &mirrors);
  }
  // Cleared so that the next frame starts without a stale refusal.
  refusal_.clear();
  for (const SimDelivery& d : out_) {
    const Kiv_Frame& f = d.frame;
    // route forwards a frame between components unchanged, so it equals the incoming frame field
    // by field and is not mirrored a second time. Service replies differ at least in their
    // addresses and are mirrored.
    bool routed_on = incoming != nullptr && f.from == incoming->from && f.to == incoming->to &&
                     f.msg_class == incoming->msg_class && f.msg_code == incoming->msg_code &&
                     f.payload == incoming->payload;
    if (!routed_on) mirror_to_monitors(f, kiv_mirror::kCrossed, "", &mirrors);
  }
  // The vector is cleared after the move so out_ is certainly empty for the next frame. Mirrors
  // are placed after the real deliveries.
  std::vector<SimDelivery> out = std::move(out_);
  out_.clear();
  out.insert(out.end(), mirrors.begin(), mirrors.end());
  return out;
}

void Simulator::send(const Kiv_Address& to, int16_t msg_class, int16_t code,
                     const Kiv_Address& from, std::vector<uint8_t> payload) {
  // Frames are queued in call order; nothing leaves until take_output returns them to the caller.
  out_.push_back({to, {msg_class, code, from, to, std::move(payload)}});
}

// Any service address accepts only platform-class frames, so other classes are refused before
// dispatch. A frame to a connected component is forwarded as it is, whatever its class; an unknown
// destination is refused.
void Simulator::route(const Kiv_Address& from, Kiv_Frame& frame) {
  const Kiv_Address& to = frame.to;
  bool service = to == kKivBroker || to == kKivNameService || to == options_.event_address ||
                 to == kKivStore || to == kKivMonitor || to == kKivLogService || to == kKivSimAdmin;
  if (service && frame.msg_class != kiv_class::kPlatform) {
    refuse(from, frame, "services take class 0 only");
  } else if (to == kKivBroker) {
    broker(from, frame);
  } else if (to == kKivNameService) {
    name_service(from, frame);
  } else if (to == options_.event_address) {
    event_service(from, frame);
  } else if (to == kKivStore) {
    store(from, frame);
  } else if (to == kKivMonitor) {
    monitor(from, frame);
  } else if (to == kKivLogService) {
    log_service(from, frame);
  } else if (to == kKivSimAdmin) {
    admin(from, frame);
  } else if (connections_.count(to) != 0) {
    out_.push_back({to, frame});
  } else {
    refuse(from, frame, "no such component");
  }
}

// A name counts as taken only when another connection holds it, so a connection may insert its own
// name again. Owners are uid 0 and options_.names_user. For example, uid 1000 inserting "kivsim"
// with names_user 0 gets "reserved for uid 0, not 1000".
void Simulator::broker(const Kiv_Address& from, const Kiv_Frame& frame) {
  Kiv_PayloadReader r(frame.payload);
  if (frame.msg_code == kiv_code::kInsert) {
    uint32_t seq = r.u32();
    std::string name = r.text_string();
    if (!complete(r)) return refuse(from, frame, "malformed insert");
    Connection& c = connections_[from];
    Kiv_Address holder;
    bool taken = find(name, &holder) && holder != from;
    bool owner = c.uid == 0 || c.uid == options_.names_user;
    bool reserved = reserved_name(name) && !owner;
    if (refused(SimStep::kInsert) || taken || reserved) {
      std::string owners = "uid 0";
      if (options_.names_user != 0) owners += " and " + std::to_string(options_.names_user);
      std::string why = reserved ? ": reserved for " + owners + ", not " + std::to_string(c.uid)
                        : taken  ? ": the name is held by " + kiv_address_text(holder)
                                 : ": refused";
      // No refused frame is sent, since the insert reply below already carries the refused status.
      refuse(from, frame, "insert of " + shortened(name) + why, false);
      send(from, 0, kiv_code::kInsertReply, kKivBroker,
           Kiv_PayloadWriter().u32(seq).i32(kiv_status::kRefused).address(from).take());
      return;
    }
    // Re-inserting moves inserted_order forward, which makes this connection the one find returns.
    c.name = name;
    c.inserted_order = next_insert_++;
    log(kiv_address_text(from) + " inserted as " + name + " (uid " + std::to_string(c.uid) + ")");
    send(from, 0, kiv_code::kInsertReply, kKivBroker,
         Kiv_PayloadWriter().u32(seq).i32(kiv_status::kOk).address(from).take());
    // Every inserted component except kivctl and names beginning "kivctl." gets a readiness frame
    // when that option is on.
    if (options_.ready_message && name != "kivctl" && name.rfind("kivctl.", 0) != 0) {
      send(from, kiv_class::kReadiness, kReadyCode, kKivMonitor, {});
    }
  } else if (frame.msg_code == kiv_code::kRemove) {
    log(writer(from) + " removed itself from the bus");
    // forget clears the name, subscriptions and flags, but the connection stays and can insert
    // again.
    forget(from);
  } else {
    refuse(from, frame, "unknown broker request");
  }
}

// Registrations are only logged and answered: nothing is stored, and a refusal comes only from the
// configured refused step. A lookup answers with the event service's address.
void Simulator::name_service(const Kiv_Address& from, const Kiv_Frame& frame) {
  Kiv_PayloadReader r(frame.payload);
  if (frame.msg_code == kiv_code::kRegister) {
    uint32_t seq = r.u32();
    uint32_t scope = r.u32();
    uint32_t instance = r.u32();
    if (!complete(r)) return refuse(from, frame, "malformed registration");
    bool refuse = refused(SimStep::kRegister);
    log((refuse ? "refused registration of " : "registered ") + writer(from) + " scope " +
        std::to_string(scope) + " instance " + std::to_string(instance));
    send(from, 0, kiv_code::kRegisterReply, kKivNameService,
         seq_status(seq, refuse ? kiv_status::kRefused : kiv_status::kOk));
  } else if (frame.msg_code == kiv_code::kLookupServer) {
    send(from, kiv_class::kNameService, 4, kKivNameService,
         Kiv_PayloadWriter().address(options_.event_address).take());
  } else {
    refuse(from, frame, "unknown name service request");
  }
}

void Simulator::event_service(const Kiv_Address& from, const Kiv_Frame& frame) {
  Kiv_PayloadReader r(frame.payload);
  // from is known to be connected because handle_frame checked it, so operator[] finds the
  // existing entry.
  Connection& c = connections_[from];
  if (frame.msg_code == kiv_code::kProducerAdd) {
    uint32_t seq = r.u32();
    uint8_t category = r.u8();
    // Three bytes after the category must be present for complete() to pass, but their values are
    // not used.
    r.u8(), r.u8(), r.u8();
    if (!complete(r)) return refuse(from, frame, "malformed producer request");
    // The monitor's events are the platform's own: a component that could
    // announce them could make the others checkpoint or shut down.
    bool refuse = refused(SimStep::kProducer) || category == kMonitorCategory;
    if (!refuse) c.producer_categories.insert(category);
    if (refuse) {
      this->refuse(from, frame, "producer of category " + std::to_string(category), false);
    } else {
      log("producer " + writer(from) + " category " + std::to_string(category));
    }
    send(from, 0, kiv_code::kProducerReply, options_.event_address,
         seq_status(seq, refuse ? kiv_status::kRefused : kiv_status::kOk));
  } else if (frame.msg_code == kiv_code::kSubscribe) {
    uint32_t seq = r.u32();
    uint8_t category = r.u8();
    uint8_t number = r.u8();
    if (!complete(r)) return refuse(from, frame, "malformed subscription");
    bool refuse = refused(SimStep::kSubscribe);
    // A subscription is an exact (category, number) pair; announce matches both values.
    if (!refuse) c.subscriptions.insert({category, number});
    log((refuse ? "refused subscription of " : "subscribed ") + writer(from) + " to " +
        std::to_string(category) + "/" + std::to_string(number));
    send(from, 0, kiv_code::kSubscribeReply, options_.event_address,
         seq_status(seq, refuse ? kiv_status::kRefused : kiv_status::kOk));
  } else if (frame.msg_code == kiv_code::kAnnounce) {
    SimEvent event;
    if (!SimEvent::decode(frame.payload, &event)) {
      return refuse(from, frame, "malformed announcement");
    }
    // Only categories accepted through a producer request may be announced, and the monitor's own
    // category is never accepted there.
    if (c.producer_categories.count(event.category) == 0) {
      return refuse(from, frame, "not a producer of category " + std::to_string(event.category));
    }
    announce(event, true);
  } else {
    refuse(from, frame, "unknown event service request");
  }
}

// The event is kept per category even when nobody subscribes, so the events request can show it.
// fan_out is set on the delivery send has just queued: copies of component announcements carry
// true, and start_round's checkpoint and shutdown events carry false.
std::vector<Kiv_Address> Simulator::announce(const SimEvent& event, bool fan_out) {
  last_events_[event.category] = event;
  std::vector<Kiv_Address> subscribers;
  for (const auto& [address, c] : connections_) {
    if (c.subscriptions.count({event.category, event.number}) == 0) continue;
    subscribers.push_back(address);
    send(address, kiv_class::kEvent, 0, options_.event_address, event.encode());
    out_.back().fan_out = fan_out;
  }
  return subscribers;
}

void Simulator::store(const Kiv_Address& from, const Kiv_Frame& frame) {
  Kiv_PayloadReader r(frame.payload);
  Connection& c = connections_[from];
  // Answers with id, status and text; used for failures and successful writes, while a successful
  // read uses the longer value reply.
  auto status_reply = [&](uint32_t id, int32_t status, const std::string& text) {
    send(from, kiv_class::kStoreReply, kStatusReplyCode, kKivStore,
         Kiv_PayloadWriter().u32(id).i32(status).text(text).take());
  };
  if (frame.msg_code == kiv_code::kStoreInit) {
    uint32_t seq = r.u32();
    if (!complete(r)) return refuse(from, frame, "malformed store init");
    // The refusal is returned as a status in the init reply, not as a refused frame.
    if (refused(SimStep::kStoreInit)) {
      log("refused store client " + writer(from));
      return send(from, 0, kiv_code::kStoreInitReply, kKivStore,
                  seq_status(seq, kiv_status::kRefused));
    }
    c.store_client = true;
    log("store client " + writer(from));
    send(from, 0, kiv_code::kStoreInitReply, kKivStore, seq_status(seq, kiv_status::kOk));
    // The ready frame follows the ok reply, so a client sees both in that order.
    send(from, 0, kiv_code::kStoreClientReady, kKivStore, {});
  } else if (frame.msg_code == kiv_code::kGetAttr) {
    uint32_t id = r.u32();
    std::string key = r.text_string();
    std::string value;
    std::string error;
    if (!complete(r)) {
      refuse(from, frame, "malformed attribute read");
    } else if (!c.store_client) {
      status_reply(id, kiv_status::kRefused, "not a store client");
    } else if (store_->config_get(key, &value)) {
      send(from, kiv_class::kStoreReply, kValueReplyCode, kKivStore,
           Kiv_PayloadWriter().u32(id).i32(kiv_status::kOk).i32(0).text("").text(value).take());
    } else if (store_failed(&error)) {
      status_reply(id, kiv_status::kRefused, "store: " + shortened(error));
    } else {
      status_reply(id, kiv_status::kNoSuchKey, "no such attribute " + shortened(key));
    }
  } else if (frame.msg_code == kiv_code::kSetAttr) {
    uint32_t id = r.u32();
    int32_t type = r.i32();
    std::string key = r.text_string();
    std::string value = r.text_string();
    std::string error;
    if (!complete(r)) {
      refuse(from, frame, "malformed attribute write");
    } else if (!c.store_client) {
      status_reply(id, kiv_status::kRefused, "not a store client");
    } else if (store_->oper_set(id, type, key, value, writer(from), &error)) {
      status_reply(id, kiv_status::kOk, "");
    } else {
      log("store: " + error);
      status_reply(id, kiv_status::kRefused, error);
    }
  } else {
    refuse(from, frame, "unknown store request");
  }
}

void Simulator::monitor(const Kiv_Address& from, const Kiv_Frame& frame) {
  Kiv_PayloadReader r(frame.payload);
  Connection& c = connections_[from];
  AckRecord ack;
  ack.writer = writer(from);
  // Marks the component as configurable, so every later commit asks it to read, and counts this
  // read like a commit's read so that its acknowledgement is matched correctly.
  if (frame.msg_code == kiv_code::kReadyForConf) {
    c.configurable = true;
    ++c.reads_sent;
    log(writer(from) + " is ready for its configuration; asking it to read");
    return send(from, kiv_class::kConfigRead, kReadConfigCode, kKivMonitor, {});
  }
  if (frame.msg_code == kiv_code::kConfReadAck) {
    ack.kind = "conf_read";
    ack.result = r.i32();
  } else if (frame.msg_code == kiv_code::kCheckpointAck) {
    ack.kind = "checkpoint";
    ack.result = r.i32();
    ack.size = r.u32();
  } else if (frame.msg_code == kiv_code::kShutdownAck) {
    ack.kind = "shutdown";
    ack.result = r.i32();
  } else {
    return refuse(from, frame, "unknown monitor request");
  }
  // Every ack kind starts with a result and a checkpoint ack also has a size; nothing may follow
  // them.
  if (!complete(r)) {
    return refuse(from, frame, "malformed " + ack.kind + " acknowledgement");
  }
  // reads_acked counts configuration-read acknowledgements, which acknowledged compares with the
  // read number each commit waits for.
  if (frame.msg_code == kiv_code::kConfReadAck) ++c.reads_acked;
  log(ack.writer + " acknowledged " + ack.kind + " with result " + std::to_string(ack.result));
  std::string error;
  // A store failure is only logged; the acknowledgement still counts toward its round.
  if (!store_->add_ack(ack, &error)) log("store: " + error);
  acknowledged(from, frame.msg_code, ack.result, ack.size);
}

// A malformed or unknown record is refused. A stored record produces no reply, and a store failure
// is only logged.
void Simulator::log_service(const Kiv_Address& from, const Kiv_Frame& frame) {
  Kiv_PayloadReader r(frame.payload);
  std::string error;
  bool stored = false;
  if (frame.msg_code == kiv_code::kAppLog) {
    AppLogRecord rec;
    rec.writer = writer(from);
    rec.severity = r.u32();
    rec.message_id = r.u32();
    for (int32_t& a : rec.args) a = r.i32();
    rec.facility = r.u32();
    rec.text = r.text_string();
    if (!complete(r)) return refuse(from, frame, "malformed application log record");
    stored = store_->add_app_log(rec, &error);
  } else if (frame.msg_code == kiv_code::kAlarm) {
    AlarmRecord rec;
    rec.writer = writer(from);
    rec.kind = r.u32();
    rec.alarm_id = r.u32();
    for (int32_t& a : rec.args) a = r.i32();
    rec.text = r.text_string();
    if (!complete(r)) return refuse(from, frame, "malformed alarm");
    log("alarm from " + rec.writer + ": " + printable(without_line_end(rec.text)));
    stored = store_->add_alarm(rec, &error);
  } else {
    return refuse(from, frame, "unknown log service request");
  }
  if (!stored) log("store: " + error);
}

void Simulator::start_round(const Kiv_Address& requester, int16_t code, uint32_t seq,
                            uint32_t word) {
  Round round;
  // Replies use the request code plus one, as admin_reply does.
  round.reply_code = static_cast<int16_t>(code + 1);
  round.requester = requester;
  round.seq = seq;
  // Each configurable component gets a read, and the round remembers that read's number. A
  // component at reads_sent 3 gets 4, and only its fourth acknowledgement answers this commit.
  // With no configurable component, waiting stays empty and finish_rounds answers at once with no
  // lines.
  if (code == kiv_admin::kCommit) {
    for (auto& [address, c] : connections_) {
      if (!c.configurable) continue;
      round.waiting[address] = ++c.reads_sent;
      send(address, kiv_class::kConfigRead, kReadConfigCode, kKivMonitor, {});
    }
    log("commit: asked " + std::to_string(round.waiting.size()) + " component(s) to read");
  } else {
    SimEvent event;
    event.category = kMonitorCategory;
    event.number = code == kiv_admin::kCheckpoint ? kCheckpointNumber : kShutdownNumber;
    event.scope = kChassisScope;
    // Checkpoint and shutdown events carry wall-clock time, unlike the steady clock used for flow
    // control.
    timeval now{};
    gettimeofday(&now, nullptr);
    event.seconds = static_cast<uint32_t>(now.tv_sec);
    event.microseconds = static_cast<uint32_t>(now.tv_usec);
    if (code == kiv_admin::kCheckpoint) {
      event.data_valid = 1;
      event.data = Kiv_PayloadWriter().u32(word).take();
      // A checkpoint word of zero means the replies leave out the size.
      round.size_request = word != 0;
    }
    const char* what = code == kiv_admin::kCheckpoint ? "checkpoint" : "shutdown";
    bool any = false;
    // Checked before announce, which would otherwise record the event in last_events_ although
    // nobody can acknowledge it.
    for (const auto& entry : connections_) {
      if (entry.second.subscriptions.count({event.category, event.number}) != 0) any = true;
    }
    if (!any) {
      return admin_error(requester, code, seq,
                         std::string("no component subscribes to ") + what + " events");
    }
    // A zero entry suffices here because checkpoint and shutdown acknowledgements are matched
    // without read numbers.
    for (const Kiv_Address& a : announce(event, false)) round.waiting[a] = 0;
    log(std::string(what) + ": announced to " + std::to_string(round.waiting.size()) +
        " component(s)");
  }
  rounds_.push_back(std::move(round));
  finish_rounds();
}

void Simulator::acknowledged(const Kiv_Address& from, int16_t ack_code, int32_t result,
                             uint32_t size) {
  // Maps the acknowledgement to the reply code of the round kind it answers, so it is compared
  // only with rounds of that kind.
  int16_t reply_code = ack_code == kiv_code::kConfReadAck     ? kiv_admin::kCommit + 1
                       : ack_code == kiv_code::kCheckpointAck ? kiv_admin::kCheckpoint + 1
                                                              : kiv_admin::kShutdown + 1;
  const Connection& c = connections_[from];
  // Rounds are scanned in the order they started. With commits A waiting for read 4 and B for read
  // 5, the first ack raises reads_acked to 4 and answers A while B is skipped; the second ack
  // answers B.
  for (Round& round : rounds_) {
    auto it = round.waiting.find(from);
    if (round.reply_code != reply_code || it == round.waiting.end()) continue;
    if (ack_code == kiv_code::kConfReadAck) {
      // Only a read sent for this commit, or later, answers it.
      if (c.reads_acked < it->second) continue;
      round.lines.push_back(writer(from) + " result=" + std::to_string(result));
    } else {
      std::string line = "result=" + std::to_string(result);
      if (round.size_request) line += " size=" + std::to_string(size);
      round.lines.push_back(line);
    }
    round.waiting.erase(it);
    // One checkpoint or shutdown acknowledgement answers one request.
    if (ack_code != kiv_code::kConfReadAck) break;
  }
  finish_rounds();
}

// A round with nobody waiting gets its reply: the collected lines, or the failure text if a
// component it waited for left. The erase keeps the iterator valid.
void Simulator::finish_rounds() {
  for (auto it = rounds_.begin(); it != rounds_.end();) {
    if (!it->waiting.empty()) {
      ++it;
      continue;
    }
    int16_t request = static_cast<int16_t>(it->reply_code - 1);
    if (it->failure.empty()) {
      admin_lines(it->requester, request, it->seq, it->lines);
    } else {
      admin_error(it->requester, request, it->seq, it->failure);
    }
    it = rounds_.erase(it);
  }
}

// Rounds the leaving connection requested are dropped without a reply. Rounds waiting on it fail
// with a message that names it, so the name is taken before it is cleared; such a round still
// replies only after the others answer. The entry itself, with its uid, role, refusal count and
// read counters, stays until disconnect erases it.
void Simulator::forget(const Kiv_Address& connection) {
  std::string name = writer(connection);
  for (auto it = rounds_.begin(); it != rounds_.end();) {
    if (it->requester == connection) {
      it = rounds_.erase(it);
      continue;
    }
    if (it->waiting.erase(connection) != 0)
      it->failure = name + " left the bus before acknowledging";
    ++it;
  }
  Connection& c = connections_[connection];
  c.name.clear();
  c.inserted_order = 0;
  c.producer_categories.clear();
  c.subscriptions.clear();
  c.store_client = false;
  c.configurable = false;
  c.monitoring = false;
  finish_rounds();
}

void Simulator::admin_reply(const Kiv_Address& to, int16_t request_code, uint32_t seq,
                            int32_t status, const std::string& message,
                            const std::vector<uint8_t>& body) {
  Kiv_PayloadWriter w;
  // A message may quote what the request said; it never makes the reply too
  // big to send.
  w.u32(seq).i32(status).text(shortened(message, 1024)).bytes(body.data(), body.size());
  // Payload: seq, status, message, then the body. The reply code is the request code plus one.
  send(to, kiv_class::kPlatform, static_cast<int16_t>(request_code + 1), kKivSimAdmin, w.take());
}

void Simulator::admin_lines(const Kiv_Address& to, int16_t request_code, uint32_t seq,
                            const std::vector<std::string>& lines) {
  // As many lines as fit in each reply: seq, status, empty message, count.
  const size_t capacity = kKivMaxPayload - 4 - 4 - 1 - 4;
  const std::string cut = "...";
  size_t next = 0;
  // do-while sends one reply even with no lines: a count of 0 with status ok.
  do {
    size_t room = capacity;
    std::vector<std::string> part;
    while (next < lines.size()) {
      const std::string& line = lines[next];
      if (line.size() + 1 <= room) {
        part.push_back(line);
      } else if (part.empty()) {
        part.push_back(line.substr(0, room - 1 - cut.size()) + cut);
      } else {
        break;
      }
      room -= part.back().size() + 1;
      ++next;
    }
    Kiv_PayloadWriter w;
    w.u32(static_cast<uint32_t>(part.size()));
    for (const std::string& line : part) w.text(line);
    admin_reply(to, request_code, seq, next < lines.size() ? kAdminMore : kiv_status::kOk, "",
                w.take());
  } while (next < lines.size());
}

void Simulator::admin_error(const Kiv_Address& to, int16_t request_code, uint32_t seq,
                            const std::string& message) {
  // A failure carries only the message; its body is empty.
  admin_reply(to, request_code, seq, kAdminFailed, message, {});
}

void Simulator::admin(const Kiv_Address& from, const Kiv_Frame& frame) {
  Kiv_PayloadReader r(frame.payload);
  const int16_t code = frame.msg_code;
  // The sequence number is read before anything else, so even a malformed request gets an error
  // reply that carries its seq.
  const uint32_t seq = r.u32();
  if (!r.ok()) return refuse(from, frame, "administration request without a sequence number");

  std::string key;
  std::vector<KeyValue> pairs;
  uint32_t word = 0;
  bool all = false;
  uint8_t category = 0;
  switch (code) {
    case kiv_admin::kConfigGet:
    case kiv_admin::kConfigUnset:
    case kiv_admin::kOper:
    case kiv_admin::kFind:
      key = r.text_string();
      break;
    case kiv_admin::kConfigSet:
      // The loop stops at the first failed read, so a count larger than the pairs present ends
      // early and complete() then reports the request as malformed.
      for (uint32_t n = r.u32(); n > 0 && r.ok(); --n) {
        std::string k = r.text_string();
        pairs.emplace_back(k, r.text_string());
      }
      break;
    case kiv_admin::kEvents:
      all = r.u8() != 0;
      category = r.u8();
      break;
    case kiv_admin::kCheckpoint:
      word = r.u32();
      break;
    default:
      break;
  }
  if (!complete(r)) return admin_error(from, code, seq, "malformed request");
  // find is the only request accepted from a non-administrator. Anything else is refused without a
  // refused frame, and the reason goes back in the admin error reply.
  if (code != kiv_admin::kFind && !connections_[from].administrator) {
    refuse(from, frame, "administration request on the bus socket", false);
    return admin_error(from, code, seq,
                       "administration requests are taken only on the administration socket");
  }

  std::vector<std::string> lines;
  std::string value;
  std::string error;
  Kiv_Address found;
  switch (code) {
    case kiv_admin::kConfigList:
      for (const auto& kv : store_->config_list()) lines.push_back(kv.first + "=" + kv.second);
      break;
    case kiv_admin::kConfigGet:
      if (!store_->config_get(key, &value)) {
        if (store_failed(&error)) return admin_error(from, code, seq, "store: " + error);
        return admin_error(from, code, seq, "unknown attribute " + key);
      }
      lines.push_back(key + "=" + value);
      break;
    case kiv_admin::kConfigSet:
      if (!store_->config_set(pairs, &error)) return admin_error(from, code, seq, error);
      for (const KeyValue& kv : pairs) log("configuration: " + kv.first + "=" + kv.second);
      break;
    case kiv_admin::kConfigUnset:
      if (!store_->config_unset(key, &error)) return admin_error(from, code, seq, error);
      log("configuration: " + key + " unset");
      break;
    case kiv_admin::kCommit:
    case kiv_admin::kCheckpoint:
    case kiv_admin::kShutdown:
      // These requests are answered later by finish_rounds, or at once if start_round finds nobody
      // to ask.
      return start_round(from, code, seq, word);
    case kiv_admin::kOper:
      if (key.empty()) {
        for (const auto& kv : store_->oper_list()) lines.push_back(kv.first + "=" + kv.second);
      } else if (store_->oper_get(key, &value)) {
        lines.push_back(key + "=" + value);
      } else if (store_failed(&error)) {
        return admin_error(from, code, seq, "store: " + error);
      } else {
        return admin_error(from, code, seq, "no operational attribute " + key);
      }
      break;
    case kiv_admin::kEvents:
      if (all) {
        for (const auto& entry : last_events_) lines.push_back(render_event(entry.second));
      } else if (last_events_.count(category) != 0) {
        lines.push_back(render_event(last_events_[category]));
      } else {
        return admin_error(
            from, code, seq,
            "no event of category " + std::to_string(category) + " has been announced");
      }
      break;
    case kiv_admin::kAlarms:
      for (const AlarmRecord& a : store_->alarms()) lines.push_back(render_alarm(a));
      break;
    case kiv_admin::kAppLog:
      for (const AppLogRecord& a : store_->app_logs()) lines.push_back(render_app_log(a));
      break;
    case kiv_admin::kFind:
      if (!find(key, &found)) {
        return admin_error(from, code, seq, "no component named " + key + " is on the bus");
      }
      // find replies with the address as the body instead of text lines.
      return admin_reply(from, code, seq, kiv_status::kOk, "",
                         Kiv_PayloadWriter().address(found).take());
    case kiv_admin::kMonitor:
      // From now on, every frame is mirrored to this connection; the reply itself carries no
      // lines.
      connections_[from].monitoring = true;
      log(kiv_address_text(from) + " is monitoring the bus");
      break;
    default:
      return admin_error(from, code, seq, "unknown request " + std::to_string(code));
  }
  // The listing calls report no errors themselves, so a pending store error is checked here, and
  // it turns the reply into an error.
  if (store_failed(&error)) return admin_error(from, code, seq, "store: " + error);
  admin_lines(from, code, seq, lines);
}
