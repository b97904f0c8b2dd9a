// Video decoder task: compressed packets from decoder slot 0 become pictures
// in the display queue, decoded in software or on a hardware device,
// optionally deinterlaced; the display task starts with the first picture.
#include "video_decoder.h"

#include <stdio.h>

#include <memory>
#include <mutex>
#include <vector>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

#include "av_owners.h"
#include "debugmsg.h"
#include "instance.h"
#include "key_picture.h"
#include "latency_trace.h"
#include "stats.h"
#include "syslog.h"

std::atomic<int> g_vdec_opens{0};

namespace {

// Platform decoders tried first; they exist only in Android builds of FFmpeg.
constexpr const char* kPlatformH264Decoder = "h264_mediacodec";
constexpr const char* kPlatformHevcDecoder = "hevc_mediacodec";

// One hardware decoder at a time in the process: the device and the surface
// format it decodes to.
std::mutex g_hw_lock;
AVBufferRef* hw_device_ctx = nullptr;
std::atomic<int> hw_pix_fmt{AV_PIX_FMT_NONE};

const AVCodec* find_video_decoder(AVCodecID id) {
  const AVCodec* codec = nullptr;
  if (id == AV_CODEC_ID_H264) codec = avcodec_find_decoder_by_name(kPlatformH264Decoder);
  if (id == AV_CODEC_ID_HEVC) codec = avcodec_find_decoder_by_name(kPlatformHevcDecoder);
  return codec ? codec : avcodec_find_decoder(id);
}

// The first device that can be made wins. None leaves the context decoding
// in software.
void select_hw_device(AVCodecContext* ctx, const AVCodec* codec) {
  walk_hw_devices(codec, [&](AVHWDeviceType type, AVPixelFormat surface) {
    hw_pix_fmt = surface;
    ctx->get_format = get_hw_format;
    int r = hw_decoder_init(ctx, type);
    syslog_message(syslog_id_decode_info, "%d select Decoder(%s) type(%s)\n", r, codec->name,
                   av_hwdevice_get_type_name(type));
    if (r < 0) ctx->get_format = avcodec_default_get_format;
    return r;
  });
}

// What one sent packet gave: a real decoder error, or nothing wrong (with
// the pictures it let out, which may be none while the decoder waits for a
// key picture or fills its reorder buffer).
struct decoded_t {
  bool error = false;
  std::vector<frame_ptr> frames;
};

// Takes every picture the decoder has ready. "Needs more input" and "end of
// stream" are states, not errors.
void receive_all(AVCodecContext* ctx, decoded_t* out) {
  for (;;) {
    frame_ptr frame(av_frame_alloc());
    if (!frame) {
      out->error = true;
      return;
    }
    int r = avcodec_receive_frame(ctx, frame.get());
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
    if (r < 0) {
      out->error = true;
      return;
    }
    out->frames.push_back(std::move(frame));
  }
}

// Sends one compressed block and collects the pictures it lets out.
decoded_t decode_block(AVCodecContext* ctx, AVPacket* pkt, const block_t* in) {
  decoded_t out;
  pkt->data = in->p_buffer;
  pkt->size = in->i_buffer;
  pkt->pts = pkt->dts = (int64_t)in->i_pts;
  // After a seek the pictures held for reordering belong to the old place.
  if (in->is_flush) avcodec_flush_buffers(ctx);
  int r = avcodec_send_packet(ctx, pkt);
  if (r == AVERROR(EAGAIN)) {
    // Pictures still wait to be taken: take them, then the packet fits.
    receive_all(ctx, &out);
    r = avcodec_send_packet(ctx, pkt);
  }
  av_packet_unref(pkt);
  if (r < 0) {
    syslog_message(syslog_id_decode_error, "%s.%d error send packet\n", __func__, __LINE__);
    out.error = true;
    return out;
  }
  if (in->is_flush == 2) {
    // A trick step sends one key frame alone: drain it out now instead of
    // waiting for pictures that will not come, then start afresh.
    avcodec_send_packet(ctx, nullptr);
    receive_all(ctx, &out);
    avcodec_flush_buffers(ctx);
    return out;
  }
  receive_all(ctx, &out);
  return out;
}

// The deinterlacer for the task: built on the first picture.
struct deinterlacer_t {
  filter_graph_ptr graph;
  AVFilterContext* src = nullptr;
  AVFilterContext* sink = nullptr;
  bool failed = false;
};

enum class deint_result { picture, none, fatal };

// Pushes the picture through yadif and replaces it by the last picture the
// graph gives back (none while yadif still waits for its next field).
deint_result deinterlace(playhandle_t* p, deinterlacer_t* d, frame_ptr* frame) {
  if (!d->graph && !d->failed) {
    AVFilterGraph* g = nullptr;
    if (create_filter_graph(frame->get(), &d->src, &d->sink, &g) == 0) {
      d->graph.reset(g);
      DBG_MSG("deinterlace_flag(%d)", p->deinterlace_flag);
    } else {
      // Without a graph the pictures are shown as they come.
      d->failed = true;
    }
  }
  if (!d->graph) return deint_result::picture;
  if (av_buffersrc_add_frame_flags(d->src, frame->get(), AV_BUFFERSRC_FLAG_KEEP_REF) < 0) return deint_result::none;
  frame_ptr shown;
  for (;;) {
    frame_ptr out(av_frame_alloc());
    if (!out) return deint_result::fatal;
    int r = av_buffersink_get_frame(d->sink, out.get());
    if (r >= 0) {
      shown = std::move(out);
      OS_MSleep(0);
      continue;
    }
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
    return deint_result::fatal;
  }
  if (!shown) return deint_result::none;
  *frame = std::move(shown);
  return deint_result::picture;
}

// At most max_display_q pictures wait for the display: a newer one is
// dropped rather than queued, so the display always shows a fresh picture.
void hand_over(playhandle_t* p, frame_ptr frame, uint64_t pts) {
  if (block_FifoCount(p->m_display_q) >= p->max_display_q) return;
  block_t* b = display_block_new(frame.get(), pts);
  if (!b) return;
  latency_trace(kTraceDisplayQueued, frame->pts);
  frame.release();
  block_FifoPut(p->m_display_q, b);
}

// One decoded picture: counted and reported, downloaded from the device,
// deinterlaced when asked, handed to the display. False when the
// deinterlacer broke down for good.
bool show_picture(playhandle_t* p, deinterlacer_t* deint, frame_ptr frame, uint64_t pts) {
  task_decode_t& slot = p->task_decode[DECODE_STREAM_VIDEO];
  latency_trace(kTraceDecoded, frame->pts);
  report_picture_size(p, frame->width, frame->height);
  if (!p->h_task_display) display_task_start(p, "display");
  stat_add(&p->cur_info.get_strm_info.inp_dec_frame, 1);
  stat_set(&p->cur_info.inp_width, frame->width);
  stat_set(&p->cur_info.inp_height, frame->height);

  AVFrame* raw = frame.release();
  int copied = copy_frame(slot.p_context, &raw);
  frame.reset(raw);
  if (copied < 0 || !p->m_display_q) return true;

  if (p->deinterlace_flag) {
    deint_result r = deinterlace(p, deint, &frame);
    if (r == deint_result::none) return true;
    if (r == deint_result::fatal) return false;
  }
  hand_over(p, std::move(frame), pts);
  return true;
}

}  // namespace

enum AVPixelFormat get_hw_format(AVCodecContext*, const enum AVPixelFormat* pix_fmts) {
  for (const AVPixelFormat* f = pix_fmts; *f != AV_PIX_FMT_NONE; ++f) {
    if (*f == hw_pix_fmt.load()) return *f;
  }
  hw_report_no_surface();
  return AV_PIX_FMT_NONE;
}

int hw_device_create(AVBufferRef** device, AVHWDeviceType type) {
  // A machine without that device fails the same way at every decoder
  // open: said once per type, on the log channel rather than the terminal.
  static std::atomic<uint32_t> reported{0};
  int err = av_hwdevice_ctx_create(device, type, nullptr, nullptr, 0);
  if (err < 0) {
    const uint32_t bit = 1u << ((unsigned)type & 31);
    if (!(reported.fetch_or(bit) & bit))
      syslog_message(syslog_id_decode_error, "no %s device: hardware decoding falls back to software\n",
                     av_hwdevice_get_type_name(type));
  }
  return err;
}

void hw_report_no_surface() {
  static std::atomic<bool> reported{false};
  if (!reported.exchange(true))
    syslog_message(syslog_id_decode_error, "the decoder offers no surface of the hardware device's format\n");
}

int walk_hw_devices(const AVCodec* codec, const std::function<int(AVHWDeviceType, AVPixelFormat)>& try_device) {
  for (AVHWDeviceType type = av_hwdevice_iterate_types(AV_HWDEVICE_TYPE_NONE); type != AV_HWDEVICE_TYPE_NONE;
       type = av_hwdevice_iterate_types(type)) {
    for (int i = 0;; ++i) {
      const AVCodecHWConfig* config = avcodec_get_hw_config(codec, i);
      if (!config) break;
      if (!(config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) || config->device_type != type) continue;
      int r = try_device(type, config->pix_fmt);
      if (r >= 0) return r;
    }
  }
  return -1;
}

int hw_decoder_init(AVCodecContext* ctx, enum AVHWDeviceType type) {
  std::lock_guard<std::mutex> lk(g_hw_lock);
  av_buffer_unref(&hw_device_ctx);
  int err = hw_device_create(&hw_device_ctx, type);
  if (err < 0) return err;
  ctx->hw_device_ctx = av_buffer_ref(hw_device_ctx);
  return err;
}

int init_vcodec(playhandle_t* p, int* codec_id) {
  task_decode_t& slot = p->task_decode[DECODE_STREAM_VIDEO];
  // The input swaps its demuxer context under the same lock.
  codec_lock_t lock(p);
  AVFormatContext* fmt = p->avformat;
  if (!fmt || slot.i_stream < 0 || (unsigned)slot.i_stream >= fmt->nb_streams) return kVcodecNoStream;
  const AVCodecParameters* par = fmt->streams[slot.i_stream]->codecpar;
  p->vcodec.store(par->codec_id);
  const AVCodec* codec = find_video_decoder(par->codec_id);
  if (!codec) return -1;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (!ctx) return -1;
  if (avcodec_parameters_to_context(ctx, par) < 0) {
    avcodec_free_context(&ctx);
    return -1;
  }
  if (codec_id) *codec_id = codec->id;
  if (p->hw_acc.load()) select_hw_device(ctx, codec);
  ctx->opaque = p;
  // One decoding thread: frame threads hold count - 1 pictures back (a
  // frame interval each), and slice threads gained nothing on a busy
  // two-core machine while spreading the p95 decode time.
  ctx->thread_count = 1;
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return -1;
  }
  slot.p_context = ctx;
  slot.p_codec = codec;
  g_vdec_opens++;
  return 0;
}

int Term_vcodec(playhandle_t* p) {
  task_decode_t& slot = p->task_decode[DECODE_STREAM_VIDEO];
  codec_lock_t lock(p);
  avcodec_free_context(&slot.p_context);
  slot.p_codec = nullptr;
  std::lock_guard<std::mutex> lk(g_hw_lock);
  av_buffer_unref(&hw_device_ctx);
  return 0;
}

int copy_frame(AVCodecContext*, AVFrame** frame) {
  AVFrame* f = *frame;
  if (f->format != hw_pix_fmt.load() || !f->hw_frames_ctx) return 0;
  AVFrame* sw = av_frame_alloc();
  if (!sw) return AVERROR(ENOMEM);
  int r = av_hwframe_transfer_data(sw, f, 0);
  if (r >= 0) r = av_frame_copy_props(sw, f);
  if (r < 0) {
    av_frame_free(&sw);
    return r;
  }
  av_frame_free(frame);
  *frame = sw;
  return 0;
}

int create_filter_graph(const AVFrame* frame, AVFilterContext** src, AVFilterContext** sink, AVFilterGraph** graph) {
  filter_graph_ptr g(avfilter_graph_alloc());
  if (!g) return -1;
  char args[128];
  snprintf(args, sizeof(args), "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d", frame->width, frame->height,
           frame->format, 1, kDeinterlaceTimeBaseDen);
  AVFilterContext* in = nullptr;
  AVFilterContext* out = nullptr;
  if (avfilter_graph_create_filter(&in, avfilter_get_by_name("buffer"), "in", args, nullptr, g.get()) < 0) return -1;
  if (avfilter_graph_create_filter(&out, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, g.get()) < 0)
    return -1;

  AVFilterInOut* outputs = avfilter_inout_alloc();
  AVFilterInOut* inputs = avfilter_inout_alloc();
  int r = -1;
  if (outputs && inputs) {
    outputs->name = av_strdup("in");
    outputs->filter_ctx = in;
    outputs->pad_idx = 0;
    outputs->next = nullptr;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = out;
    inputs->pad_idx = 0;
    inputs->next = nullptr;
    r = avfilter_graph_parse_ptr(g.get(), "yadif", &inputs, &outputs, nullptr);
    if (r >= 0) r = avfilter_graph_config(g.get(), nullptr);
  }
  avfilter_inout_free(&inputs);
  avfilter_inout_free(&outputs);
  if (r < 0) return -1;
  *src = in;
  *sink = out;
  *graph = g.release();
  return 0;
}

namespace {

// The decoder's view of the stream it joined: pictures before the first key
// picture only make a fresh decoder wait (or show broken pictures), so they
// are not sent at all; parameter sets and messages always are.
struct join_gate_t {
  bool waiting = true;

  // True when the block goes to the decoder.
  bool admit(access_unit_t kind) {
    if (kind == access_unit_t::key_picture || kind == access_unit_t::other_codec) waiting = false;
    return !(waiting && kind == access_unit_t::picture);
  }
};

access_unit_t classify_block(const AVCodecContext* ctx, const block_t* in) {
  return classify_access_unit(ctx->codec_id, ctx->extradata, ctx->extradata ? (size_t)ctx->extradata_size : 0,
                              in->p_buffer, in->i_buffer);
}

// A sender that restarts may come back on other PIDs, and with another
// codec: the blocks then name another stream of the same demuxer. Follow
// it, and close the decoder when its codec no longer fits.
void follow_stream(playhandle_t* p, const block_t* in) {
  task_decode_t& slot = p->task_decode[DECODE_STREAM_VIDEO];
  if ((int)in->i_stream == slot.i_stream) return;
  int codec = AV_CODEC_ID_NONE;
  {
    codec_lock_t lock(p);
    AVFormatContext* fmt = p->avformat;
    if (!fmt || in->i_stream >= fmt->nb_streams) return;
    const AVCodecParameters* par = fmt->streams[in->i_stream]->codecpar;
    if (par->codec_type != AVMEDIA_TYPE_VIDEO) return;
    codec = par->codec_id;
  }
  slot.i_stream = (int)in->i_stream;
  if (slot.p_context && slot.p_context->codec_id != codec) Term_vcodec(p);
}

}  // namespace

void* video_task_decode(void* param) {
  playhandle_t* p = static_cast<playhandle_t*>(param);
  task_decode_t& slot = p->task_decode[DECODE_STREAM_VIDEO];
  p->display_count = 0;

  packet_ptr pkt(av_packet_alloc());
  deinterlacer_t deint;
  join_gate_t gate;
  block_t* in = nullptr;
  int decodeerr = 0;
  // Once no decoder can be had, packets are still taken and dropped so the
  // input's queue cannot grow while it keeps sending.
  bool draining = !pkt;
  while (slot.active_task_decode.load()) {
    block_Release(in);
    in = block_FifoGetTimeout(slot.p_qdecode, kTaskPollMs);
    if (!in || draining) continue;
    latency_trace(kTraceDecodeIn, (int64_t)in->i_pts);

    follow_stream(p, in);
    if (!slot.p_context) {
      int codec_id = 0;
      int r = init_vcodec(p, &codec_id);
      if (r == kVcodecNoStream) continue;
      if (r != 0) {
        draining = true;
        continue;
      }
      gate = join_gate_t();
    }
    if (!p->m_display_q) p->m_display_q = block_FifoNew();

    const access_unit_t kind = classify_block(slot.p_context, in);
    decoded_t out;
    if (kind == access_unit_t::garbage) {
      // Bytes without a single NAL unit cannot be any picture's.
      out.error = true;
    } else if (!gate.admit(kind)) {
      continue;
    } else {
      out = decode_block(slot.p_context, pkt.get(), in);
    }
    // Only a real error counts: a packet that lets no picture out yet is
    // the normal state of a decoder that waits for a key picture or fills
    // its reorder buffer, and a fresh decoder would only wait longer.
    if (out.error) {
      if (++decodeerr >= kDecodeErrorsBeforeReopen) {
        Term_vcodec(p);
        decodeerr = 0;
      }
      continue;
    }
    decodeerr = 0;
    const uint64_t pts = in->i_pts;
    block_Release(in);
    in = nullptr;
    for (frame_ptr& frame : out.frames) {
      if (!show_picture(p, &deint, std::move(frame), pts)) {
        draining = true;
        break;
      }
    }
  }

  block_Release(in);
  p->active_task_display = 0;
  p->display_count++;
  display_task_stop(p);
  // The decoder's frame pool goes last, once the display has let go of every
  // frame from it: the pool's own count of them is an atomic that a
  // ThreadSanitizer build cannot see, so a frame the display freed while the
  // pool was closing looked like a race on the pool's lock.
  if (slot.p_context) Term_vcodec(p);
  return nullptr;
}

