// The daemon's settings: what a switch may change without rebuilding it.
//
// The rndc key is shared by /etc/named.conf and /etc/rndc.conf. It is a
// setting, not a constant, so that each switch can carry its own; a switch
// that sets nothing keeps the factory key.
#ifndef VASKEL_CONFIG_SETTINGS_H_
#define VASKEL_CONFIG_SETTINGS_H_

#include <string>

// The base64 secret of the rndc key.
const std::string& rndc_secret();
// Replaces the secret; false (and nothing changed) unless `secret` is whole
// base64 (groups of four, padding only at the end) of a 16- to 64-byte key.
bool set_rndc_secret(const std::string& secret);
// Reads the secret from the first line of a file; false with `error` set
// when the file cannot be read or does not hold a valid secret.
bool load_rndc_secret_file(const std::string& path, std::string* error);

#endif  // VASKEL_CONFIG_SETTINGS_H_
