// Recorder and the live input's record hook.
#include "recorder.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "av_owners.h"
#include "block.h"
#include "corvanoapi.h"
#include "debugmsg.h"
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
// A time stamp further back than this within one stream, or further ahead
// of everything written than kForwardJumpUs, is a new clock (a sender that
// restarted, a camera that reset its clock): the recording is bridged over
// it. Smaller steps back are nudged forward one tick.
constexpr int64_t kBackJumpUs = 100000;
constexpr int64_t kForwardJumpUs = 5000000;
// Step put between the last packet of the old clock and the first of the
// new one when the packet gives no duration.
constexpr int64_t kBridgeStepUs = 40000;
// Drops while the disk lags are said at most this often.
constexpr unsigned kDropLogMs = 10000;

// Bytes queued by all recorders of the process, against kRecordQueueCap.
std::atomic<int64_t> g_queued_bytes{0};
// Writer tasks still running, some perhaps after their close returned.
std::atomic<int> g_writers{0};

// A writer held up by the disk may outlive its close: the library waits a
// little for it when it is unloaded, so no task runs code that is gone.
struct writers_wait_t {
  ~writers_wait_t() {
    for (int i = 0; i < 100 && g_writers.load() > 0; ++i) OS_MSleep(100);
  }
} g_writers_wait;

// What the recording needs of an input stream, owned by the recorder.
struct stream_copy_t {
  AVCodecParameters* par = nullptr;
  AVRational time_base{0, 1};
  AVRational sar{0, 1};
};

// Output time of one recorded stream.
struct stream_clock_t {
  int64_t last_dts = AV_NOPTS_VALUE;  // in the output stream's time base
  int64_t last_us = AV_NOPTS_VALUE;
};

}  // namespace

struct recmux_t {
  block_fifo_t* q = nullptr;
  std::atomic<int> active{0};
  std::vector<stream_copy_t> streams;
  bool has_video = false;
  int fd = -1;
  sdx_handle_t sdx_handle = nullptr;
  bool own_sdx = false;
  std::string ts_path;
  std::atomic<int> failed{0};
  int write_errno = 0;

  // --- input side (the thread that calls record_puts)
  std::atomic<int64_t> queued_bytes{0};
  int64_t window_bytes = 0;
  unsigned window_start_ms = 0;
  int64_t rate = 0, prev_rate = 0;  // bytes per second of the last two windows
  int64_t max_packet = 0;
  bool overflow = false;
  int64_t episode_dropped = 0;
  unsigned last_drop_log_ms = 0;
  bool drop_logged = false;

  // --- writer side
  int64_t first_key_pts = AV_NOPTS_VALUE;
  std::vector<stream_clock_t> clocks;
  int64_t offset_us = 0, prev_offset_us = 0;
  bool has_prev_offset = false;
  int64_t high_us = AV_NOPTS_VALUE;
  std::atomic<bool> refused_logged{false};

  // --- counters (record_stats_t)
  std::atomic<int64_t> n_queued{0}, n_written{0}, n_dropped{0}, n_dropped_bytes{0}, n_before_key{0}, n_refused{0},
      n_retimed{0}, n_bridges{0};

  // --- end of the writer: a close waits a while, then leaves it to finish
  std::mutex end_lock;
  std::condition_variable end_cv;
  bool done = false;
  bool orphaned = false;
};

namespace {

int avio_write_cb(void* opaque, uint8_t* buf, int size) {
  recmux_t* r = static_cast<recmux_t*>(opaque);
  if (r->write_errno) return AVERROR(EIO);
  if (!write_all(r->fd, buf, (size_t)size)) {
    r->write_errno = errno ? errno : EIO;
    return AVERROR(r->write_errno);
  }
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
  int ret = avformat_write_header(oc.get(), nullptr);
  if (ret < 0) {
    char why[AV_ERROR_MAX_STRING_SIZE];
    av_strerror(ret, why, sizeof(why));
    DBG_MSG("recording %s: the muxer refuses the streams (%s)\n", r->ts_path.c_str(), why);
    return nullptr;
  }
  return oc;
}

// Counts a packet that does not reach the file; the first one is said.
// Called by the input and by the writer.
void refuse(recmux_t* r, const char* why) {
  r->n_refused++;
  if (r->refused_logged.exchange(true)) return;
  DBG_MSG("recording %s: a packet was not recorded (%s); further ones are counted\n", r->ts_path.c_str(), why);
}

// Keeps each stream's times rising through clock jumps. All streams share
// one offset, so the sender's own timing between audio and video is kept
// across a restart; a packet that still fits the clock before the last
// jump (one that was under way when the sender restarted) keeps that one.
void bridge_times(recmux_t* r, unsigned si, AVPacket* pkt, AVRational tb) {
  stream_clock_t& c = r->clocks[si];
  if (pkt->dts == AV_NOPTS_VALUE) pkt->dts = pkt->pts;
  if (pkt->dts == AV_NOPTS_VALUE) {
    // No time at all: just after the stream's previous packet when its
    // length is known. Otherwise it stays untimed, as it came: a PES of
    // several audio frames times only its first, and a reader times the
    // others from the frames themselves, where a guessed step would not.
    if (c.last_dts == AV_NOPTS_VALUE || pkt->duration <= 0) return;
    pkt->dts = pkt->pts = c.last_dts + pkt->duration;
    r->n_retimed++;
  } else {
    const AVRational us{1, 1000000};
    int64_t t = av_rescale_q(pkt->dts, tb, us);
    auto jumps = [&](int64_t off) {
      int64_t tt = t + off;
      if (c.last_us != AV_NOPTS_VALUE && tt < c.last_us - kBackJumpUs) return true;
      return r->high_us != AV_NOPTS_VALUE && tt > r->high_us + kForwardJumpUs;
    };
    int64_t off = r->offset_us;
    if (jumps(off)) {
      if (r->has_prev_offset && !jumps(r->prev_offset_us)) {
        off = r->prev_offset_us;
      } else {
        int64_t step = pkt->duration > 0 ? av_rescale_q(pkt->duration, tb, us) : kBridgeStepUs;
        const int64_t from = c.last_us != AV_NOPTS_VALUE ? c.last_us : r->high_us;
        if (r->n_bridges++ < 8)
          DBG_MSG("recording %s: time stamps jumped by %+.3f s on stream %u; bridged, the recording plays on\n",
                  r->ts_path.c_str(), (double)(t + off - from) / 1e6, si);
        r->prev_offset_us = r->offset_us;
        r->has_prev_offset = true;
        r->offset_us = off = r->high_us + step - t;
      }
    }
    int64_t shift = av_rescale_q(off, us, tb);
    pkt->dts += shift;
    if (pkt->pts != AV_NOPTS_VALUE) pkt->pts += shift;
  }
  if (c.last_dts != AV_NOPTS_VALUE && pkt->dts <= c.last_dts) {
    // A small step back within one clock: the muxer wants rising times.
    pkt->dts = c.last_dts + 1;
    r->n_retimed++;
  }
  if (pkt->pts != AV_NOPTS_VALUE && pkt->pts < pkt->dts) pkt->pts = pkt->dts;
  c.last_dts = pkt->dts;
  c.last_us = av_rescale_q(pkt->dts, tb, AVRational{1, 1000000});
  int64_t end_us = c.last_us + (pkt->duration > 0 ? av_rescale_q(pkt->duration, tb, AVRational{1, 1000000}) : 0);
  if (r->high_us == AV_NOPTS_VALUE || end_us > r->high_us) r->high_us = end_us;
}

// One queued packet into the muxer; false when writing failed.
bool mux_block(recmux_t* r, AVFormatContext* oc, AVPacket* pkt, block_t* b, unsigned start_ms,
               unsigned* last_save_ms, unsigned* last_flush_ms) {
  if (b->i_stream >= r->streams.size()) {
    refuse(r, "no such stream in the recording");
    return true;
  }
  const stream_copy_t& in = r->streams[b->i_stream];
  AVStream* out = oc->streams[b->i_stream];
  if (av_new_packet(pkt, b->i_buffer) < 0) {
    refuse(r, "out of memory");
    return true;
  }
  if (b->i_buffer > 0) memcpy(pkt->data, b->p_buffer, (size_t)b->i_buffer);
  pkt->stream_index = (int)b->i_stream;
  pkt->pts = (int64_t)b->i_pts;
  pkt->dts = (int64_t)b->i_dts;
  pkt->duration = b->i_length;
  pkt->flags = (int)b->i_flags;
  // The packets' own times, in the recording's time base.
  av_packet_rescale_ts(pkt, in.time_base, out->time_base);
  bridge_times(r, b->i_stream, pkt, out->time_base);
  bool key_video = in.par->codec_type == AVMEDIA_TYPE_VIDEO && (pkt->flags & AV_PKT_FLAG_KEY);
  int64_t pos = avio_tell(oc->pb);
  int64_t pts = pkt->pts;
  int ret = av_write_frame(oc, pkt);
  av_packet_unref(pkt);
  if (r->write_errno) return false;
  if (ret < 0) {
    char why[AV_ERROR_MAX_STRING_SIZE];
    av_strerror(ret, why, sizeof(why));
    refuse(r, why);
    return true;
  }
  r->n_written++;
  unsigned now_ms = OS_GetKHClock();
  if (now_ms - *last_flush_ms >= kFlushMs) {
    avio_flush(oc->pb);
    *last_flush_ms = now_ms;
    if (r->write_errno) return false;
  }
  if (key_video && r->sdx_handle) {
    unsigned now = OS_GetKHClock();
    // Seconds of the recording's own (bridged) time, so the index agrees
    // with what a player shows even when the input delivers in bursts; the
    // wall clock only for streams without times.
    int sec = (int)((now - start_ms) / 1000);
    if (pts != AV_NOPTS_VALUE) {
      if (r->first_key_pts == AV_NOPTS_VALUE) r->first_key_pts = pts;
      int64_t d = av_rescale_q(pts - r->first_key_pts, out->time_base, AVRational{1, 1});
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

bool is_regular(int fd) {
  struct stat st;
  return fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Trailer, index, and the line that says what was not recorded. A
// recording that never reached its first key frame leaves no file.
void finish_recording(recmux_t* r, AVFormatContext* oc) {
  const bool empty = r->n_written.load() == 0;
  if (oc && !r->failed.load() && !empty) {
    av_write_trailer(oc);
    avio_flush(oc->pb);
    if (r->write_errno) fail(r, "write failed at the end");
  }
  if (r->sdx_handle && r->own_sdx) {
    if (empty)
      SdxDiscard(r->sdx_handle);
    else
      SdxClose(r->sdx_handle, RECORDING_OPEN);
    r->sdx_handle = nullptr;
  }
  if (empty) {
    if (is_regular(r->fd)) unlink(r->ts_path.c_str());
    DBG_MSG("recording %s ended before its first key frame: no file kept (%lld packets seen)\n", r->ts_path.c_str(),
            (long long)r->n_before_key.load());
  } else if (is_regular(r->fd) && fsync(r->fd) != 0 && !r->failed.load()) {
    DBG_MSG("sync of %s failed: %s\n", r->ts_path.c_str(), strerror(errno));
  }
  if (r->n_dropped.load() || r->n_refused.load() || r->n_bridges.load() || r->n_retimed.load())
    DBG_MSG("recording %s: %lld packets written, %lld dropped for a slow disk (%lld bytes), %lld refused, "
            "%lld retimed, %lld time jumps bridged, %lld before the first key frame\n",
            r->ts_path.c_str(), (long long)r->n_written.load(), (long long)r->n_dropped.load(),
            (long long)r->n_dropped_bytes.load(), (long long)r->n_refused.load(), (long long)r->n_retimed.load(),
            (long long)r->n_bridges.load(), (long long)r->n_before_key.load());
}

void free_record(recmux_t* r) {
  for (stream_copy_t& s : r->streams) avcodec_parameters_free(&s.par);
  if (r->q) {
    // Blocks still queued give their bytes back to the process-wide count.
    while (block_t* b = block_FifoGetTimeout(r->q, 0)) {
      g_queued_bytes -= b->i_buffer;
      block_Release(b);
    }
    block_FifoRelease(r->q);
  }
  if (r->fd >= 0) close(r->fd);
  delete r;
}

void* task_record(void* param) {
  recmux_t* r = static_cast<recmux_t*>(param);
  pthread_setname_np(pthread_self(), "record");
  tag_event = 0;
  output_context_ptr oc = open_muxer(r);
  if (!oc || r->write_errno) fail(r, "cannot start the muxer");
  packet_ptr pkt(av_packet_alloc());
  bool started = false;  // the recording begins with a video key frame
  int skipped = 0;
  unsigned start_ms = 0, last_save_ms = 0, last_flush_ms = 0;
  for (;;) {
    block_t* b = block_FifoGetTimeout(r->q, kTaskPollMs);
    if (!b) {
      // Stopped and drained: every packet queued before the stop is written.
      if (!r->active.load()) break;
      continue;
    }
    r->queued_bytes -= b->i_buffer;
    g_queued_bytes -= b->i_buffer;
    if (!r->failed.load() && oc && pkt) {
      if (!started) {
        const stream_copy_t* s = b->i_stream < r->streams.size() ? &r->streams[b->i_stream] : nullptr;
        // A source that never marks its key frames is recorded anyway
        // after a while rather than not at all.
        started = !r->has_video || ++skipped > kMaxSkippedBeforeKey ||
                  (s && s->par->codec_type == AVMEDIA_TYPE_VIDEO && (b->i_flags & AV_PKT_FLAG_KEY));
        if (started) start_ms = last_save_ms = last_flush_ms = OS_GetKHClock();
        else r->n_before_key++;
      }
      if (started && !mux_block(r, oc.get(), pkt.get(), b, start_ms, &last_save_ms, &last_flush_ms))
        fail(r, "write failed");
    } else {
      refuse(r, "the recording has stopped");
    }
    block_Release(b);
  }
  finish_recording(r, oc.get());
  oc.reset();
  bool orphan;
  {
    std::lock_guard<std::mutex> lk(r->end_lock);
    r->done = true;
    orphan = r->orphaned;
    if (!orphan) r->end_cv.notify_all();
  }
  // Past this point the record belongs to its closer, unless it left.
  if (orphan) free_record(r);
  g_writers--;
  return nullptr;
}

// Whether the muxer can take a stream: the first part takes the input's
// streams as they are (their numbers are the recording's); a later part
// only those the demuxer has fully described.
bool usable(const AVCodecParameters* par) {
  switch (par->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
      return par->codec_id != AV_CODEC_ID_NONE;
    case AVMEDIA_TYPE_AUDIO:
      return par->codec_id != AV_CODEC_ID_NONE && par->sample_rate > 0 && par->ch_layout.nb_channels > 0;
    default:
      return false;
  }
}

bool copy_streams(AVFormatContext* fctx, std::vector<stream_copy_t>* out, bool only_usable) {
  for (unsigned i = 0; i < fctx->nb_streams; ++i) {
    if (only_usable && !usable(fctx->streams[i]->codecpar)) continue;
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

// Creates the TS file (see record_create_file) and starts its writer.
record_handle_t open_recording(const char* file_path, const std::string& base, bool may_replace, int first_suffix,
                               AVFormatContext* fctx, int is_sdx, sdx_handle_t sdx) {
  if (!file_path || !file_path[0] || !fctx) return nullptr;
  recmux_t* r = new recmux_t();
  if (!copy_streams(fctx, &r->streams, first_suffix > 0)) {
    free_record(r);
    return nullptr;
  }
  for (const stream_copy_t& s : r->streams) r->has_video |= s.par->codec_type == AVMEDIA_TYPE_VIDEO;
  r->clocks.resize(r->streams.size());
  r->fd = record_create_file(file_path, base, ".ts", may_replace, first_suffix, &r->ts_path);
  if (r->fd < 0) {
    free_record(r);
    return nullptr;
  }
  if (is_sdx) {
    sdx_param sp{};
    sp.type = RECORDING_OPEN;
    sp.index_count = kRecordIndexCapacity;
    std::string sdx_path = r->ts_path.substr(0, r->ts_path.size() - 3) + ".sdx";
    if (sdx_path.size() < sizeof(sp.sdx_file_name)) {
      memcpy(sp.sdx_file_name, sdx_path.c_str(), sdx_path.size() + 1);
      r->sdx_handle = SdxOpen(sp);
      r->own_sdx = r->sdx_handle != nullptr;
    }
  } else {
    r->sdx_handle = sdx;
  }
  r->q = block_FifoNew();
  r->active = 1;
  g_writers++;
  // Detached: a writer held up by the disk may outlive its close, and then
  // ends (and frees its record) by itself.
  pthread_t thread;
  if (!r->q || pthread_create(&thread, nullptr, task_record, r) != 0) {
    g_writers--;
    if (r->own_sdx) SdxDiscard(r->sdx_handle);
    if (is_regular(r->fd)) unlink(r->ts_path.c_str());
    free_record(r);
    return nullptr;
  }
  pthread_detach(thread);
  return r;
}

// The queue holds a few seconds of the stream: what does not fit while the
// disk lags is dropped, up to the next key frame once there is room again,
// so the recording goes on with whole pictures.
bool fits_queue(recmux_t* r, int size, bool resumes_here) {
  unsigned now = OS_GetKHClock();
  if (r->window_start_ms == 0) r->window_start_ms = now ? now : 1;
  r->window_bytes += size;
  if (now - r->window_start_ms >= 1000) {
    r->prev_rate = r->rate;
    r->rate = r->window_bytes * 1000 / (int64_t)(now - r->window_start_ms);
    r->window_bytes = 0;
    r->window_start_ms = now ? now : 1;
  }
  r->max_packet = std::max<int64_t>(r->max_packet, size);
  int64_t rate = std::max(r->rate, r->prev_rate);
  int64_t limit = rate > 0 ? rate * kRecordQueueSeconds : kRecordQueueCap / 4;
  limit = std::min(kRecordQueueCap, std::max({limit, kRecordQueueFloor, 4 * r->max_packet}));
  const int64_t queued = r->queued_bytes.load(), all = g_queued_bytes.load();
  if (r->overflow) {
    bool room = queued + size <= limit / 2 && all + size <= kRecordQueueCap / 2;
    if (!room || !resumes_here) return false;
    r->overflow = false;
    DBG_MSG("recording %s: writing again after %lld packets were dropped\n", r->ts_path.c_str(),
            (long long)r->episode_dropped);
    r->episode_dropped = 0;
    return true;
  }
  if (queued + size <= limit && all + size <= kRecordQueueCap) return true;
  r->overflow = true;
  if (!r->drop_logged || now - r->last_drop_log_ms >= kDropLogMs) {
    r->drop_logged = true;
    r->last_drop_log_ms = now;
    DBG_MSG("recording %s: the disk does not keep up (%lld bytes queued); packets are dropped until it does\n",
            r->ts_path.c_str(), (long long)queued);
  }
  return false;
}

// Queues a packet for recording stream `si`, its times given in `tb`.
int queue_packet(recmux_t* r, const AVPacket* pkt, unsigned si, AVRational tb) {
  if (!r || !pkt || r->failed.load()) return -1;
  if (si >= r->streams.size()) {
    refuse(r, "no such stream in the recording");
    return -1;
  }
  const stream_copy_t& s = r->streams[si];
  const bool key = s.par->codec_type == AVMEDIA_TYPE_VIDEO && (pkt->flags & AV_PKT_FLAG_KEY);
  if (!fits_queue(r, pkt->size, key || !r->has_video)) {
    r->n_dropped++;
    r->n_dropped_bytes += pkt->size;
    r->episode_dropped++;
    return 0;
  }
  block_t* b = block_Alloc(pkt->size);
  if (!b) {
    r->n_dropped++;
    r->n_dropped_bytes += pkt->size;
    return -1;
  }
  if (pkt->size > 0) memcpy(b->p_buffer, pkt->data, (size_t)pkt->size);
  b->i_stream = si;
  const bool same = av_cmp_q(tb, s.time_base) == 0 || tb.num <= 0 || tb.den <= 0;
  auto conv = [&](int64_t v) {
    return same || v == AV_NOPTS_VALUE ? v : av_rescale_q(v, tb, s.time_base);
  };
  b->i_pts = (uint64_t)conv(pkt->pts);
  b->i_dts = (uint64_t)conv(pkt->dts);
  b->i_length = same ? pkt->duration : av_rescale_q(pkt->duration, tb, s.time_base);
  b->i_flags = (unsigned)pkt->flags;
  r->queued_bytes += pkt->size;
  g_queued_bytes += pkt->size;
  r->n_queued++;
  block_FifoPut(r->q, b);
  return 0;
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

int record_create_file(const std::string& folder, const std::string& base, const char* ext, bool may_replace,
                       int first_suffix, std::string* path) {
  int fd = -1;
  for (int n = first_suffix; n < 1000; ++n) {
    *path = folder + "/" + (n ? base + "_" + std::to_string(n) : base) + ext;
    fd = open(path->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (may_replace ? O_TRUNC : O_EXCL), 0644);
    if (fd >= 0 || may_replace || errno != EEXIST) break;
  }
  if (fd < 0) DBG_MSG("cannot create %s: %s\n", path->c_str(), strerror(errno));
  return fd;
}

std::string record_base_name(const char* file_name) {
  if (file_name && file_name[0]) return file_name;
  char* t = create_record_file_name();
  std::string base = t ? t : "recording";
  free(t);
  return base;
}

record_handle_t record_open(const char* file_path, const char* file_name, unsigned fmt, AVFormatContext* fctx,
                            int is_sdx, sdx_handle_t sdx) {
  (void)fmt;
  bool given = file_name && file_name[0];
  const std::string base = record_base_name(file_name);
  return open_recording(file_path, base, given, 0, fctx, is_sdx, sdx);
}

int record_puts(record_handle_t r, const AVPacket* pkt) {
  if (!r || !pkt) return -1;
  return queue_packet(r, pkt, (unsigned)pkt->stream_index, AVRational{0, 1});
}

void record_close(record_handle_t r) {
  if (!r) return;
  r->active = 0;
  block_FifoWake(r->q);
  {
    std::unique_lock<std::mutex> lk(r->end_lock);
    if (!r->end_cv.wait_for(lk, std::chrono::milliseconds(kRecordCloseWaitMs), [r] { return r->done; })) {
      // The disk holds the writer up: it writes what it has on its own and
      // frees the record, so the caller (the live input) goes on now.
      r->orphaned = true;
      DBG_MSG("recording %s: the disk is slow, the last %lld bytes are written in the background\n",
              r->ts_path.c_str(), (long long)r->queued_bytes.load());
      return;
    }
  }
  free_record(r);
}

int record_failed(record_handle_t r) { return r ? r->failed.load() : 1; }
const char* record_file_path(record_handle_t r) { return r ? r->ts_path.c_str() : ""; }

void record_get_stats(record_handle_t r, record_stats_t* out) {
  if (!out) return;
  *out = record_stats_t{};
  if (!r) return;
  out->queued = r->n_queued.load();
  out->written = r->n_written.load();
  out->dropped = r->n_dropped.load();
  out->dropped_bytes = r->n_dropped_bytes.load();
  out->before_key = r->n_before_key.load();
  out->refused = r->n_refused.load();
  out->retimed = r->n_retimed.load();
  out->bridges = r->n_bridges.load();
  out->queued_bytes = r->queued_bytes.load();
}

// --- the live input's record hook

namespace {

// How a stream of the current input context maps onto the recording.
struct stream_map_t {
  const AVStream* st = nullptr;
  int type = AVMEDIA_TYPE_UNKNOWN;
  int codec = AV_CODEC_ID_NONE;
  int target = -1;
  bool taken_over = false;  // another input stream writes into its target now
  int late = 0;             // its packets since
};

// Packets a replaced stream may still deliver (what the demuxer held of a
// sender that restarted) before it counts as live beside its replacement.
constexpr int kLateBeforeCut = 25;

// Which input stream last wrote into a recording stream, and when.
struct stream_use_t {
  const AVStream* by = nullptr;
  unsigned last_ms = 0;
};

// A recording stream whose input went quiet this long may carry another
// input stream of its kind: the sender restarted with other stream numbers.
constexpr unsigned kStreamQuietMs = 1000;

struct record_hook_t {
  record_handle_t rec = nullptr;
  unsigned stops = 0;  // the instance's stop count when rec was opened
  std::string base;    // name of the first part, for the parts after it
  int parts = 0;
  const AVFormatContext* fmt = nullptr;
  std::vector<stream_map_t> map;
  std::vector<stream_use_t> use;  // per recording stream
};

bool free_for(const record_hook_t* hook, int target, const AVStream* st, unsigned now) {
  const stream_use_t& u = hook->use[target];
  return !u.by || u.by == st || now - u.last_ms > kStreamQuietMs;
}

// The recording stream that carries input stream `idx`: one of the same
// kind and codec, the one at the same place among those when it is free,
// else any that no other live input stream writes into. A stream seen for
// the first time may also take one over from a stream still thought live:
// a sender restarted with other stream numbers, its old streams silent for
// good. Were the old one live after all (a track added beside it), its
// next packet finds its stream taken and the recording is cut in two.
// -1 when the recording has no stream of that kind and codec.
int find_target(const record_hook_t* hook, const AVFormatContext* fmt, int idx, unsigned now, bool may_take) {
  const recmux_t* r = hook->rec;
  const AVStream* st = fmt->streams[idx];
  const AVCodecParameters* par = st->codecpar;
  std::vector<int> candidates;
  for (size_t j = 0; j < r->streams.size(); ++j) {
    const AVCodecParameters* rp = r->streams[j].par;
    if (rp->codec_type == par->codec_type && rp->codec_id == par->codec_id) candidates.push_back((int)j);
  }
  if (candidates.empty()) return -1;
  size_t nth = 0;
  for (int i = 0; i < idx; ++i) {
    const AVCodecParameters* o = fmt->streams[i]->codecpar;
    nth += o->codec_type == par->codec_type && o->codec_id == par->codec_id;
  }
  for (size_t k = 0; k < candidates.size(); ++k) {
    int j = candidates[(nth + k) % candidates.size()];
    if (free_for(hook, j, st, now)) return j;
  }
  return may_take ? candidates[nth % candidates.size()] : -1;
}

int target_of(record_hook_t* hook, const AVFormatContext* fmt, int idx) {
  if (hook->fmt != fmt) {
    hook->fmt = fmt;
    hook->map.clear();
  }
  if (hook->map.size() < fmt->nb_streams) hook->map.resize(fmt->nb_streams);
  stream_map_t& m = hook->map[idx];
  const AVStream* st = fmt->streams[idx];
  const unsigned now = OS_GetKHClock();
  // The demuxer may change a stream in place (a new programme table), and
  // another input stream may have taken the target over meanwhile.
  const bool changed = m.st != st || m.type != st->codecpar->codec_type || m.codec != st->codecpar->codec_id;
  if (changed || (m.target >= 0 && !free_for(hook, m.target, st, now))) {
    m.taken_over = !changed;
    if (changed) m.late = 0;
    m.st = st;
    m.type = st->codecpar->codec_type;
    m.codec = st->codecpar->codec_id;
    m.target = find_target(hook, fmt, idx, now, changed);
  }
  if (m.target >= 0) hook->use[m.target] = stream_use_t{st, now};
  return m.target;
}

bool open_part(playhandle_t* p, record_hook_t* hook, AVFormatContext* fmt) {
  hook->fmt = nullptr;
  hook->map.clear();
  hook->use.clear();
  if (hook->parts == 0) {
    hook->rec = record_open(p->record_path, p->record_filename, 0, fmt, p->is_record_sdx, nullptr);
    if (hook->rec) {
      std::string path = record_file_path(hook->rec);
      size_t slash = path.rfind('/');
      hook->base = path.substr(slash + 1, path.size() - slash - 1 - 3);
    }
  } else {
    hook->rec = open_recording(p->record_path, hook->base, false, hook->parts, fmt, p->is_record_sdx, nullptr);
  }
  if (!hook->rec) return false;
  hook->use.resize(hook->rec->streams.size());
  hook->parts++;
  return true;
}

void refuse_recording(playhandle_t* p, record_hook_t* hook, const char* why) {
  DBG_MSG("recording into '%s' refused: %s\n", p->record_path, why);
  if (hook->rec) record_close(hook->rec);
  hook->rec = nullptr;
  // The host's poll shows the recording is not running; a new Start tries
  // again (the input closes this hook once it sees the bit cleared).
  p->active_action &= ~(1 << RECORD_BIT);
}

}  // namespace

void input_record_packet(playhandle_t* p, AVFormatContext* fmt, const AVPacket* pkt) {
  record_hook_t* hook = static_cast<record_hook_t*>(p->record_priv);
  if (!hook) p->record_priv = hook = new record_hook_t();
  if (!(p->active_action.load() & (1 << RECORD_BIT))) return;
  if (!fmt || pkt->stream_index < 0 || (unsigned)pkt->stream_index >= fmt->nb_streams) return;
  const unsigned stops = p->record_stops.load();
  if (hook->rec && hook->stops != stops) {
    // Stopped and started again: every Start makes a new file.
    record_close(hook->rec);
    hook->rec = nullptr;
    hook->parts = 0;
  }
  if (!hook->rec) {
    hook->stops = stops;
    if (!open_part(p, hook, fmt)) return refuse_recording(p, hook, "the file cannot be created");
  }
  int target = target_of(hook, fmt, pkt->stream_index);
  if (target < 0 && hook->map[pkt->stream_index].taken_over && ++hook->map[pkt->stream_index].late < kLateBeforeCut)
    return refuse(hook->rec, "a late packet of a stream another one has replaced");
  if (target < 0 && usable(fmt->streams[pkt->stream_index]->codecpar)) {
    // A stream the recording cannot carry (another codec, one more track):
    // the recording goes on in a new file made for the input as it is now.
    DBG_MSG("recording %s: the input now has a stream it did not have (%s, stream %d of %u); going on in a new "
            "file\n",
            record_file_path(hook->rec), avcodec_get_name(fmt->streams[pkt->stream_index]->codecpar->codec_id),
            pkt->stream_index, fmt->nb_streams);
    record_close(hook->rec);
    hook->rec = nullptr;
    if (!open_part(p, hook, fmt)) return refuse_recording(p, hook, "the next file cannot be created");
    target = target_of(hook, fmt, pkt->stream_index);
  }
  if (target < 0) return refuse(hook->rec, "a stream the demuxer has not described yet");
  queue_packet(hook->rec, pkt, (unsigned)target, fmt->streams[pkt->stream_index]->time_base);
  if (record_failed(hook->rec)) refuse_recording(p, hook, "writing failed");
}

void input_record_close(playhandle_t* p) {
  record_hook_t* hook = static_cast<record_hook_t*>(p->record_priv);
  if (!hook) return;
  record_close(hook->rec);
  delete hook;
  p->record_priv = nullptr;
}
