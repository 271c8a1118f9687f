// What a name must be to stand in the resolver's files.
#ifndef VASKEL_RESOLVER_NAMES_H_
#define VASKEL_RESOLVER_NAMES_H_

#include <cstddef>
#include <cstdio>
#include <string>

// A name that can stand in /etc/resolv.conf as one word: no blank, no line
// end, no other control character. The resolver splits its lines at any
// white space, so a carriage return or a tab inside a name would add names.
inline bool is_plain_word(const char* text) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p) {
    if (*p <= ' ' || *p == 0x7f) return false;
  }
  return true;
}

// A host-name label that is safe wherever other programs put the host name
// (shell commands, file names, prompts): 1 to 63 letters, digits, hyphens
// and underscores, not beginning or ending with a hyphen, which would read
// as an option. Underscores are not in the DNS host-name rules, but switches
// in the field are named that way (sw_1) and the kernel takes them.
inline bool is_host_label(const char* label, size_t length) {
  if (length == 0 || length > 63 || label[0] == '-' || label[length - 1] == '-') return false;
  for (size_t i = 0; i < length; ++i) {
    char c = label[i];
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_';
    if (!plain) return false;
  }
  return true;
}

// `text` as it can be shown in a log record or a report: bytes that are not
// printable ASCII written as \xHH, as the trace writes them.
inline std::string escaped(const char* text) {
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p) {
    if (*p >= ' ' && *p < 0x7f) {
      out += static_cast<char>(*p);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof(hex), "\\x%02x", *p);
      out += hex;
    }
  }
  return out;
}

#endif  // VASKEL_RESOLVER_NAMES_H_
