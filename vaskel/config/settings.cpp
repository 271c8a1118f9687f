#include "vaskel/config/settings.h"

#include <cstdint>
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

std::string& user_storage() {
  static std::string user;
  return user;
}

std::string& cache_size_storage() {
  static std::string size;
  return size;
}

bool is_plain_user(const std::string& user) {
  if (user.empty() || user[0] == '-') return false;
  for (char c : user) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '_' || c == '-' || c == '.';
    if (!plain) return false;
  }
  return true;
}

// A size named's parser takes, held to what makes sense: the number fits 64
// bits once its unit is applied (beyond that named's parser refuses it or
// wraps it round), and a share of the memory is 1% to 100%. named's words
// "unlimited" and "default" are refused: unbounded is what the setting is
// there to prevent, and the default is having no setting.
bool is_named_size(const std::string& size) {
  size_t digits = 0;
  uint64_t value = 0;
  while (digits < size.size() && size[digits] >= '0' && size[digits] <= '9') {
    uint64_t digit = static_cast<uint64_t>(size[digits] - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
    ++digits;
  }
  if (digits == 0) return false;
  std::string unit = size.substr(digits);
  if (unit == "%") return value >= 1 && value <= 100;
  unsigned shift = 0;
  if (unit == "k" || unit == "K") {
    shift = 10;
  } else if (unit == "m" || unit == "M") {
    shift = 20;
  } else if (unit == "g" || unit == "G") {
    shift = 30;
  } else if (!unit.empty()) {
    return false;
  }
  return value <= (UINT64_MAX >> shift);
}

}  // namespace

const std::string& named_user() { return user_storage(); }

bool set_named_user(const std::string& user) {
  if (!user.empty() && !is_plain_user(user)) return false;
  user_storage() = user;
  return true;
}

const std::string& named_cache_size() { return cache_size_storage(); }

bool set_named_cache_size(const std::string& size) {
  if (!size.empty() && !is_named_size(size)) return false;
  cache_size_storage() = size;
  return true;
}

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
