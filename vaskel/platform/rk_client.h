// The configuration store client. Reads and writes are requests that return
// at once; the store answers each with a class-103 message: code 1 a status
// reply (id, status, text), code 2 a value reply (id, status, number, text,
// value). statusMsg and attrData take such a message apart without ever
// reading past its payload; the texts they return point into the payload.
#ifndef VASKEL_PLATFORM_RK_CLIENT_H_
#define VASKEL_PLATFORM_RK_CLIENT_H_

#include "vaskel/platform/kiv.h"

class RKCallbacks {
 public:
  // The store client is usable.
  virtual void clientReady() = 0;
  virtual ~RKCallbacks();
};

class rkClient {
 public:
  rkClient();
  ~rkClient();

  // Non-zero: the client is usable; clientReady follows from the event loop.
  int init(Kiv_Component* component, RKCallbacks* callbacks);
  // Zero: the read request was sent.
  int getAttrReq(unsigned int id, const char* key, unsigned short);
  // Zero: the write request was sent. The value is copied during the call.
  int setAttrReq(unsigned int id, int type, const char* key, const char* value, unsigned short);

  // Negative: the message is malformed.
  int statusMsg(Kiv_Message* msg, unsigned int* id, int* status, char** text, unsigned short*);
  int attrData(Kiv_Message* msg, unsigned int* id, int* status, char** text, int* number,
               char** value, unsigned short*);

 private:
  Kiv_Component* component_ = nullptr;
};

#endif  // VASKEL_PLATFORM_RK_CLIENT_H_
