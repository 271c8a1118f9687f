// What a name must be to stand in the resolver's files.
#ifndef VASKEL_RESOLVER_NAMES_H_
#define VASKEL_RESOLVER_NAMES_H_

// A name that can stand in /etc/resolv.conf as one word: no blank, no line
// end, no other control character. The resolver splits its lines at any
// white space, so a carriage return or a tab inside a name would add names.
inline bool is_plain_word(const char* text) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p) {
    if (*p <= ' ' || *p == 0x7f) return false;
  }
  return true;
}

#endif  // VASKEL_RESOLVER_NAMES_H_
