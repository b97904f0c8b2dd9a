// Reference-counted media blocks and the thread-safe FIFO that carries them
// between engine tasks.
#ifndef OS_AUX_BLOCK_H
#define OS_AUX_BLOCK_H

#include <stdint.h>

#include <atomic>
#include <deque>

#include "oslite.h"

enum codec_type_t { CODEC_TYPE_VIDEO = 0, CODEC_TYPE_AUDIO = 1, CODEC_TYPE_DATA = 2 };

// Marks an intra picture on display blocks.
#define BLOCK_FLAG_INTRA 2u
// Marks a compressed picture that lost part of itself on the way.
#define BLOCK_FLAG_DAMAGED 4u

typedef struct block_t block_t;
struct block_t {
  block_t* p_next;
  unsigned i_stream;
  int i_mux;
  unsigned i_flags;
  float m_qp_zp;
  float m_qp_scale;
  unsigned fmt;
  unsigned frame_no;
  unsigned src_app;
  unsigned width, height;
  unsigned field;
  int is_interlaced;
  int fcount;
  int user;
  int real_time;
  int is_flush;
  int map_type;
  int data_src;
  int codec_id;
  int port;
  uint64_t i_pts;
  uint64_t i_dts;
  int64_t i_length;
  int i_bit_rate;
  int i_samples;
  int i_rate;
  int i_channels;
  int i_sample_size;
  int i_buffer;
  int src_ip;
  void* p_stream;
  void* phys_addr;
  uint8_t* p_buffer;
  unsigned index;
  int i_codec_type;
  int i_codec;
  int i_data_type;
  int vprocess_type;
  unsigned alloc_size;
  unsigned sample_size;
  int i_frame_size;
  int use_count;
  int free_buff_flag;
  void* p_alloc;
  void (*pf_release)(block_t*);
  void (*pf_use_inc)(block_t*);
};

struct block_fifo_t {
  std::atomic<int> i_size;
  int b_force_wake;
  OS_Semaphore_t m_sig;
  OS_Semaphore_t m_lock;
  std::deque<block_t*>* p_bq;
  // Mirror of the queue length, so the lock-free count hint is a clean read.
  std::atomic<int> i_count;
};

// Diagnostic counters; never reported and not exact.
extern std::atomic<int> g_blocks_count;
extern std::atomic<int64_t> g_blocks_size;
extern std::atomic<int64_t> g_alloc_size;
extern std::atomic<int> g_fifo_alloc_count;

block_t* block_Alloc(int i_size);
void block_Init(block_t* b, void* payload, int size);
void block_Release(block_t* b);

block_fifo_t* block_FifoNew(void);
void block_FifoRelease(block_fifo_t* fifo);
void block_FifoEmpty(block_fifo_t* fifo);
int block_FifoPut(block_fifo_t* fifo, block_t* b);
block_t* block_FifoGet(block_fifo_t* fifo);
block_t* block_FifoGetTimeout(block_fifo_t* fifo, int timeoutms);
void block_FifoWake(block_fifo_t* fifo);
int block_FifoCount(block_fifo_t* fifo);
int block_FifoSize(block_fifo_t* fifo);

#endif
