// Re-encoding of the combined picture: H.264 through the first encoder that
// opens, MPEG-TS in 1316-byte datagrams to the destination.
#include "split_transcode.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include "av_owners.h"
#include "debugmsg.h"
#include "instance.h"

const char* const kSplitEncoderNames[] = {"h264_nvenc", "libx264", nullptr};

namespace {

// Pictures that only measure the input frame rate before the encoder opens.
constexpr int kRatePictures = 100;
constexpr int kRateSkip = 25;
constexpr int kRecordRatePictures = 30;
constexpr int kRecordRateSkip = 5;
constexpr int kGop = 120;
constexpr int kTsPacketBytes = 1316;
constexpr int kMulticastTtl = 4;
constexpr int kWaitMs = 100;

}  // namespace

struct split_encoder_t {
  uint32_t ip = 0;
  int port = 0;
  std::atomic<int>* mux_frame = nullptr;
  std::atomic<int> active{0};
  OS_Task_t task = nullptr;
  std::mutex lock;
  std::condition_variable wake;
  frame_ptr pending;  // the picture waiting for the encoder, at most one
  // The rate is measured from picture kRateSkip to the last measuring one:
  // the start-up burst (decoders opening while frames queue) stays out, and
  // the long span averages out the jitter of a loaded machine.
  int64_t rate_from_us = 0, rate_to_us = 0;
  int rate_count = 0;
  int rate_pictures = kRatePictures, rate_skip = kRateSkip;
  // Recording: the file written instead of datagrams sent, and how many
  // files it has been opened as (a new picture size starts another one).
  std::string file;
  int parts = 0;

  int sock = -1;
  sockaddr_in dest{};
};

namespace {

int send_ts(void* opaque, uint8_t* buf, int size) {
  split_encoder_t* e = static_cast<split_encoder_t*>(opaque);
  sendto(e->sock, buf, (size_t)size, 0, (const sockaddr*)&e->dest, sizeof(e->dest));
  return size;
}

// Ends a mux: its trailer when the header went out, then the file of a
// recording (the context's owner frees an I/O context, it does not close a
// file), then the context.
void end_mux(split_encoder_t* e, output_context_ptr& mux, bool trailer) {
  if (!mux) return;
  if (trailer) av_write_trailer(mux.get());
  if (!e->file.empty()) avio_closep(&mux->pb);
  mux.reset();
}

output_context_ptr open_mux(split_encoder_t* e, const AVCodecContext* enc) {
  AVFormatContext* raw = nullptr;
  if (avformat_alloc_output_context2(&raw, nullptr, "mpegts", nullptr) < 0 || !raw) {
    DBG_MSG("fail\n\r");
    return nullptr;
  }
  output_context_ptr oc(raw);
  if (!e->file.empty()) {
    // After a size change the recording goes on in a file of its own: the
    // part already written is not overwritten.
    std::string path = e->file;
    if (e->parts > 0) {
      const size_t dot = path.rfind(".ts");
      path = (dot == std::string::npos ? path : path.substr(0, dot)) + "_" + std::to_string(e->parts) + ".ts";
    }
    e->parts++;
    // "file:" in front: a name with a colon is never taken for a protocol.
    if (avio_open(&oc->pb, ("file:" + path).c_str(), AVIO_FLAG_WRITE) < 0) {
      DBG_MSG("cannot create %s\n", path.c_str());
      return nullptr;
    }
  } else {
    uint8_t* buf = static_cast<uint8_t*>(av_malloc(kTsPacketBytes));
    if (!buf) return nullptr;
    oc->pb = avio_alloc_context(buf, kTsPacketBytes, 1, e, nullptr, send_ts, nullptr);
    if (!oc->pb) {
      av_free(buf);
      return nullptr;
    }
    oc->pb->max_packet_size = kTsPacketBytes;
  }
  AVStream* st = avformat_new_stream(oc.get(), nullptr);
  if (!st) {
    end_mux(e, oc, false);
    return nullptr;
  }
  avcodec_parameters_from_context(st->codecpar, enc);
  st->time_base = {1, 90000};
  st->avg_frame_rate = enc->framerate;
  if (avformat_write_header(oc.get(), nullptr) < 0) {
    DBG_MSG("fail\n\r");
    end_mux(e, oc, false);
    return nullptr;
  }
  return oc;
}

void* encode_task(void* param) {
  split_encoder_t* e = static_cast<split_encoder_t*>(param);
  codec_context_ptr enc;
  output_context_ptr mux;
  int64_t open_us = 0, last_slot = -1;
  int enc_fps = 0;
  sws_ptr to_yuv;
  packet_ptr pkt(av_packet_alloc());
  while (e->active.load()) {
    frame_ptr f;
    int fps = 0;
    {
      std::unique_lock<std::mutex> lk(e->lock);
      e->wake.wait_for(lk, std::chrono::milliseconds(kWaitMs), [e] { return e->pending || !e->active.load(); });
      f = std::move(e->pending);
      if (e->rate_count >= e->rate_pictures && e->rate_to_us > e->rate_from_us)
        fps = (int)((e->rate_pictures - 1 - e->rate_skip) * 1e6 / (double)(e->rate_to_us - e->rate_from_us) + 0.5);
    }
    if (!f || fps <= 0) continue;
    if (f->format != AV_PIX_FMT_YUV420P) {
      // The display's RGBA pool, recorded: the encoder takes 4:2:0.
      frame_ptr yuv(av_frame_alloc());
      if (!yuv) continue;
      yuv->format = AV_PIX_FMT_YUV420P;
      yuv->width = f->width;
      yuv->height = f->height;
      SwsContext* c = sws_getCachedContext(to_yuv.release(), f->width, f->height, (AVPixelFormat)f->format, f->width,
                                           f->height, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
      to_yuv.reset(c);
      if (!c || av_frame_get_buffer(yuv.get(), 0) < 0) continue;
      sws_scale(c, f->data, f->linesize, 0, f->height, yuv->data, yuv->linesize);
      f = std::move(yuv);
    }
    if (enc && (enc->width != f->width || enc->height != f->height)) {
      end_mux(e, mux, true);
      enc.reset();
    }
    if (!enc) {
      const char* used = nullptr;
      enc.reset(split_open_encoder(kSplitEncoderNames, f->width, f->height, fps, &used));
      if (!enc) {
        DBG_MSG("no H.264 encoder opens\n");
        break;
      }
      DBG_MSG("encoder %s %dx%d %d fps\n", used, f->width, f->height, fps);
      mux = open_mux(e, enc.get());
      if (!mux) break;
      open_us = (int64_t)OS_GetMHClock();
      last_slot = -1;
      enc_fps = fps;
    }
    const int64_t now = (int64_t)OS_GetMHClock();
    // The picture's time on the frame grid of the measured rate: wall-clock
    // jitter of the decoders would otherwise make every frame duration a
    // little different, and receivers could not tell the rate. A dropped
    // picture leaves its slot empty; two in one slot move the second on.
    int64_t slot = (now - open_us) * enc_fps / 1000000;
    if (slot <= last_slot) slot = last_slot + 1;
    last_slot = slot;
    f->pts = slot;
    f->pict_type = AV_PICTURE_TYPE_NONE;
    if (avcodec_send_frame(enc.get(), f.get()) < 0) continue;
    while (avcodec_receive_packet(enc.get(), pkt.get()) == 0) {
      pkt->stream_index = 0;
      pkt->duration = 1;
      av_packet_rescale_ts(pkt.get(), enc->time_base, mux->streams[0]->time_base);
      if (av_interleaved_write_frame(mux.get(), pkt.get()) == 0 && e->mux_frame) (*e->mux_frame)++;
      av_packet_unref(pkt.get());
    }
  }
  end_mux(e, mux, true);
  return nullptr;
}

}  // namespace

AVCodecContext* split_open_encoder(const char* const* names, int width, int height, int fps, const char** used) {
  for (int k = 0; names[k]; ++k) {
    const AVCodec* codec = avcodec_find_encoder_by_name(names[k]);
    if (!codec) continue;
    codec_context_ptr c(avcodec_alloc_context3(codec));
    if (!c) continue;
    c->width = width;
    c->height = height;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = {1, fps};
    c->framerate = {fps, 1};
    c->gop_size = kGop;
    c->max_b_frames = 0;
    c->thread_count = 4;
    if (strstr(names[k], "nvenc")) {
      c->bit_rate = 20000000;
      c->qmin = 10;
      c->qmax = 51;
    }
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    // A hardware encoder without its device fails here: try the next one.
    if (avcodec_open2(c.get(), codec, nullptr) < 0) continue;
    if (used) *used = names[k];
    return c.release();
  }
  return nullptr;
}

namespace {
// Starts the encode task of a set-up encoder; null (and the encoder gone)
// when it cannot.
split_encoder_t* launch(split_encoder_t* e, const char* name, int priority) {
  e->active = 1;
  e->task = OS_TaskCreate(kTaskStack, name, encode_task, priority, e);
  if (!e->task) {
    split_encoder_stop(e);
    return nullptr;
  }
  return e;
}
}  // namespace

split_encoder_t* split_encoder_start(uint32_t ip, int port, std::atomic<int>* mux_frame) {
  split_encoder_t* e = new (std::nothrow) split_encoder_t();
  if (!e) return nullptr;
  e->ip = ip;
  e->port = port;
  e->mux_frame = mux_frame;
  e->sock = socket(AF_INET, SOCK_DGRAM, 0);
  e->dest.sin_family = AF_INET;
  e->dest.sin_addr.s_addr = htonl(ip);
  e->dest.sin_port = htons((uint16_t)port);
  if ((ip >> 24) > 223) {
    int ttl = kMulticastTtl;
    setsockopt(e->sock, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
  }
  return launch(e, "encodetask", kPriorityAbove);
}

split_encoder_t* split_encoder_start_file(const std::string& path) {
  split_encoder_t* e = new (std::nothrow) split_encoder_t();
  if (!e) return nullptr;
  e->file = path;
  e->rate_pictures = kRecordRatePictures;
  e->rate_skip = kRecordRateSkip;
  return launch(e, "recordtask", kPriorityNormal);
}

void split_encoder_offer(split_encoder_t* e, int64_t emitted_us, const std::function<frame_ptr()>& picture) {
  if (!e || !picture) return;
  {
    std::lock_guard<std::mutex> lk(e->lock);
    if (e->rate_count < e->rate_pictures) {
      if (e->rate_count == e->rate_skip) e->rate_from_us = emitted_us;
      e->rate_to_us = emitted_us;
      e->rate_count++;
      return;
    }
    if (e->pending) return;  // busy: this picture is not encoded
  }
  // Copied outside the lock: the encode task is not held up meanwhile.
  frame_ptr f = picture();
  if (!f) return;
  std::lock_guard<std::mutex> lk(e->lock);
  if (e->pending) return;
  e->pending = std::move(f);
  e->wake.notify_one();
}

void split_encoder_stop(split_encoder_t* e) {
  if (!e) return;
  {
    std::lock_guard<std::mutex> lk(e->lock);
    e->active = 0;
    e->wake.notify_all();
  }
  if (e->task) OS_TaskDelete(e->task);
  if (e->sock >= 0) close(e->sock);
  delete e;
}
