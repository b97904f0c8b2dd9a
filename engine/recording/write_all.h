// Writes all n bytes to a file descriptor, going on after interruptions
// and short writes; false on the first real error (errno tells which).
#ifndef CORVANO_WRITE_ALL_H
#define CORVANO_WRITE_ALL_H

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <unistd.h>

inline bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= (size_t)w;
  }
  return true;
}

#endif
