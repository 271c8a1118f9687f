// The daemon's settings: what a switch may change without rebuilding it.
//
// The rndc key is shared by /etc/named.conf and /etc/rndc.conf. It is a
// setting, not a constant, so that each switch can carry its own; a switch
// that sets nothing keeps the factory key.
//
// How named runs is a setting too: the user it changes to once it holds its
// port, and a bound on its cache, which named otherwise sizes from the
// machine's memory, far beyond what a switch can spare. Neither is set
// unless asked for, and then named.conf and named's command line are those
// of a daemon that sets nothing.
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

// The user named runs as; empty: root, as it starts.
const std::string& named_user();
// Replaces the user; false (and nothing changed) unless `user` is a plain
// user name (letters, digits, "_", "-" and ".", not starting with "-"), since
// it becomes a word of named's command line, or empty (root again).
bool set_named_user(const std::string& user);
// named's "max-cache-size"; empty: named's own default.
const std::string& named_cache_size();
// Replaces the cache size; false (and nothing changed) unless named takes
// `size`: a whole number of bytes, optionally followed by k, m or g (either
// case), or a percentage of the memory from 1% to 100%; or empty (named's
// own default again).
bool set_named_cache_size(const std::string& size);

#endif  // VASKEL_CONFIG_SETTINGS_H_
