// Route stream and the live input's route hook.
#include "route_stream.h"

#include <string.h>

#include <atomic>
#include <mutex>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "av_owners.h"
#include "block.h"
#include "debugmsg.h"
#include "instance.h"
#include "oslite.h"

namespace {

// Keeps its own copy of one input stream's parameters, made in stream_open and freed in
// stream_close. Its place in mux_t's vector is the input stream index, while out_index is the
// muxer's numbering.
struct stream_copy_t {
  AVCodecParameters* par = nullptr;
  AVRational time_base{0, 1};
  AVRational sar{0, 1};
  int out_index = -1;  // -1: not routed
};

// A jump of the source's clock larger than this (a loop, a seek, a new
// source) is bridged so the output's clock runs on smoothly.
constexpr int64_t kJump90k = 2 * 90000;
// Gap put after the last output time when a jump is bridged: 3000 / 90000 s, a thirtieth of a
// second.
constexpr int64_t kStep90k = 3000;

}  // namespace

// State shared by the caller, who fills q and clears active, and the task, which alone touches the
// clock fields and counters once it runs.
struct mux_t {
  OS_Task_t h_task = nullptr;
  block_fifo_t* q = nullptr;
  std::atomic<int> active{0};
  bool has_fctx = false;
  std::vector<stream_copy_t> streams;
  stream_callback_t callback = nullptr;
  void* p_params = nullptr;
  // Output clock: out = in + offset, all in 90 kHz.
  int64_t offset = 0;
  // Highest dts reached over all output streams, the reference for spotting a jump; AV_NOPTS_VALUE
  // until the first timed packet.
  int64_t last_out = AV_NOPTS_VALUE;
  std::vector<int64_t> last_dts;  // per output stream, to keep dts rising
  int64_t muxed = 0, dropped = 0;
};

namespace {

// Reports the full size even without a callback, so the muxer never sees a write error from here.
int write_packet(void* opaque, uint8_t* buf, int size) {
  mux_t* m = static_cast<mux_t*>(opaque);
  if (m->callback) m->callback(m->p_params, buf, size);
  return size;
}

// Parameters that were allocated but never filled have an unknown codec type and fall to the
// default, so such a stream is left out.
bool routed(const AVCodecParameters* par) {
  switch (par->codec_type) {
    case AVMEDIA_TYPE_VIDEO: return par->width > 0;
    case AVMEDIA_TYPE_AUDIO: return par->sample_rate > 0;
    case AVMEDIA_TYPE_DATA: return par->format >= 0;
    default: return false;
  }
}

output_context_ptr open_muxer(mux_t* m) {
  AVFormatContext* raw = nullptr;
  if (avformat_alloc_output_context2(&raw, nullptr, "mpegts", nullptr) < 0 || !raw) return nullptr;
  output_context_ptr oc(raw);
  // 1024 spare bytes beyond the chunk, as the muxer may write a little past.
  uint8_t* buf = static_cast<uint8_t*>(av_malloc(kRouteChunk + 1024));
  if (!buf) return nullptr;
  // On success the I/O context takes over buf; only when this fails must it be freed by hand.
  oc->pb = avio_alloc_context(buf, kRouteChunk, 1, m, nullptr, write_packet, nullptr);
  if (!oc->pb) {
    av_free(buf);
    return nullptr;
  }
  oc->pb->max_packet_size = kRouteChunk;
  for (stream_copy_t& s : m->streams) {
    if (!routed(s.par)) continue;
    AVStream* st = avformat_new_stream(oc.get(), nullptr);
    if (!st || avcodec_parameters_copy(st->codecpar, s.par) < 0) return nullptr;
    // The tag belongs to the source's container; zero lets the MPEG-TS muxer choose its own.
    st->codecpar->codec_tag = 0;
    // Only a hint: avformat_write_header may replace it, which is why mux_block rescales to the
    // output stream's time base as it stands then.
    st->time_base = s.time_base;
    st->sample_aspect_ratio = s.sar;
    s.out_index = st->index;
  }
  if (oc->nb_streams == 0 || avformat_write_header(oc.get(), nullptr) < 0) return nullptr;
  m->last_dts.assign(oc->nb_streams, AV_NOPTS_VALUE);
  return oc;
}

// The packet's time on the output clock (90 kHz), bridging source jumps.
int64_t out_time(mux_t* m, int64_t t90) {
  // Example: with last_out 900000 and offset 0, a source restarting at 0 lies more than 180000
  // behind, so offset becomes 903000 and the packet leaves at 903000; the next, at 3000, leaves at
  // 906000. One offset serves all streams, which keeps them in step with each other.
  if (m->last_out == AV_NOPTS_VALUE) {
    m->offset = 0;
  } else {
    int64_t out = t90 + m->offset;
    if (out < m->last_out - kJump90k || out > m->last_out + kJump90k) m->offset = m->last_out + kStep90k - t90;
  }
  return t90 + m->offset;
}

void mux_block(mux_t* m, AVFormatContext* oc, AVPacket* pkt, block_t* b) {
  if (b->i_stream >= m->streams.size()) return;
  const stream_copy_t& in = m->streams[b->i_stream];
  if (in.out_index < 0) return;
  AVStream* out = oc->streams[in.out_index];
  if (av_new_packet(pkt, b->i_buffer) < 0) return;
  if (b->i_buffer > 0) memcpy(pkt->data, b->p_buffer, (size_t)b->i_buffer);
  pkt->stream_index = in.out_index;
  pkt->flags = (int)b->i_flags;
  const AVRational k90{1, 90000};
  int64_t pts = (int64_t)b->i_pts, dts = (int64_t)b->i_dts;
  // A packet with neither time skips the clock and the order check and reaches the muxer untimed.
  if (dts == AV_NOPTS_VALUE) dts = pts;
  if (dts != AV_NOPTS_VALUE) {
    int64_t d90 = av_rescale_q(dts, in.time_base, k90);
    int64_t p90 = pts != AV_NOPTS_VALUE ? av_rescale_q(pts, in.time_base, k90) : d90;
    int64_t od = out_time(m, d90);
    // Must follow out_time, which may just have changed the offset: pts and dts then move by the
    // same amount.
    int64_t op = p90 + m->offset;
    int64_t& last = m->last_dts[in.out_index];
    if (last != AV_NOPTS_VALUE && od <= last) {
      av_packet_unref(pkt);
      m->dropped++;
      return;  // out of order for the muxer: dropped
    }
    last = od;
    // Takes only the maximum, so a stream running slightly behind the others does not pull the
    // reference back.
    if (od > m->last_out || m->last_out == AV_NOPTS_VALUE) m->last_out = od;
    pkt->dts = av_rescale_q(od, k90, out->time_base);
    // A pts below the dts is raised to it, since the muxer refuses such a packet.
    pkt->pts = av_rescale_q(op < od ? od : op, k90, out->time_base);
  }
  pkt->duration = av_rescale_q(b->i_length, in.time_base, out->time_base);
  if (av_write_frame(oc, pkt) < 0) m->dropped++; else m->muxed++;
  av_packet_unref(pkt);
}

void* stream_task(void* param) {
  mux_t* m = static_cast<mux_t*>(param);
  output_context_ptr oc;
  // The muxer is opened on the task, so the callback's first bytes come from here too. If that
  // fails, the loop still takes and releases blocks, and the queue does not grow.
  if (m->has_fctx) {
    oc = open_muxer(m);
    if (!oc) DBG_MSG("%s\n", "route stream: no output");
  }
  packet_ptr pkt(av_packet_alloc());
  while (m->active.load()) {
    block_t* b = block_FifoGetTimeout(m->q, kTaskPollMs);
    if (!b) continue;
    if (oc && pkt) mux_block(m, oc.get(), pkt.get(), b);
    block_Release(b);
  }
  if (m->dropped) DBG_MSG("route stream: %lld of %lld packets dropped\n", (long long)m->dropped, (long long)(m->muxed + m->dropped));
  // The trailer and the flush push out the last partial chunk, so the callback can still run after
  // active was cleared.
  if (oc) {
    av_write_trailer(oc.get());
    avio_flush(oc->pb);
  }
  return nullptr;
}

}  // namespace

stream_h_t stream_open(AVFormatContext* fctx, stream_callback_t callback, void* param) {
  mux_t* m = new mux_t();
  m->callback = callback;
  m->p_params = param;
  if (fctx) {
    m->has_fctx = true;
    for (unsigned i = 0; i < fctx->nb_streams; ++i) {
      stream_copy_t s;
      s.par = avcodec_parameters_alloc();
      if (s.par) avcodec_parameters_copy(s.par, fctx->streams[i]->codecpar);
      s.time_base = fctx->streams[i]->time_base;
      s.sar = fctx->streams[i]->sample_aspect_ratio;
      if (!s.par) s.par = avcodec_parameters_alloc();
      // Unrouted streams are stored as well, because mux_block looks streams up by the packet's
      // input index.
      m->streams.push_back(s);
    }
  }
  m->q = block_FifoNew();
  // Set before the task exists; otherwise its loop could end at once.
  m->active = 1;
  m->h_task = m->q ? OS_TaskCreate(kTaskStack, "route_stream", stream_task, kPriorityNormal, m) : nullptr;
  if (!m->h_task) {
    stream_h_t h = m;
    m->active = 0;
    stream_close(h);
    return nullptr;
  }
  return m;
}

// The caller keeps its packet. Times pass through the block's unsigned fields and are cast back in
// mux_block, so AV_NOPTS_VALUE survives.
int stream_puts(stream_h_t m, const AVPacket* pkt) {
  if (!m || !pkt) return -1;
  block_t* b = block_Alloc(pkt->size);
  if (!b) return -1;
  if (pkt->size > 0) memcpy(b->p_buffer, pkt->data, (size_t)pkt->size);
  b->i_stream = (unsigned)pkt->stream_index;
  b->i_pts = (uint64_t)pkt->pts;
  b->i_dts = (uint64_t)pkt->dts;
  b->i_length = pkt->duration;
  b->i_flags = (unsigned)pkt->flags;
  block_FifoPut(m->q, b);
  return 0;
}

int stream_puts(stream_h_t m, const uint8_t* data, int size) {
  if (!m || size < 0 || (size > 0 && !data)) return -1;
  block_t* b = block_Alloc(size);
  if (!b) return -1;
  if (size > 0) memcpy(b->p_buffer, data, (size_t)size);
  b->i_stream = 0;
  b->i_pts = b->i_dts = (uint64_t)AV_NOPTS_VALUE;
  b->i_flags = 0;
  block_FifoPut(m->q, b);
  return 0;
}

void stream_close(stream_h_t& m) {
  if (!m) return;
  // Cleared before the wake, so a task roused from the queue finds it false. Queue and streams go
  // only after the task, which uses both. Each handle is checked because stream_open also comes
  // here with a half-built record.
  m->active = 0;
  if (m->q) block_FifoWake(m->q);
  if (m->h_task) OS_TaskDelete(m->h_task);
  if (m->q) block_FifoRelease(m->q);
  for (stream_copy_t& s : m->streams) avcodec_parameters_free(&s.par);
  delete m;
  m = nullptr;
}

// --- the live input's route hook

namespace {
// Held while a live route callback runs and while a host changes it, so a
// callback that was unregistered is never called again. Recursive: a host
// may unregister from inside its own callback.
std::recursive_mutex g_route_cb_lock;

void live_callback(void* param, uint8_t* data, int32_t length) {
  playhandle_t* p = static_cast<playhandle_t*>(param);
  std::lock_guard<std::recursive_mutex> lk(g_route_cb_lock);
  // Function and parameter are read under the lock route_set_callback holds, so they belong
  // together.
  if (stream_callback_t cb = p->stream_callback.load()) cb(p->stream_callback_param, data, length);
}
}  // namespace

void route_set_callback(playhandle_t* p, stream_callback_t cb, void* param) {
  if (!p) return;
  // Waits for a callback running on another thread to return. The callback reads null while its
  // parameter changes.
  std::lock_guard<std::recursive_mutex> lk(g_route_cb_lock);
  p->stream_callback = nullptr;
  p->stream_callback_param = param;
  p->stream_callback = cb;
}

void input_route_packet(playhandle_t* p, AVFormatContext* fmt, const AVPacket* pkt) {
  stream_h_t& h = reinterpret_cast<stream_h_t&>(p->route_priv);
  // Opened by the first packet; if that fails, the handle stays null and the next packet tries
  // again.
  if (!h) h = stream_open(fmt, live_callback, p);
  if (h) stream_puts(h, pkt);
}

void input_route_close(playhandle_t* p) {
  // A reference to route_priv itself, so stream_close nulls the stored handle: a second close does
  // nothing, and a later packet opens a new stream.
  stream_h_t& h = reinterpret_cast<stream_h_t&>(p->route_priv);
  stream_close(h);
}
