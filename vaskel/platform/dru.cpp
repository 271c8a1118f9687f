/*
 * Registers with the name service through one blocking bus call, and reads the server address out
 * of a name-service lookup answer.
 */
#include "vaskel/platform/dru.h"

Dru_Registration::Dru_Registration(Kiv_Component* component, int scope, unsigned int instance)
    : component_(component), scope_(scope), instance_(instance) {}

int Dru_Registration::add() {
  Kiv_PayloadWriter w;
  w.u32(static_cast<uint32_t>(scope_)).u32(instance_);
  return Kiv_Bus::instance().call(kiv_code::kRegister, kKivNameService, w.take(),
                                  kiv_code::kRegisterReply) == kiv_status::kOk
             ? 0
             : -1;
}

Dru_Lookup_Response::Dru_Lookup_Response(Kiv_Message* msg) : Kiv_Message(*msg) {}

Kiv_Address Dru_Lookup_Response::address() const {
  Kiv_PayloadReader r(payload, payload_size);
  Kiv_Address a = r.address();
  // A payload the reader cannot parse yields a value-initialised Kiv_Address rather than a partial
  // one.
  return r.ok() ? a : Kiv_Address{};
}
