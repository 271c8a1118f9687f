// kivctl, the command line of the simulated switch: its commands, run over a
// connection to kivsim's administration socket (a lookup: to its bus, where
// the daemon answers), and the lookup records it builds and reads.
//
// Every command prints plain lines on standard output; any failure is one
// line on standard error ("kivctl: ...") and a non-zero exit status: 1 for
// a failure on the bus, 2 for a command line that cannot be run, 3 for a
// lookup whose answer's result is not 0 (its lines are printed all the same).
#ifndef VASKEL_SIM_LIB_CTL_H_
#define VASKEL_SIM_LIB_CTL_H_

#include <cstdint>
#include <string>
#include <vector>

// Runs one command line (without the program name); returns the exit status.
int kivctl_run(const std::vector<std::string>& args);

// What `kivctl lookup` asks for.
struct LookupQuery {
  std::string name;
  int32_t family = 0;
  int32_t socktype = 0;
  int32_t protocol = 0;
  int32_t id = 1;
  bool use_hints = false;  // set when any of the three hints was given
};

// The 276-byte request record; the name must be shorter than 256 bytes.
std::vector<uint8_t> encode_lookup_request(const LookupQuery& query);
// The reply record as output lines: "result=R count=C", then one
// "FAMILY SOCKTYPE PROTOCOL ADDRESS" per address, the address numeric ("-"
// for a family other than IPv4 and IPv6). False with `error` set when the
// record's size does not match its count.
bool render_lookup_reply(const std::vector<uint8_t>& payload, std::vector<std::string>* lines,
                         std::string* error);

#endif  // VASKEL_SIM_LIB_CTL_H_
