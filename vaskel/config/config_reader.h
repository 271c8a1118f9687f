// Reading the configuration from the store: the attribute rows, the
// configuration being read and the one in effect, and whether a read is in
// progress.
//
// A read is applied only when every attribute was read. The store fails
// every read while another process holds its database, and an attribute it
// could not read is no value: applying the empty text in its place would
// turn the name service off. Such a read leaves the configuration in effect
// as it is; the trace and the application log name the attribute, and the
// component acknowledges the read with a non-zero result.
//
// Texts: each snapshot slot is null or a malloc'd text. A text of
// current_ still shared with previous_ belongs to the previous
// one; the reader releases every text exactly once.
#ifndef VASKEL_CONFIG_CONFIG_READER_H_
#define VASKEL_CONFIG_CONFIG_READER_H_

#include <functional>
#include <memory>

#include "vaskel/config/attr_table.h"
#include "vaskel/config/config_snapshot.h"

class Kiv_Message;
class publisher;
class rkClient;

class config_reader {
 public:
  // What a store reply did to the read.
  enum class outcome {
    kReading,     // more values to come (or a reply outside a read's end)
    kComplete,    // the last value came and every attribute was read
    kNotApplied,  // the last value came, some attribute was not read: reverted
  };

  config_reader(rkClient& store, publisher& publish);
  ~config_reader();
  config_reader(const config_reader&) = delete;
  config_reader& operator=(const config_reader&) = delete;

  // The monitor asks for a read: the configuration read last becomes the
  // previous one, and every attribute is requested from the store. Throws
  // when the store client cannot send a request, which ends the loop.
  void begin_read();
  int rk_read_conf();
  // One store reply (class 103): a value, or a read or write that failed.
  outcome rk_recv_msg(Kiv_Message* msg);
  // The component has acknowledged the read: `applied` reads count as
  // configured.
  void end_read(bool applied);

  // A read is in progress: from the monitor's request (and from the start,
  // before the first one) until its acknowledgement.
  bool reading() const { return reading_; }
  // A read has been applied since the daemon started.
  bool configured_once() const { return configured_once_; }
  const ConfigSnapshot& current() const { return current_; }
  const ConfigSnapshot& previous() const { return previous_; }
  // The activation's access to the configuration it applies: it cuts the
  // host-name text in place, and later reads compare against that cut form.
  ConfigSnapshot& current_for_activation() { return current_; }
  // The first read applies the whole configuration, whatever it holds.
  bool first_read() const { return previous_.values[kAttrLocalHostname] == nullptr; }

  // Called whenever a host-name text is replaced: the local domain cut from
  // the one before goes with it.
  void on_host_name_replaced(std::function<void()> listener) {
    host_name_replaced_ = std::move(listener);
  }

  // The value callbacks, one per attribute; the attribute table binds them.
  void rk_ipv4_enable(unsigned int id, int status, char* text, int number, char* value);
  void rk_ipv6_enable(unsigned int id, int status, char* text, int number, char* value);
  void rk_dns_enable(unsigned int id, int status, char* text, int number, char* value);
  void rk_hostname(unsigned int id, int status, char* text, int number, char* value);
  void rk_server_discovery(unsigned int id, int status, char* text, int number, char* value);
  void rk_server_count(unsigned int id, int status, char* text, int number, char* value);
  void rk_server_address1(unsigned int id, int status, char* text, int number, char* value);
  void rk_server_address2(unsigned int id, int status, char* text, int number, char* value);
  void rk_server_address3(unsigned int id, int status, char* text, int number, char* value);
  void rk_search_list_discovery(unsigned int id, int status, char* text, int number, char* value);
  void rk_search_list_count(unsigned int id, int status, char* text, int number, char* value);
  void rk_search_list1(unsigned int id, int status, char* text, int number, char* value);
  void rk_search_list2(unsigned int id, int status, char* text, int number, char* value);
  void rk_search_list3(unsigned int id, int status, char* text, int number, char* value);
  void rk_search_list4(unsigned int id, int status, char* text, int number, char* value);
  void rk_search_list5(unsigned int id, int status, char* text, int number, char* value);

  // Tests that need a read ended without playing one.
  void set_reading_for_tests(bool reading) { reading_ = reading; }

  // The 16 rows in id order, each bound to this reader's value callback.
  const AttrEntry* attr_table() const { return attr_table_; }

 private:
  outcome rk_resp_callback(unsigned int id, int status, char* text, int number, char* value);
  // Stores a copy of `value` in slot `id` of current_.
  void store_value(const char* tag, unsigned int id, const char* value);
  // Ends a read in which a value failed: the configuration in effect stays.
  void keep_configuration_in_effect(int failed_id, int status, int failures);

  rkClient& store_;
  publisher& publish_;
  std::unique_ptr<vaskel_rk_callback> callbacks_[kAttrCount];
  AttrEntry attr_table_[kAttrCount];
  ConfigSnapshot previous_;
  ConfigSnapshot current_;
  bool reading_ = true;
  bool configured_once_ = false;
  // The first attribute whose read failed during this read (-1: none), its
  // store status, and how many failed.
  int failed_attr_ = -1;
  int failed_status_ = 0;
  int failed_count_ = 0;
  std::function<void()> host_name_replaced_;
};

#endif  // VASKEL_CONFIG_CONFIG_READER_H_
