// Tagged address texts: the family digit, a hyphen and the value ("1-" an
// IPv4 address, "2-" an IPv6 address), and the bounded concatenation the
// C library of this platform lacks.
#ifndef VASKEL_PLATFORM_ZEP_ADDR_H_
#define VASKEL_PLATFORM_ZEP_ADDR_H_

#include <sys/socket.h>

#include <cstddef>

// Plain numeric address -> tagged text. Zero on success, else an error number
// (the buffer then holds the empty text when it has room for it).
int str_2_zep_addr(const char* plain, char* out, int size);
// Tagged text -> socket address; an unusable text gives family AF_UNSPEC.
void zep_addr_2_sockaddr_storage(const char* tagged, sockaddr_storage& out);
// Socket address -> plain numeric text; the empty text for an unknown family.
void sockaddr_storage_2_str(const sockaddr_storage& in, char* out, int size);

#ifndef VASKEL_LIBC_HAS_STRLCAT
extern "C" size_t strlcat(char* dst, const char* src, size_t size);
#else
#include <string.h>
#endif

#endif  // VASKEL_PLATFORM_ZEP_ADDR_H_
