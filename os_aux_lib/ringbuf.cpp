/*
 * Copies bytes in and out of a circular buffer whose write index wp and read index rp wrap to 0 at
 * length. Equal indices mean empty, so one byte stays unused and a ring of size 10 holds 9.
 * Neither copy checks the fill level: callers must ask ringb_freespace before ringb_put and
 * ringb_dsize before ringb_get.
 */
#include "ringbuf.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct ringb_imp_t {
  unsigned flags;  // 1: the storage belongs to the ring
  unsigned wp;
  unsigned rp;
  unsigned length;
  uint8_t* buff;
};

ringb_h ringb_alloc(int size) {
  if (size <= 0) return nullptr;
  ringb_imp_t* r = static_cast<ringb_imp_t*>(calloc(1, sizeof(ringb_imp_t) + (size_t)size));
  if (!r) return nullptr;
  r->flags = 1;
  r->length = (unsigned)size;
  // The storage follows the header in the same allocation, so ringb_free releases both at once.
  r->buff = reinterpret_cast<uint8_t*>(r + 1);
  return r;
}

int ringb_put(ringb_h r, const void* bytes, int size) {
  if (!r) {
    fprintf(stderr, "%s.%d not initialize\n\r", __func__, __LINE__);
    return -1;
  }
  if (size <= 0) return 0;
  const uint8_t* src = static_cast<const uint8_t*>(bytes);
  unsigned n = (unsigned)size;
  if (r->wp >= r->rp) {
    // Fills up to the end, then continues at the start: with length 10 and wp 8, putting 5 bytes
    // stores 2, then 3, and leaves wp at 3.
    unsigned first = r->length - r->wp;
    if (first > n) first = n;
    memcpy(r->buff + r->wp, src, first);
    r->wp += first;
    unsigned rest = n - first;
    if (rest) {
      memcpy(r->buff, src + first, rest);
      r->wp = rest;
    } else if (r->wp == r->length) {
      r->wp = 0;
    }
  } else {
    memcpy(r->buff + r->wp, src, n);
    r->wp += n;
  }
  return 0;
}

int ringb_get(ringb_h r, void* out, int size) {
  if (!r) {
    fprintf(stderr, "%s.%d not initialize\n\r", __func__, __LINE__);
    return -1;
  }
  if (size <= 0) return 0;
  uint8_t* dst = static_cast<uint8_t*>(out);
  unsigned n = (unsigned)size;
  if (r->rp > r->wp) {
    unsigned first = r->length - r->rp;
    if (first > n) first = n;
    memcpy(dst, r->buff + r->rp, first);
    r->rp += first;
    unsigned rest = n - first;
    if (rest) {
      memcpy(dst + first, r->buff, rest);
      r->rp = rest;
    } else if (r->rp == r->length) {
      r->rp = 0;
    }
  } else {
    memcpy(dst, r->buff + r->rp, n);
    r->rp += n;
  }
  return 0;
}

int ringb_dsize(ringb_h r) {
  if (!r) return 0;
  if (r->wp >= r->rp) return (int)(r->wp - r->rp);
  // Wrapped: length 10, rp 8 and wp 3 give 5 bytes.
  return (int)(r->length - r->rp + r->wp);
}

int ringb_freespace(ringb_h r) {
  if (!r) return 0;
  return (int)r->length - 1 - ringb_dsize(r);
}

void ringb_free(ringb_h r) { free(r); }
