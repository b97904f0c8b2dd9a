// Byte ring for one producer and one consumer under the user's own lock.
#ifndef OS_AUX_RINGBUF_H
#define OS_AUX_RINGBUF_H

typedef struct ringb_imp_t* ringb_h;

ringb_h ringb_alloc(int size);
int ringb_put(ringb_h ring, const void* bytes, int size);
int ringb_get(ringb_h ring, void* out, int size);
int ringb_dsize(ringb_h ring);
int ringb_freespace(ringb_h ring);
void ringb_free(ringb_h ring);

#endif
