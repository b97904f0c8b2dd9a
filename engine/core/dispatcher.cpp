// The packet dispatcher between every input and the decoders, and the
// functions through which the file player feeds the same decoders.
#include <string.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "debugmsg.h"
#include "instance.h"
#include "latency_trace.h"
#include "release_clock.h"

namespace {

uint64_t now_us() { return OS_GetMHClock(); }

void forward_or_release(playhandle_t* p, block_t* b) {
  if (p->active_task_dispacher.load())
    dispatch_forward(p, b);
  else
    block_Release(b);
}

void run_delay_phase(playhandle_t* p) {
  int state = 0;
  release_clock_t clock;
  while (p->active_task_dispacher.load()) {
    if (state == 0) {
      if (block_FifoCount(p->q_dispacher) < p->delay_frame_count.load()) {
        OS_MSleep(1);
        continue;
      }
      state = 1;
    } else if (state == 1) {
      block_t* b = block_FifoGetTimeout(p->q_dispacher, kTaskPollMs);
      if (!b) continue;
      clock.start(pts_to_us(b->i_pts), now_us());
      forward_or_release(p, b);
      state = 2;
    } else {
      block_t* b = block_FifoGetTimeout(p->q_dispacher, kTaskPollMs);
      if (!b) continue;
      int missing = p->delay_frame_count.load() - block_FifoCount(p->q_dispacher);
      uint64_t target = clock.target(pts_to_us(b->i_pts), missing);
      if (release_clock_t::worth_waiting(target, now_us())) {
        while (now_us() < target && p->active_task_dispacher.load()) OS_MSleep(0);
      }
      clock.released(now_us());
      forward_or_release(p, b);
    }
  }
}

}  // namespace

void dispatch_forward(playhandle_t* p, block_t* b) {
  int slot = b->i_codec_type;
  // Blocks queued before the decoders changed source are not theirs.
  bool shared = slot == DECODE_STREAM_VIDEO || slot == DECODE_STREAM_AUDIO;
  if (shared && (int)b->src_app != p->decode_src.load()) {
    block_Release(b);
    return;
  }
  if (slot >= 0 && slot < kDecodeSlots) {
    // Held while putting, so the slot cannot release the queue under us.
    std::lock_guard<std::mutex> lk(p->slot_lock);
    if (block_fifo_t* q = p->task_decode[slot].p_qdecode) {
      if (slot == DECODE_STREAM_VIDEO) latency_trace(kTraceDispatched, (int64_t)b->i_pts);
      block_FifoPut(q, b);
      return;
    }
  }
  block_Release(b);
}

void* task_dispacher(void* param) {
  playhandle_t* p = static_cast<playhandle_t*>(param);
  p->active_task_dispacher = 1;
  bool delayed = false;
  while (p->active_task_dispacher.load()) {
    if (p->delay_frame_count.load() > 0) {
      // Once a delay was asked for, the instance stays paced for good.
      delayed = true;
      break;
    }
    block_t* b = block_FifoGetTimeout(p->q_dispacher, kTaskPollMs);
    if (b) forward_or_release(p, b);
  }
  if (delayed) run_delay_phase(p);
  return nullptr;
}

// --- file-player contract

int init_player_sys(void*) { return 0; }

void set_new_packet(void* pParam, AVFormatContext* fmt, AVPacket* pkt, int audio, int is_flush, int seek_bit) {
  playhandle_t* p = static_cast<playhandle_t*>(pParam);
  if (!p || !fmt || !pkt) return;
  if (pkt->stream_index < 0 || (unsigned)pkt->stream_index >= fmt->nb_streams) return;
  // The file's own context, beside the live input's: a file keeps it from
  // the first packet to the last (written on this task only).
  if (p->pb_avformat != fmt) publish_source_format(p, PLAYBACK_APP, fmt);
  AVStream* st = fmt->streams[pkt->stream_index];
  block_t* b = nullptr;
  switch (st->codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO: {
      bool started = false;
      if (start_decode_slot(p, DECODE_STREAM_VIDEO, pkt->stream_index, video_task_decode, kPriorityAbove,
                            PLAYBACK_APP, &started) != 0)
        return;
      // A decoder that took over from the live input joins the file between
      // key pictures: what comes before the next one cannot be decoded, and
      // would count as errors that make it re-open again and again.
      if (started) p->pb_wait_key = true;
      if (p->pb_wait_key && !(pkt->flags & AV_PKT_FLAG_KEY)) return;
      p->pb_wait_key = false;
      b = block_Alloc(pkt->size);
      if (!b) return;
      b->i_codec_type = CODEC_TYPE_VIDEO;
      b->i_flags |= (unsigned)seek_bit;
      // A seek's first key frame: the decoder drops what it holds (and with
      // 2 shows this one at once, for a trick step).
      b->is_flush = is_flush;
      if (p->video_analyzer) p->video_analyzer->send(p->video_analyzer, pkt->size);
      if (p->vframe_analyzer) p->vframe_analyzer->event(p->vframe_analyzer);
      break;
    }
    case AVMEDIA_TYPE_AUDIO:
      // Audio switched off, or a stream without parameters that could not
      // be decoded: the packet is dropped.
      if (!audio || st->codecpar->codec_id == AV_CODEC_ID_NONE) {
        av_packet_unref(pkt);
        return;
      }
      if (start_decode_slot(p, DECODE_STREAM_AUDIO, pkt->stream_index, audio_task_decode, kPriorityAbove,
                            PLAYBACK_APP) != 0)
        return;
      b = block_Alloc(pkt->size);
      if (!b) return;
      b->i_codec_type = CODEC_TYPE_AUDIO;
      break;
    default:
      av_packet_unref(pkt);
      return;
  }
  b->i_stream = (unsigned)pkt->stream_index;
  if (pkt->size > 0) memcpy(b->p_buffer, pkt->data, (size_t)pkt->size);
  b->src_app = PLAYBACK_APP;
  block_FifoPut(p->q_dispacher, b);
}

int set_status(void* pParam, int state, int second, int direction, int speed, int total_sec, int is_rec) {
  playhandle_t* p = static_cast<playhandle_t*>(pParam);
  if (!p) return 0;
  std::lock_guard<std::mutex> lk(p->status_lock);
  player_sdx_status& st = p->cur_info.player_info;
  st.state = state;
  st.second = second;
  st.direction = direction;
  st.speed = speed;
  st.total_second = total_sec;
  st.is_recording = is_rec;
  return 0;
}

void Flash_Vid_Decoder(void* pParam) {
  playhandle_t* p = static_cast<playhandle_t*>(pParam);
  if (!p) {
    debug_output("!!!%s.%d \n\r", __func__, __LINE__);
    return;
  }
  block_fifo_t* q = p->task_decode[DECODE_STREAM_VIDEO].p_qdecode;
  if (!q) {
    p->display_count = 0;
    return;
  }
  while (p->active_task_video_rx.load() && block_FifoCount(q) > 0) OS_MSleep(1);
  OS_MSleep(30);
}

int term_player_sys(void* pParam) {
  playhandle_t* p = static_cast<playhandle_t*>(pParam);
  if (!p) return 0;
  // Only the decoders of the file: a live input beside it keeps its own,
  // and the codec lock, which lives as long as the instance.
  for (int i = 0; i < kDecodeSlots; ++i) stop_decode_slot(p, i, PLAYBACK_APP);
  publish_source_format(p, PLAYBACK_APP, nullptr);
  return 0;
}
