// Split instance: slice layout, one decode task per slice, frame completion
// and hand-over of the combined picture.
#include "split_movie.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
}

#include "av_owners.h"
#include "block.h"
#include "debugmsg.h"
#include "input_api.h"
#include "instance.h"
#include "recorder.h"
#include "split_combine.h"
#include "split_transcode.h"
#include "syslog.h"
#include "video_decoder.h"

namespace {
constexpr int kWaitMs = 100;
constexpr int kMetaSlots = 256;
constexpr int kNalSps = 7;
}  // namespace

// The hardware device the slices decode on, chosen once per split instance
// and shared by every slice's decoder, with its surface format.
struct split_hw_t {
  std::mutex lock;
  bool tried = false;
  AVBufferRef* device = nullptr;
  AVPixelFormat fmt = AV_PIX_FMT_NONE;
  ~split_hw_t() { av_buffer_unref(&device); }
};

struct splitmovie_imp_s {
  splitmovie_setup_t setup{};
  tx_analyzer_t* video_analyzer = nullptr;
  tx_analyzer_t* vframe_analyzer = nullptr;
  ControlInit_t* ctl_sys = nullptr;

  std::atomic<splitmovie_bmp_callback_t> bmp_callback{nullptr};
  std::atomic<void*> bmp_callback_param{nullptr};
  std::atomic<video_event_callback_t> vid_event_callback{nullptr};
  std::atomic<void*> vid_evant_callback_param{nullptr};
  int reported_w = 0, reported_h = 0;

  // Metadata per frame number, with the unwrapped frame count it belongs to,
  // so a frame never gets the metadata of the frame 256 earlier.
  std::vector<uint8_t> m_md[kMetaSlots];
  int md_len[kMetaSlots] = {};
  int64_t md_seq[kMetaSlots];
  int64_t last_seq = -1;

  split_handle_t* p_splite = nullptr;
  int is_transcode = 0;
  split_hw_t hw;

  // decode_loc guards everything from here to image_err_mask.
  std::mutex decode_loc;
  std::condition_variable decode_sig;
  uint32_t pict_mask = 0;
  uint32_t set_pict_mask = 0;
  uint32_t counted_mask = 0;  // slices of the current frame handed to decoding
  uint32_t image_err_mask = 0;
  int frame_number = -1;
  int64_t frame_seq = -1;

  std::atomic<int> decode_task_active{0};
  block_fifo_t* m_decode_q[kSplitMaxSlices] = {};
  OS_Task_t hDecodeTask[kSplitMaxSlices] = {};
  struct task_arg_t {
    splitmovie_imp_s* imp;
    int slice;
  } task_args[kSplitMaxSlices];

  // Picture handed to the host in RGBA when the pool is 4:2:0.
  sws_ptr cb_sws;
  std::vector<uint8_t> cb_rgba;

  split_encoder_t* encoder = nullptr;
  // The recording of the combined picture, while the owner's record bit is set.
  split_encoder_t* recorder = nullptr;
  bool display_started = false;

  std::atomic<uint64_t> emitted{0};
  std::atomic<int> dec_errors{0};
  std::atomic<int> dec_frames{0};
  std::atomic<int> disp_frames{0};
  std::atomic<int> mux_frame{0};
  std::atomic<int> pict_w{0}, pict_h{0};

  splitmovie_imp_s() {
    for (int64_t& s : md_seq) s = -1;
  }
};

namespace {

int64_t unwrap(splitmovie_imp_s* s, int frame_number) {
  if (s->last_seq < 0) {
    s->last_seq = frame_number;
  } else {
    int8_t d = (int8_t)(uint8_t)(frame_number - (int)(s->last_seq & 0xFF));
    s->last_seq += d;
  }
  return s->last_seq;
}

bool has_sps(const uint8_t* d, int n) {
  for (int i = 0; i + 3 < n; ++i) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && (d[i + 3] & 0x1F) == kNalSps) return true;
  }
  return false;
}

// Accepts only the hardware surface format the device was chosen for.
AVPixelFormat hw_surface_format(AVCodecContext* ctx, const AVPixelFormat* fmts) {
  const auto want = static_cast<AVPixelFormat>(reinterpret_cast<intptr_t>(ctx->opaque));
  for (const AVPixelFormat* f = fmts; *f != AV_PIX_FMT_NONE; ++f)
    if (*f == want) return *f;
  hw_report_no_surface();
  return AV_PIX_FMT_NONE;
}

// The first device that opens is kept for every slice. None leaves the
// slices decoding in software.
void choose_hw_device(split_hw_t& hw, const AVCodec* codec) {
  std::lock_guard<std::mutex> lk(hw.lock);
  if (hw.tried) return;
  hw.tried = true;
  walk_hw_devices(codec, [&](AVHWDeviceType type, AVPixelFormat surface) {
    int r = hw_device_create(&hw.device, type);
    syslog_message(syslog_id_decode_info, "%d select Decoder(%s) type(%s)\n", r, codec->name,
                   av_hwdevice_get_type_name(type));
    if (r >= 0) hw.fmt = surface;
    return r;
  });
}

// Opens the H.264 decoder of one slice. Single-threaded: the slices already
// decode side by side, and a frame-threaded decoder would hold pictures back.
codec_context_ptr decode_init(const vbox_t& box, split_hw_t* hw) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec) return nullptr;
  codec_context_ptr ctx(avcodec_alloc_context3(codec));
  if (!ctx) return nullptr;
  ctx->width = box.virt_w;
  ctx->height = box.virt_h;
  ctx->thread_count = 1;
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (hw) {
    choose_hw_device(*hw, codec);
    if (hw->device) {
      ctx->opaque = reinterpret_cast<void*>(static_cast<intptr_t>(hw->fmt));
      ctx->get_format = hw_surface_format;
      ctx->hw_device_ctx = av_buffer_ref(hw->device);
    }
  }
  int r = avcodec_open2(ctx.get(), codec, nullptr);
  DBG_MSG("%d open codec\n\r", r);
  if (r < 0) return nullptr;
  return ctx;
}

// A picture in hardware memory, copied out (as NV12 or whatever the device
// gives) for pasting; a software picture as it is.
frame_ptr to_system_memory(frame_ptr f) {
  if (!f->hw_frames_ctx) return f;
  frame_ptr sw(av_frame_alloc());
  if (!sw || av_hwframe_transfer_data(sw.get(), f.get(), 0) < 0 || av_frame_copy_props(sw.get(), f.get()) < 0)
    return nullptr;
  return sw;
}

// Decodes one slice into pool picture `pool_index`; 0 when the slice landed
// whole and at its announced size.
int decode_frame(splitmovie_imp_s* s, int i, const uint8_t* data, int size, int pool_index) {
  decoder_slice_t& d = s->p_splite->slice_dec[i];
  if (!d.ctx) {
    if (!has_sps(data, size)) return -1;  // wait for a key frame
    d.ctx = decode_init(d.box, s->setup.hw_acc ? &s->hw : nullptr);
    if (!d.ctx) return -1;
  }
  packet_ptr pkt(av_packet_alloc());
  if (!pkt || av_new_packet(pkt.get(), size) < 0) return -1;
  memcpy(pkt->data, data, (size_t)size);
  int r = avcodec_send_packet(d.ctx.get(), pkt.get());
  if (r < 0) {
    s->dec_errors++;
    DBG_MSG("%d decode send packet ", r);
    avcodec_flush_buffers(d.ctx.get());
    return -1;
  }
  bool got = false;
  for (;;) {
    frame_ptr f(av_frame_alloc());
    if (!f || avcodec_receive_frame(d.ctx.get(), f.get()) < 0) break;
    f = to_system_memory(std::move(f));
    if (!f) {
      s->dec_errors++;
      continue;
    }
    d.last = std::move(f);
    got = true;
  }
  // No new picture: the last one is pasted again, and the slice counts as
  // not decoded for this frame.
  if (!d.last) return -1;
  int c = combine_slice(s->p_splite, i, d.last.get(), pool_index);
  return (got && c == COMBINE_OK) ? 0 : -1;
}

void* decode_task(void* param) {
  auto* a = static_cast<splitmovie_imp_s::task_arg_t*>(param);
  splitmovie_imp_s* s = a->imp;
  const int i = a->slice;
  const uint32_t bit = 1u << i;
  while (s->decode_task_active.load()) {
    block_t* b = block_FifoGetTimeout(s->m_decode_q[i], kWaitMs);
    if (!b) continue;
    int r = decode_frame(s, i, b->p_buffer, b->i_buffer, (int)b->index);
    {
      std::lock_guard<std::mutex> lk(s->decode_loc);
      if (r == 0) s->image_err_mask &= ~bit;
      s->pict_mask &= ~bit;
      if (!s->pict_mask) s->decode_sig.notify_all();
    }
    block_Release(b);
  }
  return nullptr;
}

void report_size(splitmovie_imp_s* s, int w, int h) {
  s->pict_w = w;
  s->pict_h = h;
  if (w == s->reported_w && h == s->reported_h) return;
  s->reported_w = w;
  s->reported_h = h;
  if (video_event_callback_t cb = s->vid_event_callback.load()) cb(s->vid_evant_callback_param.load(), w, h);
}

// The display side of the owner instance: its display task shows what the
// split instance puts into its display queue.
void start_display(splitmovie_imp_s* s) {
  playhandle_t* p = s->setup.owner;
  if (!p || !s->setup.hWnd) return;
  if (!p->m_display_q) p->m_display_q = block_FifoNew();
  if (!p->m_display_q) return;
  p->active_task_display = 1;
  p->h_task_display = OS_TaskCreate(kTaskStack, "disptask", task_display, kPriorityAbove, p);
  if (!p->h_task_display) {
    p->active_task_display = 0;
    return;
  }
  s->display_started = true;
}

void stop_display(splitmovie_imp_s* s) {
  if (!s->display_started) return;
  display_task_stop(s->setup.owner);
  s->display_started = false;
}

// A frame of the pool picture as an FFmpeg picture of its own (the pool
// picture is overwritten 8 frames later, the consumer may be slower).
frame_ptr copy_picture(split_handle_t* sp, int frame_g) {
  frame_ptr f(av_frame_alloc());
  if (!f) return nullptr;
  f->format = sp->pool_fmt();
  f->width = sp->pict_w;
  f->height = sp->pict_h;
  if (av_frame_get_buffer(f.get(), 0) < 0) return nullptr;
  uint8_t* src[4];
  int lines[4];
  split_picture_planes(sp, sp->picture(frame_g), src, lines);
  av_image_copy(f->data, f->linesize, const_cast<const uint8_t**>(src), lines, static_cast<AVPixelFormat>(f->format),
                f->width, f->height);
  return f;
}

// "<record folder>/<name>.ts": the host's name, else the time-based one
// (numbered when a recording of the same second exists).
std::string record_path(const playhandle_t* p) {
  const std::string dir = p->record_path[0] ? p->record_path : ".";
  const std::string base = dir + "/" + record_base_name(p->record_filename);
  std::string path = base + ".ts";
  if (p->record_filename && p->record_filename[0]) return path;
  for (int n = 1; n < 100 && access(path.c_str(), F_OK) == 0; ++n) path = base + "_" + std::to_string(n) + ".ts";
  return path;
}

// The recording follows the owner's record bit, checked at every frame.
void follow_record_bit(splitmovie_imp_s* s) {
  const playhandle_t* p = s->setup.owner;
  const bool want = p && (p->active_action.load() & (1 << RECORD_BIT)) != 0;
  if (want && !s->recorder) {
    const std::string path = record_path(p);
    s->recorder = split_encoder_start_file(path);
    DBG_MSG("recording the combined picture into %s\n", path.c_str());
  } else if (!want && s->recorder) {
    split_encoder_stop(s->recorder);
    s->recorder = nullptr;
  }
}

// Hands frame g on. Called under decode_loc with every slice of it decoded.
void emit(splitmovie_imp_s* s, int frame_g, int64_t seq) {
  split_handle_t* sp = s->p_splite;
  if (!sp->picture(frame_g)) return;  // no slice of it landed
  follow_record_bit(s);
  const auto copy = [sp, frame_g] { return copy_picture(sp, frame_g); };
  if (s->recorder) split_encoder_offer(s->recorder, (int64_t)OS_GetMHClock(), copy);
  if (splitmovie_bmp_callback_t cb = s->bmp_callback.load()) {
    uint8_t* pixels = sp->picture(frame_g);
    if (!sp->is_convert_fmt) {
      // The pool is 4:2:0 for the encoder; the host is promised RGBA.
      uint8_t* src[4];
      int lines[4];
      split_picture_planes(sp, pixels, src, lines);
      SwsContext* c = sws_getCachedContext(s->cb_sws.release(), sp->pict_w, sp->pict_h, AV_PIX_FMT_YUV420P,
                                           sp->pict_w, sp->pict_h, AV_PIX_FMT_RGBA, SWS_BICUBIC, nullptr, nullptr,
                                           nullptr);
      s->cb_sws.reset(c);
      if (!c) return;
      // Slack at the end: the scaler writes whole vector blocks.
      s->cb_rgba.resize((size_t)sp->pict_w * sp->pict_h * 4 + 256);
      uint8_t* dst[4] = {s->cb_rgba.data()};
      int dst_lines[4] = {sp->pict_w * 4};
      sws_scale(c, src, lines, 0, sp->pict_h, dst, dst_lines);
      pixels = s->cb_rgba.data();
    }
    const int m = frame_g & 0xFF;
    void* md = (s->md_seq[m] == seq && s->md_len[m] > 0) ? s->m_md[m].data() : nullptr;
    cb(s->bmp_callback_param.load(), 0, kSplitRgba, sp->pict_w, sp->pict_h, sp->pict_w * 4, pixels, md,
       s->image_err_mask);
  } else {
    if (s->encoder) split_encoder_offer(s->encoder, (int64_t)OS_GetMHClock(), copy);
    playhandle_t* p = s->setup.owner;
    if (s->display_started && block_FifoCount(p->m_display_q) == 0) {
      frame_ptr f = copy_picture(sp, frame_g);
      block_t* b = f ? display_block_new(f.get(), 0) : nullptr;
      if (b) {
        f.release();
        block_FifoPut(p->m_display_q, b);
        s->disp_frames++;
      }
    }
  }
  s->image_err_mask = s->set_pict_mask;
  s->emitted++;
}

void wait_decoded(splitmovie_imp_s* s, std::unique_lock<std::mutex>& lk) {
  s->decode_sig.wait(lk, [s] { return s->pict_mask == 0 || !s->decode_task_active.load(); });
}

void sink_meta(void* ctx, const uint8_t* data, int size, int frame_number) {
  set_meta_data(static_cast<splitmovie_handle_t>(ctx), data, size, frame_number);
}
int sink_picture(void* ctx, const uint8_t* data, int slice, int size, int frame_number) {
  return decode_picture(static_cast<splitmovie_handle_t>(ctx), data, slice, size, frame_number);
}

}  // namespace

split_sink_t splitmovie_sink(splitmovie_handle_t h) { return split_sink_t{h, sink_meta, sink_picture}; }

int splitmovie_open(const splitmovie_setup_t* setup, splitmovie_handle_t* out, tx_analyzer_t* video_analyzer,
                    tx_analyzer_t* vframe_analyzer) {
  if (!setup || !out) return -1;
  splitmovie_imp_s* s = new (std::nothrow) splitmovie_imp_s();
  if (!s) return -1;
  s->setup = *setup;
  s->is_transcode = setup->is_transcode;
  s->video_analyzer = video_analyzer;
  s->vframe_analyzer = vframe_analyzer;
  *out = s;
  return 0;
}

void splitmovie_register_bmp_callback(splitmovie_handle_t h, splitmovie_bmp_callback_t cb, void* param) {
  if (!h) return;
  h->bmp_callback_param = param;
  h->bmp_callback = cb;
}

void splitmovie_set_video_event_callback(splitmovie_handle_t h, video_event_callback_t cb, void* param) {
  if (!h) return;
  h->vid_evant_callback_param = param;
  h->vid_event_callback = cb;
}

int splitmovie_start(splitmovie_handle_t h) {
  if (!h) return -1;
  stream_rx_setup_t rx{};
  rx.s_port = h->setup.rx_port;
  rx.multicast_ip = h->setup.multicast_ip;
  rx.split_handle = h;
  rx.mode = h->setup.mode;
  rx.route_enable = h->setup.route_enable;
  rx.route_ip = h->setup.route_ip;
  rx.route_port = h->setup.route_port;
  rx.stream_callback = h->setup.stream_callback;
  rx.stream_callback_param = h->setup.stream_callback_param;
  h->ctl_sys = big_packet_rx_init(&rx);
  return h->ctl_sys ? 0 : -1;
}

void splitmovie_stop(splitmovie_handle_t h) {
  if (!h) return;
  big_packet_rx_term(h->ctl_sys);
  h->ctl_sys = nullptr;
  term_data(h);  // nothing left when the receiver already tore it down
  // The recording outlives configuration changes: it ends with the input
  // (or with the record bit).
  split_encoder_stop(h->recorder);
  h->recorder = nullptr;
  delete h;
}

int setup_data(const uint8_t* payload, size_t len, splitmovie_handle_t s) {
  if (!s) return -1;
  split_config_t cfg;
  if (split_parse_config(payload, len, &cfg) != SPLIT_CFG_OK) return -1;
  term_data(s);
  split_handle_t* sp = new (std::nothrow) split_handle_t();
  if (!sp) return -1;
  if (combine_init(sp, cfg, s->is_transcode ? 0 : 1) != 0) {
    delete sp;
    return -1;
  }
  s->p_splite = sp;
  {
    std::lock_guard<std::mutex> lk(s->decode_loc);
    s->frame_number = -1;
    s->frame_seq = -1;
    s->pict_mask = 0;
    s->counted_mask = 0;
    s->set_pict_mask = (cfg.n_encoders >= 32) ? ~0u : ((1u << cfg.n_encoders) - 1);
    // Until a slice has decoded, its area is not good: the first frame
    // already reports what is missing.
    s->image_err_mask = s->set_pict_mask;
  }
  report_size(s, cfg.pict_w, cfg.pict_h);
  start_display(s);
  if (s->is_transcode) s->encoder = split_encoder_start(s->setup.dest_ip, s->setup.dest_port, &s->mux_frame);

  s->decode_task_active = 1;
  for (int i = 0; i < cfg.n_encoders; ++i) {
    s->m_decode_q[i] = block_FifoNew();
    s->task_args[i] = {s, i};
    s->hDecodeTask[i] = OS_TaskCreate(kTaskStack, "decodetask", decode_task, kPriorityNormal, &s->task_args[i]);
  }
  return 0;
}

void term_data(splitmovie_handle_t s) {
  if (!s || !s->p_splite) return;
  {
    std::lock_guard<std::mutex> lk(s->decode_loc);
    s->decode_task_active = 0;
    s->decode_sig.notify_all();
  }
  for (int i = 0; i < kSplitMaxSlices; ++i) {
    if (s->m_decode_q[i]) block_FifoWake(s->m_decode_q[i]);
    if (s->hDecodeTask[i]) OS_TaskDelete(s->hDecodeTask[i]);
    s->hDecodeTask[i] = nullptr;
    block_FifoRelease(s->m_decode_q[i]);
    s->m_decode_q[i] = nullptr;
  }
  stop_display(s);
  split_encoder_stop(s->encoder);
  s->encoder = nullptr;
  delete s->p_splite;
  s->p_splite = nullptr;
}

void set_meta_data(splitmovie_handle_t s, const uint8_t* data, int size, int frame_number) {
  if (!s || size < 0 || (size > 0 && !data)) return;
  std::lock_guard<std::mutex> lk(s->decode_loc);
  const int m = frame_number & 0xFF;
  s->md_seq[m] = unwrap(s, frame_number & 0xFF);
  s->m_md[m].assign(data, data + size);
  // A terminating zero the sender did not send: text metadata can be read
  // as a string without running past its end.
  s->m_md[m].push_back(0);
  s->md_len[m] = size;
}

int decode_picture(splitmovie_handle_t s, const uint8_t* data, int slice, int size, int frame_number) {
  if (!s) return -1;
  std::unique_lock<std::mutex> lk(s->decode_loc);
  split_handle_t* sp = s->p_splite;
  if (!sp || !s->decode_task_active.load()) return -1;
  const int f = frame_number & 0xFF;
  const int64_t seq = unwrap(s, f);
  if (s->frame_number == -1) {
    s->frame_number = f;
    s->frame_seq = seq;
  }
  if (f != s->frame_number) {
    // A slice of a later frame: the current one is as complete as it gets.
    wait_decoded(s, lk);
    // A frame no slice reached has nothing of its own in the pool.
    if (s->counted_mask) emit(s, s->frame_number, s->frame_seq);
    s->frame_number = f;
    s->frame_seq = seq;
    s->counted_mask = 0;
  }
  const uint32_t bit = (slice >= 0 && slice < sp->n_encoders) ? 1u << slice : 0u;
  // Slices without a decoder, repeats and empty ones do not count toward
  // completing the frame.
  if (!bit || (s->counted_mask & bit) || size <= 0 || !data) return 0;
  if (!split_pool_ensure(sp, f)) return -1;
  block_t* b = block_Alloc(size);
  if (!b) return -1;
  memcpy(b->p_buffer, data, (size_t)size);
  b->i_buffer = size;
  b->i_stream = (unsigned)slice;
  b->frame_no = (unsigned)f;
  b->index = (unsigned)(f % kSplitPoolSize);
  s->pict_mask |= bit;
  s->counted_mask |= bit;
  block_FifoPut(s->m_decode_q[slice], b);
  if (s->video_analyzer) s->video_analyzer->send(s->video_analyzer, size);

  if (s->counted_mask == s->set_pict_mask) {
    wait_decoded(s, lk);
    emit(s, s->frame_number, s->frame_seq);
    s->counted_mask = 0;
    s->frame_number = (s->frame_number + 1) % 256;
    s->frame_seq += 1;
    if (s->vframe_analyzer) s->vframe_analyzer->event(s->vframe_analyzer);
    s->dec_frames++;
  }
  return 0;
}

void splitmovie_get_info(splitmovie_handle_t h, corvano_info_t* info, int reset) {
  if (!h || !info) return;
  info->inp_width = h->pict_w;
  info->inp_height = h->pict_h;
  get_stream_info& g = info->get_strm_info;
  g.inp_dec_error = h->dec_errors;
  g.inp_dec_frame = h->dec_frames;
  g.inp_disp_frames = h->disp_frames;
  g.transcode_tx_frames = h->mux_frame.load();
  g.protocol = Protocol_Split;
  g.v_codec = AV_CODEC_ID_H264;
  int count = 0;
  unsigned avr = 0, std = 0;
  if (h->video_analyzer) {
    h->video_analyzer->i_get_info(h->video_analyzer, &count, &avr, &std);
    g.imp_bitrate = (int32_t)avr;
  }
  g.inp_fps = 0;
  if (h->vframe_analyzer) {
    h->vframe_analyzer->i_get_info(h->vframe_analyzer, &count, &avr, &std);
    if (avr) g.inp_fps = (int32_t)(1000000.0 / avr + 0.5);
  }
  if (reset) {
    h->dec_errors = 0;
    h->dec_frames = 0;
    h->disp_frames = 0;
  }
}

uint64_t splitmovie_emitted_frames(splitmovie_handle_t h) { return h ? h->emitted.load() : 0; }
