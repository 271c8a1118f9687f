// The configuration monitor client: tells the monitor that the component is
// ready for its configuration and acknowledges reads, checkpoints and
// shutdowns. The monitor's own requests arrive as class-4 and class-105
// messages and as category-2 events.
#ifndef VASKEL_PLATFORM_TEVO_CLIENT_H_
#define VASKEL_PLATFORM_TEVO_CLIENT_H_

#include "vaskel/platform/kiv.h"

struct tevo_if_addrs_t;

class tevo_client : public Kiv_Component {
 public:
  tevo_client();
  ~tevo_client() override;

  virtual int handle_dru_response(Kiv_Message* msg);
  virtual int tevo_addr_set(Kiv_Message* msg);
  virtual void tevo_if_changed(tevo_if_addrs_t* addrs);

  int ready_for_conf();
  int conf_read_ack(int result);
  int ckpt_done_ack(int result, unsigned int size);
  int shutdown_done_ack(int result);
};

#endif  // VASKEL_PLATFORM_TEVO_CLIENT_H_
