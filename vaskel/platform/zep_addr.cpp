/*
 * Converts between plain numeric address texts, tagged texts and socket addresses with inet_pton
 * and inet_ntop, and supplies strlcat where the C library has none. Each converter clears its
 * output first, so a failure leaves the empty text or a zeroed AF_UNSPEC address.
 */
#include "vaskel/platform/zep_addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

int str_2_zep_addr(const char* plain, char* out, int size) {
  if (out == nullptr || size <= 0) return EINVAL;
  out[0] = '\0';
  if (plain == nullptr) return EINVAL;
  in_addr v4;
  in6_addr v6;
  const char* tag;
  if (::inet_pton(AF_INET, plain, &v4) == 1) {
    tag = "1-";
  } else if (::inet_pton(AF_INET6, plain, &v6) == 1) {
    tag = "2-";
  } else {
    return EINVAL;
  }
  size_t need = 2 + std::strlen(plain) + 1;
  if (need > static_cast<size_t>(size)) return ENOSPC;
  std::memcpy(out, tag, 2);
  std::memcpy(out + 2, plain, need - 2);
  return 0;
}

void zep_addr_2_sockaddr_storage(const char* tagged, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof(out));
  out.ss_family = AF_UNSPEC;
  if (tagged == nullptr || tagged[0] == '\0' || tagged[1] != '-') return;
  if (tagged[0] == '1') {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    if (::inet_pton(AF_INET, tagged + 2, &sin->sin_addr) == 1) {
      sin->sin_family = AF_INET;
    } else {
      std::memset(&out, 0, sizeof(out));
    }
  } else if (tagged[0] == '2') {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (::inet_pton(AF_INET6, tagged + 2, &sin6->sin6_addr) == 1) {
      sin6->sin6_family = AF_INET6;
    } else {
      std::memset(&out, 0, sizeof(out));
    }
  }
}

void sockaddr_storage_2_str(const sockaddr_storage& in, char* out, int size) {
  if (out == nullptr || size <= 0) return;
  out[0] = '\0';
  const void* address = nullptr;
  if (in.ss_family == AF_INET) {
    address = &reinterpret_cast<const sockaddr_in*>(&in)->sin_addr;
  } else if (in.ss_family == AF_INET6) {
    address = &reinterpret_cast<const sockaddr_in6*>(&in)->sin6_addr;
  } else {
    return;
  }
  // A buffer too small for the text ends up empty rather than partly written.
  if (::inet_ntop(in.ss_family, address, out, static_cast<socklen_t>(size)) == nullptr)
    out[0] = '\0';
}

#ifndef VASKEL_LIBC_HAS_STRLCAT
extern "C" size_t strlcat(char* dst, const char* src, size_t size) {
  size_t dst_len = ::strnlen(dst, size);
  size_t src_len = std::strlen(src);
  if (dst_len == size) return size + src_len;
  // With size 8, dst "abc" and src "defgh": room is 4, dst becomes "abcdefg", and 8 is returned; a
  // result of size or more means the text was cut.
  size_t room = size - dst_len - 1;
  size_t copy = src_len < room ? src_len : room;
  std::memcpy(dst + dst_len, src, copy);
  dst[dst_len + copy] = '\0';
  return dst_len + src_len;
}
#endif
