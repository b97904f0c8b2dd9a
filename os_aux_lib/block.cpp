/*
 * Carries media blocks between threads. block_Alloc puts header and payload into one heap
 * allocation with a single reference, block_FifoPut hands that reference to a queue, and a getter
 * passes it on to the consumer, who ends with block_Release. Releases run under one process-wide
 * mutex, while each FIFO has its own lock semaphore and a counting signal that wakes sleepers.
 * Emptying a FIFO takes the release mutex inside the FIFO lock, so the two must not be nested the
 * other way round.
 */
#include "block.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <new>

std::atomic<int> g_blocks_count{0};
std::atomic<int64_t> g_blocks_size{0};
std::atomic<int64_t> g_alloc_size{0};
std::atomic<int> g_fifo_alloc_count{0};

namespace {

// Serialises every release in the process: the reference count lives under it.
std::mutex block_mutex;

// Header plus slack added to every payload; keeps at least 37 bytes spare
// behind the payload after aligning it to 16 bytes.
constexpr size_t kBlockOverhead = 288;
constexpr uintptr_t kPayloadAlign = 16;

// self must stay the first member: BlockRelease hands the block_t pointer to free(), which works
// only because it equals the address malloc returned.
struct block_sys_t {
  block_t self;
  int i_allocated_buffer;
  uint8_t p_allocated_buffer[1];
};

// Drops one reference on each block of the p_next chain, not just on the head. The link is read
// before its block can be freed, and p_buffer is freed separately only when free_buff_flag is set.
void BlockRelease(block_t* b) {
  std::lock_guard<std::mutex> lk(block_mutex);
  while (b) {
    block_t* next = b->p_next;
    if (--b->use_count <= 0) {
      g_blocks_count--;
      g_blocks_size -= b->i_buffer;
      g_alloc_size -= b->alloc_size;
      if (b->free_buff_flag) free(b->p_buffer);
      free(b);
    }
    b = next;
  }
}

void BlockUseInc(block_t* b) { b->use_count++; }

}  // namespace

void block_Init(block_t* b, void* payload, int size) {
  b->p_next = nullptr;
  b->i_flags = 0;
  b->i_pts = 0;
  b->i_dts = 0;
  b->i_length = 0;
  b->i_rate = 0;
  b->p_buffer = static_cast<uint8_t*>(payload);
  b->i_buffer = size;
  b->use_count = 0;
}

block_t* block_Alloc(int i_size) {
  if (i_size < 0) return nullptr;
  size_t total = (size_t)i_size + kBlockOverhead;
  block_sys_t* sys = static_cast<block_sys_t*>(malloc(total));
  if (!sys) return nullptr;
  memset(sys, 0, offsetof(block_sys_t, p_allocated_buffer));
  sys->i_allocated_buffer = (int)(total - offsetof(block_sys_t, p_allocated_buffer));
  uintptr_t p = reinterpret_cast<uintptr_t>(sys->p_allocated_buffer);
  // Rounds up to a multiple of 16: an address ending in 0xC moves on by 4 bytes, an aligned one
  // stays. The shift is at most 15 bytes, which the slack in kBlockOverhead absorbs.
  p = (p + kPayloadAlign - 1) & ~(kPayloadAlign - 1);
  block_t* b = &sys->self;
  block_Init(b, reinterpret_cast<void*>(p), i_size);
  b->alloc_size = (unsigned)i_size;
  b->use_count = 1;
  b->pf_release = BlockRelease;
  b->pf_use_inc = BlockUseInc;
  g_blocks_count++;
  g_blocks_size += i_size;
  g_alloc_size += i_size;
  return b;
}

void block_Release(block_t* b) {
  if (b && b->pf_release) b->pf_release(b);
}

block_fifo_t* block_FifoNew(void) {
  block_fifo_t* f = new (std::nothrow) block_fifo_t;
  if (!f) return nullptr;
  f->i_size = 0;
  f->b_force_wake = 0;
  f->i_count = 0;
  f->p_bq = nullptr;
  f->m_sig = OS_AllocSignal();
  f->m_lock = OS_AllocSemaphore();
  if (!f->m_sig || !f->m_lock) {
    if (f->m_sig) OS_DeleteSignal(f->m_sig);
    if (f->m_lock) OS_DeleteSemaphore(f->m_lock);
    delete f;
    return nullptr;
  }
  f->p_bq = new (std::nothrow) std::deque<block_t*>;
  if (!f->p_bq) {
    OS_DeleteSignal(f->m_sig);
    OS_DeleteSemaphore(f->m_lock);
    delete f;
    return nullptr;
  }
  g_fifo_alloc_count++;
  return f;
}

void block_FifoRelease(block_fifo_t* fifo) {
  if (!fifo) return;
  fifo->b_force_wake = 1;
  block_FifoEmpty(fifo);
  delete fifo->p_bq;
  OS_DeleteSemaphore(fifo->m_lock);
  OS_DeleteSignal(fifo->m_sig);
  delete fifo;
  g_fifo_alloc_count--;
}

void block_FifoEmpty(block_fifo_t* fifo) {
  if (!fifo) return;
  OS_WaitSemaphore(fifo->m_lock);
  while (!fifo->p_bq->empty()) {
    block_t* b = fifo->p_bq->front();
    fifo->p_bq->pop_front();
    block_Release(b);
  }
  fifo->i_size = 0;
  fifo->i_count = 0;
  OS_SetSignal(fifo->m_sig);
  OS_SetSemaphore(fifo->m_lock);
}

// The queue takes over the caller's reference. Returns the queued byte total including this block;
// a null block only signals and returns 0. i_buffer must not change while queued, because fifo_get
// subtracts it again.
int block_FifoPut(block_fifo_t* fifo, block_t* b) {
  if (!fifo) return 0;
  int result = 0;
  OS_WaitSemaphore(fifo->m_lock);
  if (b) {
    fifo->p_bq->push_back(b);
    fifo->i_count = (int)fifo->p_bq->size();
    fifo->i_size += b->i_buffer;
    result = fifo->i_size;
  }
  OS_SetSignal(fifo->m_sig);
  OS_SetSemaphore(fifo->m_lock);
  return result;
}

static block_t* fifo_get(block_fifo_t* fifo, U32 timeout, bool clear_wake) {
  if (!fifo) return nullptr;
  OS_WaitSemaphore(fifo->m_lock);
  while (fifo->p_bq->empty() && !fifo->b_force_wake) {
    // The wait gives up m_lock while asleep and holds it again on return. Signals pile up even
    // when nobody sleeps, so a wake-up may find an empty queue and the loop tests again, each
    // round with the full time-out.
    if (OS_WaitSignal(fifo->m_sig, fifo->m_lock, timeout) != 0) break;
  }
  // Only block_FifoGet consumes a forced wake; after one, the timed getter keeps returning at once
  // on an empty queue.
  if (clear_wake) fifo->b_force_wake = 0;
  block_t* b = nullptr;
  if (!fifo->p_bq->empty()) {
    b = fifo->p_bq->front();
    fifo->p_bq->pop_front();
    fifo->i_count = (int)fifo->p_bq->size();
    fifo->i_size -= b->i_buffer;
  }
  OS_SetSemaphore(fifo->m_lock);
  return b;
}

block_t* block_FifoGet(block_fifo_t* fifo) { return fifo_get(fifo, OS_WAIT_FOREVER, true); }

block_t* block_FifoGetTimeout(block_fifo_t* fifo, int timeoutms) {
  // A negative time-out would read as "forever" once unsigned; treat it as 0.
  return fifo_get(fifo, timeoutms < 0 ? 0u : (U32)timeoutms, false);
}

void block_FifoWake(block_fifo_t* fifo) {
  if (!fifo) {
    fprintf(stderr, "%s.%d \n\r", __func__, __LINE__);
    return;
  }
  OS_WaitSemaphore(fifo->m_lock);
  if (fifo->p_bq->empty()) fifo->b_force_wake = 1;
  OS_SetSignal(fifo->m_sig);
  OS_SetSemaphore(fifo->m_lock);
}

int block_FifoCount(block_fifo_t* fifo) { return fifo ? fifo->i_count.load() : 0; }

int block_FifoSize(block_fifo_t* fifo) { return fifo ? fifo->i_size.load() : 0; }
