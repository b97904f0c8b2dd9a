// Recorder and the live input's record hook.
#include "recorder.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "av_owners.h"
#include "block.h"
#include "debugmsg.h"
#include "input_hooks.h"
#include "instance.h"
#include "oslite.h"
#include "write_all.h"

namespace {

std::atomic<int> tag_event{0};

// The index is saved this often while recording, so a crash leaves one.
constexpr unsigned kIndexSaveMs = 5000;
// Whole transport packets per write; what is buffered reaches the file at
// least this often, so a crash loses well under a second.
constexpr int kAvioBuffer = 188 * 174;
constexpr unsigned kFlushMs = 300;
// Packets waited for the first video key frame before recording anyway.
constexpr int kMaxSkippedBeforeKey = 3000;

// What the recording needs of an input stream, owned by the recorder.
struct stream_copy_t {
  AVCodecParameters* par = nullptr;
  AVRational time_base{0, 1};
  AVRational sar{0, 1};
};

}  // namespace

struct recmux_t {
  OS_Task_t h_task = nullptr;
  block_fifo_t* q = nullptr;
  std::atomic<int> active{0};
  std::vector<stream_copy_t> streams;
  int fd = -1;
  sdx_handle_t sdx_handle = nullptr;
  std::string ts_path;
  std::atomic<int> failed{0};
  int64_t written = 0;
  int write_errno = 0;
  int64_t first_key_pts = AV_NOPTS_VALUE;
};

namespace {

int avio_write_cb(void* opaque, uint8_t* buf, int size) {
  recmux_t* r = static_cast<recmux_t*>(opaque);
  if (r->write_errno) return AVERROR(EIO);
  if (!write_all(r->fd, buf, (size_t)size)) {
    r->write_errno = errno ? errno : EIO;
    return AVERROR(r->write_errno);
  }
  r->written += size;
  return size;
}

void fail(recmux_t* r, const char* what) {
  if (r->failed.exchange(1)) return;
  DBG_MSG("recording %s stopped: %s (%s)\n", r->ts_path.c_str(), what,
          r->write_errno ? strerror(r->write_errno) : "muxer error");
}

output_context_ptr open_muxer(recmux_t* r) {
  AVFormatContext* raw = nullptr;
  if (avformat_alloc_output_context2(&raw, nullptr, "mpegts", nullptr) < 0 || !raw) return nullptr;
  output_context_ptr oc(raw);
  uint8_t* buf = static_cast<uint8_t*>(av_malloc(kAvioBuffer));
  if (!buf) return nullptr;
  oc->pb = avio_alloc_context(buf, kAvioBuffer, 1, r, nullptr, avio_write_cb, nullptr);
  if (!oc->pb) {
    av_free(buf);
    return nullptr;
  }
  for (const stream_copy_t& s : r->streams) {
    AVStream* st = avformat_new_stream(oc.get(), nullptr);
    if (!st || avcodec_parameters_copy(st->codecpar, s.par) < 0) return nullptr;
    st->codecpar->codec_tag = 0;
    st->time_base = s.time_base;
    st->sample_aspect_ratio = s.sar;
  }
  if (avformat_write_header(oc.get(), nullptr) < 0) return nullptr;
  return oc;
}

// One queued packet into the muxer; false when writing failed.
bool mux_block(recmux_t* r, AVFormatContext* oc, AVPacket* pkt, block_t* b, unsigned start_ms,
               unsigned* last_save_ms, unsigned* last_flush_ms) {
  if (b->i_stream >= r->streams.size()) return true;
  const stream_copy_t& in = r->streams[b->i_stream];
  AVStream* out = oc->streams[b->i_stream];
  if (av_new_packet(pkt, b->i_buffer) < 0) return true;
  if (b->i_buffer > 0) memcpy(pkt->data, b->p_buffer, (size_t)b->i_buffer);
  pkt->stream_index = (int)b->i_stream;
  pkt->pts = (int64_t)b->i_pts;
  pkt->dts = (int64_t)b->i_dts;
  pkt->duration = b->i_length;
  pkt->flags = (int)b->i_flags;
  // The packets' own times, in the recording's time base.
  av_packet_rescale_ts(pkt, in.time_base, out->time_base);
  bool key_video = in.par->codec_type == AVMEDIA_TYPE_VIDEO && (pkt->flags & AV_PKT_FLAG_KEY);
  int64_t pos = avio_tell(oc->pb);
  int64_t pts = (int64_t)b->i_pts;
  int ret = av_write_frame(oc, pkt);
  av_packet_unref(pkt);
  if (r->write_errno) return false;
  if (ret < 0) return true;  // a packet the muxer refuses (times out of order) is dropped
  unsigned now_ms = OS_GetKHClock();
  if (now_ms - *last_flush_ms >= kFlushMs) {
    avio_flush(oc->pb);
    *last_flush_ms = now_ms;
    if (r->write_errno) return false;
  }
  if (key_video && r->sdx_handle) {
    unsigned now = OS_GetKHClock();
    // Seconds of the recording's own time, so the index agrees with what a
    // player shows even when the input delivers in bursts; the wall clock
    // only for streams without times.
    int sec = (int)((now - start_ms) / 1000);
    if (pts != AV_NOPTS_VALUE) {
      if (r->first_key_pts == AV_NOPTS_VALUE) r->first_key_pts = pts;
      int64_t d = av_rescale_q(pts - r->first_key_pts, in.time_base, AVRational{1, 1});
      sec = d < 0 ? 0 : (int)d;
    }
    SdxWriteIndex(r->sdx_handle, pos, sec, 0);
    if (tag_event.exchange(0)) SdxSetTag(r->sdx_handle, (unsigned)sec);
    if (now - *last_save_ms >= kIndexSaveMs) {
      // Whole TS packets reach the file before the index that points at them.
      avio_flush(oc->pb);
      SdxSave(r->sdx_handle);
      *last_save_ms = now;
    }
  }
  return true;
}

void* task_record(void* param) {
  recmux_t* r = static_cast<recmux_t*>(param);
  tag_event = 0;
  output_context_ptr oc = open_muxer(r);
  if (!oc || r->write_errno) fail(r, "cannot start the muxer");
  packet_ptr pkt(av_packet_alloc());
  bool started = false;  // the recording begins with a video key frame
  bool has_video = false;
  int skipped = 0;
  for (const stream_copy_t& s : r->streams) has_video |= s.par->codec_type == AVMEDIA_TYPE_VIDEO;
  unsigned start_ms = 0, last_save_ms = 0, last_flush_ms = 0;
  for (;;) {
    block_t* b = block_FifoGetTimeout(r->q, kTaskPollMs);
    if (!b) {
      // Stopped and drained: every packet queued before the stop is written.
      if (!r->active.load()) break;
      continue;
    }
    if (!r->failed.load() && oc && pkt) {
      if (!started) {
        const stream_copy_t* s = b->i_stream < r->streams.size() ? &r->streams[b->i_stream] : nullptr;
        // A source that never marks its key frames is recorded anyway
        // after a while rather than not at all.
        started = !has_video || ++skipped > kMaxSkippedBeforeKey ||
                  (s && s->par->codec_type == AVMEDIA_TYPE_VIDEO && (b->i_flags & AV_PKT_FLAG_KEY));
        if (started) start_ms = last_save_ms = last_flush_ms = OS_GetKHClock();
      }
      if (started && !mux_block(r, oc.get(), pkt.get(), b, start_ms, &last_save_ms, &last_flush_ms)) fail(r, "write failed");
    }
    block_Release(b);
  }
  if (oc && !r->failed.load()) {
    av_write_trailer(oc.get());
    avio_flush(oc->pb);
    if (r->write_errno) fail(r, "write failed at the end");
  }
  return nullptr;
}

bool copy_streams(AVFormatContext* fctx, std::vector<stream_copy_t>* out) {
  for (unsigned i = 0; i < fctx->nb_streams; ++i) {
    stream_copy_t s;
    s.par = avcodec_parameters_alloc();
    if (!s.par || avcodec_parameters_copy(s.par, fctx->streams[i]->codecpar) < 0) {
      avcodec_parameters_free(&s.par);
      return false;
    }
    s.time_base = fctx->streams[i]->time_base;
    s.sar = fctx->streams[i]->sample_aspect_ratio;
    out->push_back(s);
  }
  return !out->empty();
}

void free_record(recmux_t* r) {
  for (stream_copy_t& s : r->streams) avcodec_parameters_free(&s.par);
  if (r->q) block_FifoRelease(r->q);
  if (r->fd >= 0) close(r->fd);
  delete r;
}

}  // namespace

void record_tag_event_1(void) { tag_event = 1; }

char* create_record_file_name(void) {
  time_t now = time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  char name[64];
  snprintf(name, sizeof(name), "D%04d_%02d_%02dT%02d_%02d_%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
           t.tm_hour, t.tm_min, t.tm_sec);
  return strdup(name);
}

record_handle_t record_open(const char* file_path, const char* file_name, unsigned fmt, AVFormatContext* fctx,
                            int is_sdx, sdx_handle_t sdx) {
  (void)fmt;
  if (!file_path || !file_path[0] || !fctx) return nullptr;
  recmux_t* r = new recmux_t();
  if (!copy_streams(fctx, &r->streams)) {
    free_record(r);
    return nullptr;
  }
  std::string dir = file_path;
  bool given = file_name && file_name[0];
  std::string base;
  if (given) {
    base = file_name;
  } else {
    char* t = create_record_file_name();
    base = t ? t : "recording";
    free(t);
  }
  std::string name = base;
  for (int n = 1; n < 1000; ++n) {
    r->ts_path = dir + "/" + name + ".ts";
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (given ? O_TRUNC : O_EXCL);
    r->fd = open(r->ts_path.c_str(), flags, 0644);
    if (r->fd >= 0 || given || errno != EEXIST) break;
    // An earlier recording of the same second keeps its file.
    name = base + "_" + std::to_string(n);
  }
  if (r->fd < 0) {
    DBG_MSG("cannot create %s: %s\n", r->ts_path.c_str(), strerror(errno));
    free_record(r);
    return nullptr;
  }
  if (is_sdx) {
    sdx_param sp{};
    sp.type = RECORDING_OPEN;
    sp.index_count = kRecordIndexCapacity;
    std::string sdx_path = dir + "/" + name + ".sdx";
    if (sdx_path.size() < sizeof(sp.sdx_file_name)) {
      memcpy(sp.sdx_file_name, sdx_path.c_str(), sdx_path.size() + 1);
      r->sdx_handle = SdxOpen(sp);
    }
  } else {
    r->sdx_handle = sdx;
  }
  r->q = block_FifoNew();
  r->active = 1;
  r->h_task = r->q ? OS_TaskCreate(kTaskStack, "record", task_record, kPriorityNormal, r) : nullptr;
  if (!r->h_task) {
    if (r->sdx_handle && is_sdx) SdxClose(r->sdx_handle, RECORDING_OPEN);
    free_record(r);
    return nullptr;
  }
  return r;
}

int record_puts(record_handle_t r, const AVPacket* pkt) {
  if (!r || !pkt || r->failed.load()) return -1;
  block_t* b = block_Alloc(pkt->size);
  if (!b) return -1;  // this packet is lost; the recording goes on
  if (pkt->size > 0) memcpy(b->p_buffer, pkt->data, (size_t)pkt->size);
  b->i_stream = (unsigned)pkt->stream_index;
  b->i_pts = (uint64_t)pkt->pts;
  b->i_dts = (uint64_t)pkt->dts;
  b->i_length = pkt->duration;
  b->i_flags = (unsigned)pkt->flags;
  block_FifoPut(r->q, b);
  return 0;
}

void record_close(record_handle_t r) {
  if (!r) return;
  r->active = 0;
  block_FifoWake(r->q);
  OS_TaskDelete(r->h_task);
  if (r->sdx_handle) SdxClose(r->sdx_handle, RECORDING_OPEN);
  if (r->fd >= 0 && fsync(r->fd) != 0 && !r->failed.load()) DBG_MSG("sync of %s failed\n", r->ts_path.c_str());
  free_record(r);
}

int record_failed(record_handle_t r) { return r ? r->failed.load() : 1; }
const char* record_file_path(record_handle_t r) { return r ? r->ts_path.c_str() : ""; }

// --- the live input's record hook

namespace {
struct record_hook_t {
  record_handle_t rec = nullptr;
  bool refused = false;  // the folder or file was refused: said once, not retried
};
}  // namespace

void input_record_packet(playhandle_t* p, AVFormatContext* fmt, const AVPacket* pkt) {
  record_hook_t* hook = static_cast<record_hook_t*>(p->record_priv);
  if (!hook) p->record_priv = hook = new record_hook_t();
  if (hook->refused) return;
  if (!hook->rec) {
    hook->rec = record_open(p->record_path, p->record_filename, 0, fmt, p->is_record_sdx, nullptr);
    if (!hook->rec) {
      DBG_MSG("recording into '%s' refused\n", p->record_path);
      hook->refused = true;
      // The host's poll shows the recording is not running.
      p->active_action &= ~(1 << RECORD_BIT);
      return;
    }
  }
  if (record_failed(hook->rec) || record_puts(hook->rec, pkt) != 0) {
    if (record_failed(hook->rec)) {
      record_close(hook->rec);
      hook->rec = nullptr;
      hook->refused = true;
      p->active_action &= ~(1 << RECORD_BIT);
    }
  }
}

void input_record_close(playhandle_t* p) {
  record_hook_t* hook = static_cast<record_hook_t*>(p->record_priv);
  if (!hook) return;
  record_close(hook->rec);
  delete hook;
  p->record_priv = nullptr;
}
