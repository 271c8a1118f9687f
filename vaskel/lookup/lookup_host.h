// What the lookup service needs of the daemon that runs it: whether a
// configuration read is in progress (requests are held until it ends),
// whether named runs and which families are enabled (what a name is resolved
// with), and a way to send a reply.
#ifndef VASKEL_LOOKUP_LOOKUP_HOST_H_
#define VASKEL_LOOKUP_LOOKUP_HOST_H_

struct Kiv_Address;
class Kiv_Message;

class lookup_host {
 public:
  virtual ~lookup_host() = default;
  virtual bool reading_config() const = 0;
  virtual bool named_running() const = 0;
  virtual bool ipv4_enabled() const = 0;
  virtual bool ipv6_enabled() const = 0;
  // Sends `reply` to `to`; false when the bus did not take it. The reply
  // stays the caller's.
  virtual bool send_reply(Kiv_Message* reply, const Kiv_Address& to) = 0;
};

#endif  // VASKEL_LOOKUP_LOOKUP_HOST_H_
