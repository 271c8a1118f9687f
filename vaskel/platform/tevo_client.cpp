/*
 * Sends the component's acknowledgements to the configuration monitor as platform-class bus
 * messages, whose payloads hold the result and, for checkpoints, also the size; the three message
 * handlers are empty defaults that report 0.
 */
#include "vaskel/platform/tevo_client.h"

namespace {

// Gives 0 when the bus accepts the message and -1 otherwise; the payload is moved into the send.
int to_monitor(int16_t code, std::vector<uint8_t> payload) {
  return Kiv_Bus::instance().send(kiv_class::kPlatform, code, kKivMonitor, std::move(payload)) ? 0
                                                                                               : -1;
}

}  // namespace

tevo_client::tevo_client() = default;
tevo_client::~tevo_client() = default;

int tevo_client::handle_dru_response(Kiv_Message*) { return 0; }
int tevo_client::tevo_addr_set(Kiv_Message*) { return 0; }
void tevo_client::tevo_if_changed(tevo_if_addrs_t*) {}

int tevo_client::ready_for_conf() { return to_monitor(kiv_code::kReadyForConf, {}); }

int tevo_client::conf_read_ack(int result) {
  Kiv_PayloadWriter w;
  w.i32(result);
  return to_monitor(kiv_code::kConfReadAck, w.take());
}

int tevo_client::ckpt_done_ack(int result, unsigned int size) {
  Kiv_PayloadWriter w;
  w.i32(result).u32(size);
  return to_monitor(kiv_code::kCheckpointAck, w.take());
}

int tevo_client::shutdown_done_ack(int result) {
  Kiv_PayloadWriter w;
  w.i32(result);
  return to_monitor(kiv_code::kShutdownAck, w.take());
}
