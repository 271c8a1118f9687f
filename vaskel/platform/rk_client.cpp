/*
 * Sends configuration-store requests over the Kiv_Bus singleton and takes the store's replies
 * apart. init registers the callbacks with the bus before a blocking store-init call, and
 * withdraws them if that call fails. The two request methods serialize their fields with a payload
 * writer and send without waiting. The two decoders check class and code, read the fields in reply
 * order, and fill the out-parameters only once every read has succeeded.
 */
#include "vaskel/platform/rk_client.h"

RKCallbacks::~RKCallbacks() = default;

rkClient::rkClient() = default;
rkClient::~rkClient() = default;

int rkClient::init(Kiv_Component* component, RKCallbacks* callbacks) {
  Kiv_Bus& bus = Kiv_Bus::instance();
  component_ = component;
  // Registered before asking, so that the readiness notice, which may
  // arrive right behind the reply, finds its receiver.
  bus.set_store_callbacks(callbacks);
  if (bus.call(kiv_code::kStoreInit, kKivStore, {}, kiv_code::kStoreInitReply) != kiv_status::kOk) {
    // Withdrawn so that the bus keeps no callbacks for a client that reports failure.
    bus.set_store_callbacks(nullptr);
    return 0;
  }
  return 1;
}

int rkClient::getAttrReq(unsigned int id, const char* key, unsigned short) {
  Kiv_PayloadWriter w;
  // A null key goes out as the empty text, so the payload always holds both fields.
  w.u32(id).text(key != nullptr ? key : "");
  return Kiv_Bus::instance().send(kiv_class::kPlatform, kiv_code::kGetAttr, kKivStore, w.take())
             ? 0
             : -1;
}

int rkClient::setAttrReq(unsigned int id, int type, const char* key, const char* value,
                         unsigned short) {
  Kiv_PayloadWriter w;
  w.u32(id).i32(type).text(key != nullptr ? key : "").text(value != nullptr ? value : "");
  return Kiv_Bus::instance().send(kiv_class::kPlatform, kiv_code::kSetAttr, kKivStore, w.take())
             ? 0
             : -1;
}

int rkClient::statusMsg(Kiv_Message* msg, unsigned int* id, int* status, char** text,
                        unsigned short*) {
  if (msg == nullptr || msg->msg_class != kiv_class::kStoreReply ||
      msg->msg_code != kiv_delivered::kStoreStatus)
    return -1;
  Kiv_PayloadReader r(msg->payload, msg->payload_size);
  unsigned int got_id = r.u32();
  int got_status = r.i32();
  const char* got_text = r.text();
  // Checked once, after every read: a short payload returns -1 and leaves all out-parameters as
  // the caller had them.
  if (!r.ok()) return -1;
  if (id != nullptr) *id = got_id;
  if (status != nullptr) *status = got_status;
  if (text != nullptr) *text = const_cast<char*>(got_text);
  return 0;
}

int rkClient::attrData(Kiv_Message* msg, unsigned int* id, int* status, char** text, int* number,
                       char** value, unsigned short*) {
  if (msg == nullptr || msg->msg_class != kiv_class::kStoreReply ||
      msg->msg_code != kiv_delivered::kStoreValue)
    return -1;
  Kiv_PayloadReader r(msg->payload, msg->payload_size);
  unsigned int got_id = r.u32();
  int got_status = r.i32();
  // The number comes before both texts in the payload, unlike the parameter order.
  int got_number = r.i32();
  const char* got_text = r.text();
  const char* got_value = r.text();
  if (!r.ok()) return -1;
  if (id != nullptr) *id = got_id;
  if (status != nullptr) *status = got_status;
  if (number != nullptr) *number = got_number;
  if (text != nullptr) *text = const_cast<char*>(got_text);
  if (value != nullptr) *value = const_cast<char*>(got_value);
  return 0;
}
