// Decoder slots shared by the live input and the file player: which source
// the video and audio decoders serve, and the codec lock around opening and
// closing them.
#include <mutex>

extern "C" {
#include <libavformat/avformat.h>
}

#include "instance.h"

namespace {
std::mutex g_codec_fallback_lock;
}

codec_lock_t::codec_lock_t(playhandle_t* p) : sem_(p->codec_sem) {
  if (sem_)
    OS_WaitSemaphore(sem_);
  else
    g_codec_fallback_lock.lock();
}

codec_lock_t::~codec_lock_t() {
  if (sem_)
    OS_SetSemaphore(sem_);
  else
    g_codec_fallback_lock.unlock();
}

namespace {

bool shares_source(int slot) { return slot == DECODE_STREAM_VIDEO || slot == DECODE_STREAM_AUDIO; }

AVFormatContext* format_of(const playhandle_t* p, int src) {
  return src == PLAYBACK_APP ? p->pb_avformat : p->live_avformat;
}

// The shown source decodes; the other one only while the shown one has
// nothing open (a playback stopped without switching back, a live input
// not started).
bool source_wanted(const playhandle_t* p, int src) {
  if (src == PLAYBACK_APP) return p->active_app.load() == PLAYBACK_APP || !p->live_avformat;
  return p->active_app.load() != PLAYBACK_APP || !p->pb_avformat;
}

void stop_slot_locked(playhandle_t* p, int slot) {
  task_decode_t& s = p->task_decode[slot];
  s.active_task_decode = 0;
  if (s.p_qdecode) block_FifoWake(s.p_qdecode);
  if (s.h_task_decode) {
    OS_TaskDelete(s.h_task_decode);
    s.h_task_decode = nullptr;
  }
  // Detach the queue first: a block the dispatcher forwards from now on is
  // released instead of landing in a queue that is being freed.
  block_fifo_t* q = nullptr;
  {
    std::lock_guard<std::mutex> lk(p->slot_lock);
    q = s.p_qdecode;
    s.p_qdecode = nullptr;
  }
  block_FifoRelease(q);
}

// The decoders of the other source end, and open again on this source's
// context with its next packet.
void hand_decoders_to(playhandle_t* p, int src) {
  for (int slot : {DECODE_STREAM_VIDEO, DECODE_STREAM_AUDIO}) stop_slot_locked(p, slot);
  codec_lock_t lock(p);
  p->avformat = format_of(p, src);
  p->decode_src = src;
}

}  // namespace

int start_decode_slot(playhandle_t* p, int slot, int stream_index, OS_TaskFunc_t task, int priority, int src,
                      bool* started) {
  if (slot < 0 || slot >= kDecodeSlots) return -1;
  std::lock_guard<std::mutex> ctl(p->slot_ctl_lock);
  if (shares_source(slot)) {
    if (!source_wanted(p, src)) return -1;
    if (p->decode_src.load() != src) hand_decoders_to(p, src);
  }
  task_decode_t& s = p->task_decode[slot];
  if (s.p_qdecode && s.h_task_decode) return 0;
  {
    std::lock_guard<std::mutex> lk(p->slot_lock);
    if (!s.p_qdecode) s.p_qdecode = block_FifoNew();
    if (!s.p_qdecode) return -1;
  }
  s.decode_type = slot;
  s.i_stream = stream_index;
  s.active_task_decode = 1;
  s.h_task_decode = OS_TaskCreate(kTaskStack, "decode", task, priority, p);
  if (!s.h_task_decode) {
    s.active_task_decode = 0;
    return -1;
  }
  if (started) *started = true;
  return 0;
}

void stop_decode_slot(playhandle_t* p, int slot, int src) {
  if (slot < 0 || slot >= kDecodeSlots) return;
  std::lock_guard<std::mutex> ctl(p->slot_ctl_lock);
  if (src != kAnySource) {
    // Data slots belong to the live input; the others to the source they decode.
    int owner = shares_source(slot) ? p->decode_src.load() : (int)STREAMING_APP;
    if (owner != src) return;
  }
  stop_slot_locked(p, slot);
}

void publish_source_format(playhandle_t* p, int src, AVFormatContext* fmt) {
  std::lock_guard<std::mutex> ctl(p->slot_ctl_lock);
  if (src == PLAYBACK_APP)
    p->pb_avformat = fmt;
  else
    p->live_avformat = fmt;
  if (p->decode_src.load() == src) {
    codec_lock_t lock(p);
    p->avformat = fmt;
  }
}

