// The component name service.
#ifndef VASKEL_PLATFORM_DRU_H_
#define VASKEL_PLATFORM_DRU_H_

#include "vaskel/platform/kiv.h"

class Dru_Registration {
 public:
  Dru_Registration(Kiv_Component* component, int scope, unsigned int instance);
  // Negative: not registered.
  int add();

 private:
  Kiv_Component* component_;
  int scope_;
  unsigned int instance_;
};

// The name service's answer to a server lookup (class 2, code 4): its payload
// is the server's address.
class Dru_Lookup_Response : public Kiv_Message {
 public:
  explicit Dru_Lookup_Response(Kiv_Message* msg);
  // The server's address; all zero when the answer is malformed.
  Kiv_Address address() const;
};

#endif  // VASKEL_PLATFORM_DRU_H_
