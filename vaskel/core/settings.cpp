/*
 * Holds one process-wide rndc secret that rndc_secret() returns and that is replaced only by a
 * value passing the base64 shape check. load_rndc_secret_file() sets it from the first line of a
 * file, so a refused value leaves the earlier secret in place.
 */
#include "vaskel/core/settings.h"

#include <fstream>

namespace {

std::string& secret_storage() {
  static std::string secret = "Zq5Rv3Nx9Ct1Oz6Ml7Ii5g==";
  return secret;
}

bool is_base64(const std::string& text) {
  // Padding may only end the text: "abc=" passes, while "ab=c" fails at the letter after '='.
  // Empty text and text over 128 characters are refused.
  if (text.empty() || text.size() > 128) return false;
  size_t padding = 0;
  for (char c : text) {
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '+' || c == '/';
    if (c == '=') {
      ++padding;
    } else if (!letter || padding > 0) {
      return false;
    }
  }
  return padding <= 2;
}

}  // namespace

const std::string& rndc_secret() { return secret_storage(); }

bool set_rndc_secret(const std::string& secret) {
  if (!is_base64(secret)) return false;
  secret_storage() = secret;
  return true;
}

// error must point to a string, and it is written only when false is returned.
bool load_rndc_secret_file(const std::string& path, std::string* error) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) {
    *error = "cannot read the rndc secret from " + path;
    return false;
  }
  if (!set_rndc_secret(line)) {
    *error = path + " does not hold a base64 rndc secret";
    return false;
  }
  return true;
}
