// What the lookup service needs of the daemon that runs it: whether a
// configuration read is in progress (requests are held until it ends),
// whether named runs and which families are enabled (what a name is resolved
// with), a way to send a reply, and where to say that a name could not be
// resolved for want of an answer.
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
  // A resolution ended with a temporary or server failure (EAI_AGAIN,
  // EAI_FAIL): the servers behind named may have gone silent.
  virtual void lookup_failed() {}
};

#endif  // VASKEL_LOOKUP_LOOKUP_HOST_H_
