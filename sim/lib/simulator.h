// The simulated switch platform, without its sockets: the broker, the name
// service, the event service, the configuration store, the configuration
// monitor, the log service and the administration requests of kivctl.
//
// A connection is known by the bus address it was given when it connected
// ({node 1, component n, port 0}). Every frame a connection sends goes
// through handle_frame, which stamps the frame with that address, answers it
// when it is addressed to one of the platform's services, forwards it when it
// is addressed to a connected component, and returns every frame that must
// now be sent, each with the connection to send it on. A frame that cannot
// be used is refused: the sender is told (a reply with a refusing status, or
// a kRefused notice), the monitors see it marked as refused, and the log
// says why, up to a bound per connection. Nothing a connection sends can
// stop the simulator.
//
// Names and roles: a name held by a connected component cannot be inserted
// by another; only the platform announces the monitor's events (category
// 2); the administration requests are answered only on connections made
// through the administration socket, except kFind, which, like the name
// service, any component may ask.
//
// The monitor side of the platform works in rounds that kivctl starts: a
// commit is complete when every configurable component has acknowledged a
// read sent for it; a checkpoint or shutdown when every subscriber of the
// event has acknowledged it. A component that leaves the bus fails the
// rounds that wait for it.
//
// Single-threaded; the caller owns the sockets and the event loop.
#ifndef VASKEL_SIM_LIB_SIMULATOR_H_
#define VASKEL_SIM_LIB_SIMULATOR_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kivbus/kiv_wire.h"
#include "sim/lib/store.h"

// The bring-up steps that --refuse can make the platform refuse.
enum class SimStep { kInsert, kRegister, kProducer, kSubscribe, kStoreInit };
// "insert", "register", "producer", "subscribe", "store-init".
bool parse_sim_step(const std::string& text, SimStep* step);

// Who is at the other end of a connection: a component on the bus socket, or
// an administrator on the administration socket.
enum class SimRole { kComponent, kAdministrator };

struct SimOptions {
  std::set<SimStep> refuse;
  bool ready_message = true;  // the monitor's class-4 code-51 message after an insert
  // Where the event service answers; the name service gives this address.
  Kiv_Address event_address = kKivEventServer;
  // Besides root, the user whose components may hold the reserved names
  // (see reserved_name()); root's when 0.
  uid_t names_user = 0;
};

// One frame to send on the connection `to`.
struct SimDelivery {
  Kiv_Address to;
  Kiv_Frame frame;
  // A copy of an event a component announced: the subscriber's to keep up
  // with, never the announcer's. A subscriber whose queue is full loses it.
  bool fan_out = false;
};

// An announced event as the event service keeps it.
struct SimEvent {
  uint8_t category = 0;
  uint8_t number = 0;
  uint32_t scope = 0;
  uint8_t data_valid = 0;
  uint32_t seconds = 0;
  uint32_t microseconds = 0;
  std::vector<uint8_t> data;

  std::vector<uint8_t> encode() const;
  // False when `payload` is not exactly one event record.
  static bool decode(const std::vector<uint8_t>& payload, SimEvent* event);
};

// The names only root (or SimOptions::names_user) may hold: the daemon's
// and the platform's own (kivsim, kivctl). Another user's component that
// took one while its owner was away would keep the owner off the bus and
// answer in its place.
bool reserved_name(const std::string& name);

class Simulator {
 public:
  using Log = std::function<void(const std::string&)>;

  // `store` must be open and outlive the simulator; `log` receives one line
  // per noteworthy thing (may be empty).
  Simulator(SimStore* store, SimOptions options, Log log);

  // A new connection of the process user `uid` (its peer credentials):
  // returns its address.
  Kiv_Address connect(SimRole role = SimRole::kComponent, uid_t uid = 0);
  // The connection is gone: forgets everything it registered. A non-empty
  // `reason` says that kivsim cut it off, which is logged and shown to the
  // monitors.
  std::vector<SimDelivery> disconnect(const Kiv_Address& connection,
                                      const std::string& reason = "");
  // A datagram from the connection that kivsim could not read as a frame:
  // logged, told to the sender and shown to the monitors.
  std::vector<SimDelivery> malformed(const Kiv_Address& connection, size_t size);
  // Tells the monitors that `count` frames were not shown to `monitor`,
  // whose queue was full.
  SimDelivery unshown(const Kiv_Address& monitor, uint32_t count) const;
  // The fan-out copy `copy` was lost: its subscriber's queue was full. Shows
  // it to the monitors; the first of an episode (`first`) is logged.
  std::vector<SimDelivery> lost(const SimDelivery& copy, bool first);
  // The subscriber's queue has room again after `count` copies were lost.
  void lost_ended(const Kiv_Address& subscriber, uint64_t count) const;
  // Whether the connection was made through the administration socket.
  bool administrator(const Kiv_Address& connection) const;
  // A frame the connection sent.
  std::vector<SimDelivery> handle_frame(const Kiv_Address& connection, Kiv_Frame frame);

  // The address of the connected component inserted under `name` (no two
  // hold the same name); false when there is none.
  bool find(const std::string& name, Kiv_Address* address) const;
  // The last announced event of each category, by category.
  const std::map<uint8_t, SimEvent>& last_events() const { return last_events_; }

 private:
  struct Connection {
    uid_t uid = 0;
    std::string name;  // empty until inserted
    uint64_t inserted_order = 0;
    std::set<uint8_t> producer_categories;
    std::set<std::pair<uint8_t, uint8_t>> subscriptions;
    bool store_client = false;
    bool configurable = false;
    uint64_t reads_sent = 0;
    uint64_t reads_acked = 0;
    bool monitoring = false;
    bool administrator = false;
    uint64_t refusals = 0;
  };

  // A commit, checkpoint or shutdown that waits for acknowledgements.
  struct Round {
    int16_t reply_code = 0;
    Kiv_Address requester;
    uint32_t seq = 0;
    bool size_request = false;
    // Components still to acknowledge; for a commit, with the count of reads
    // they must have acknowledged.
    std::map<Kiv_Address, uint64_t> waiting;
    std::vector<std::string> lines;
    std::string failure;
  };

  // Hands out what was queued for sending, with the monitors' copies.
  std::vector<SimDelivery> take_output(const Kiv_Frame* incoming);
  // The incoming frame of `from` is not taken: logs why (up to a bound per
  // connection) and marks it for the monitors; with `notify`, also sends the
  // sender a kRefused notice (requests that have a reply say it there).
  void refuse(const Kiv_Address& from, const Kiv_Frame& frame, const std::string& reason,
              bool notify = true);
  void mirror_to_monitors(const Kiv_Frame& frame, uint8_t verdict, const std::string& detail,
                          std::vector<SimDelivery>* out) const;
  // The store's error since the last call, if any; logged.
  bool store_failed(std::string* error);
  void route(const Kiv_Address& from, Kiv_Frame& frame);
  void broker(const Kiv_Address& from, const Kiv_Frame& frame);
  void name_service(const Kiv_Address& from, const Kiv_Frame& frame);
  void event_service(const Kiv_Address& from, const Kiv_Frame& frame);
  void store(const Kiv_Address& from, const Kiv_Frame& frame);
  void monitor(const Kiv_Address& from, const Kiv_Frame& frame);
  void log_service(const Kiv_Address& from, const Kiv_Frame& frame);
  void admin(const Kiv_Address& from, const Kiv_Frame& frame);

  // Announces `event` to its subscribers; returns them. `fan_out`: a
  // component's announcement, whose copies a slow subscriber may lose; the
  // platform's own are always delivered.
  std::vector<Kiv_Address> announce(const SimEvent& event, bool fan_out);
  void start_round(const Kiv_Address& requester, int16_t code, uint32_t seq, uint32_t word);
  // A component acknowledged: advances the rounds that wait for it.
  void acknowledged(const Kiv_Address& from, int16_t ack_code, int32_t result, uint32_t size);
  void finish_rounds();
  void forget(const Kiv_Address& connection);

  void send(const Kiv_Address& to, int16_t msg_class, int16_t code, const Kiv_Address& from,
            std::vector<uint8_t> payload);
  void admin_reply(const Kiv_Address& to, int16_t request_code, uint32_t seq, int32_t status,
                   const std::string& message, const std::vector<uint8_t>& body);
  void admin_lines(const Kiv_Address& to, int16_t request_code, uint32_t seq,
                   const std::vector<std::string>& lines);
  void admin_error(const Kiv_Address& to, int16_t request_code, uint32_t seq,
                   const std::string& message);
  bool refused(SimStep step) const { return options_.refuse.count(step) != 0; }
  std::string writer(const Kiv_Address& a) const;
  void log(const std::string& line) const;

  SimStore* store_;
  SimOptions options_;
  Log log_;
  uint32_t next_component_ = 1;
  uint64_t next_insert_ = 1;
  std::map<Kiv_Address, Connection> connections_;
  std::map<uint8_t, SimEvent> last_events_;
  std::list<Round> rounds_;
  std::vector<SimDelivery> out_;
  // Why the frame being handled was refused; empty when it was taken.
  std::string refusal_;
};

// The output lines of the administration replies, kept apart from the
// simulator so they can be checked as texts.
std::string render_event(const SimEvent& event);
std::string render_app_log(const AppLogRecord& record);
std::string render_alarm(const AlarmRecord& record);

#endif  // VASKEL_SIM_LIB_SIMULATOR_H_
