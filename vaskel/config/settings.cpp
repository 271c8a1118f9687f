#include "vaskel/config/settings.h"

#include <fstream>

namespace {

std::string& secret_storage() {
  static std::string secret = "Zq3Lp8Wm1Xr6Tn0Yc5Hd7g==";
  return secret;
}

// A base64 text that decodes whole: groups of four characters of the
// alphabet, "=" padding only at the end of the last group, and a key of
// kMinKeyBytes to kMaxKeyBytes bytes. named refuses anything else in
// named.conf, and would then never start.
constexpr size_t kMinKeyBytes = 16;
constexpr size_t kMaxKeyBytes = 64;

bool is_base64(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) return false;
  size_t padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '+' || c == '/';
    if (c == '=' && i + 2 >= text.size()) {
      ++padding;
    } else if (!letter || padding > 0) {
      return false;
    }
  }
  size_t bytes = text.size() / 4 * 3 - padding;
  return bytes >= kMinKeyBytes && bytes <= kMaxKeyBytes;
}

}  // namespace

const std::string& rndc_secret() { return secret_storage(); }

bool set_rndc_secret(const std::string& secret) {
  if (!is_base64(secret)) return false;
  secret_storage() = secret;
  return true;
}

bool load_rndc_secret_file(const std::string& path, std::string* error) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) {
    *error = "cannot read the rndc secret from " + path;
    return false;
  }
  if (!set_rndc_secret(line)) {
    *error = path + " does not hold a base64 rndc secret of 16 to 64 bytes";
    return false;
  }
  return true;
}
