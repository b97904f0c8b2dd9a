// Writes all n bytes to a file descriptor, going on after interruptions
// and short writes; false on the first real error (errno tells which).
#ifndef CORVANO_WRITE_ALL_H
#define CORVANO_WRITE_ALL_H

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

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

// The same for the pieces a vector of iovecs names, IOV_MAX at a time; the
// vector is consumed on the way.
inline bool write_all(int fd, std::vector<iovec>& v) {
  size_t first = 0;
  while (first < v.size()) {
    const int count = (int)std::min<size_t>(v.size() - first, IOV_MAX);
    ssize_t done = writev(fd, v.data() + first, count);
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (done == 0) {
      errno = ENOSPC;
      return false;
    }
    while (first < v.size() && done >= (ssize_t)v[first].iov_len) done -= (ssize_t)v[first++].iov_len;
    if (first < v.size()) {
      v[first].iov_base = static_cast<uint8_t*>(v[first].iov_base) + done;
      v[first].iov_len -= (size_t)done;
    }
  }
  return true;
}

#endif
