// The configuration attributes the daemon reads: id, store key and the value
// callback that receives each one's value.
#ifndef VASKEL_CONFIG_ATTR_TABLE_H_
#define VASKEL_CONFIG_ATTR_TABLE_H_

#include "vaskel/config/config_snapshot.h"

// Delivers one store reply to whoever wants the attribute's value.
class vaskel_rk_callback {
 public:
  virtual ~vaskel_rk_callback() = default;
  virtual void invoke(unsigned int id, int status, char* text, int number, char* value) = 0;
};

// Binds an object and one of its member functions.
template <class T>
class vaskel_rk_callbackT : public vaskel_rk_callback {
 public:
  using Method = void (T::*)(unsigned int, int, char*, int, char*);
  vaskel_rk_callbackT(T* object, Method method) : method(method), object(object) {}
  void invoke(unsigned int id, int status, char* text, int number, char* value) override {
    (object->*method)(id, status, text, number, value);
  }

  Method method;
  T* object;
};

struct AttrEntry {
  unsigned int id;
  const char* key;
  vaskel_rk_callback* callback;
};

// The store keys of the 16 attributes, in id order.
extern const char* const kAttrKeys[kAttrCount];

// A malloc'd copy of `text` (null reads as the empty text); never null.
char* owned_copy(const char* text);

#endif  // VASKEL_CONFIG_ATTR_TABLE_H_
