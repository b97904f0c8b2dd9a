// The board-stream decoder: receiver thread (socket -> byte ring), decode
// thread (ring -> packets -> pictures -> composed frames) and the pacing
// controller (composed frames -> display queue).
#include "board_decoder.h"
#include "stills.h"

#include <string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include "av_owners.h"
#include "board_compose.h"
#include "board_pacing.h"
#include "board_png.h"
#include "debugmsg.h"
#include "frame_protocol.h"
#include "input_api.h"
#include "instance.h"
#include "ringbuf.h"
#include "socket.h"
#include "stats.h"

namespace {

constexpr int kRingSize = 8 * 1024 * 1024;
constexpr int kRxBufferSize = 64 * 1024;
constexpr int kRxMaxDatagram = 65280;
// The receiver re-checks its run flag this often while no datagram comes.
constexpr int kRxWaitMs = kTaskPollMs;
constexpr int kStartIntervalMs = 100;
constexpr unsigned kIdleTickMs = 250;
// Frames waiting between the decoder and the pacing controller: enough for
// the controller's target at the highest rate it follows.
constexpr int kReceiverFifoLimit = 2 * 240 + 8;
constexpr int kDisplayQueueLimit = 3;
constexpr int kRgb24 = AV_PIX_FMT_RGB24;

std::atomic<int> g_port{0};
std::mutex g_fps_mutex;
int g_fps = 30;

constexpr int kHeld = 1;

// One H.265 stream of the board: objects, backgrounds or stills.
struct decode_params_t {
  const char* name = "";
  int istate = 0;  // 0: waiting for a key picture
  codec_context_ptr ctx;
  packet_ptr pkt;
  frame_ptr frame;
  frame_ptr last;  // the newest picture given out
  sws_ptr sws;
  rgb_image_t out;  // the last picture, RGB24 at the frame size

  bool init(const char* kind) {
    name = kind;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    if (!codec) {
      fprintf(stderr, "Codec not found\n");
      return false;
    }
    ctx.reset(avcodec_alloc_context3(codec));
    if (!ctx) {
      fprintf(stderr, "Could not allocate video codec context\n");
      return false;
    }
    // One thread: a picture comes out for the access unit that went in.
    ctx->thread_count = 1;
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) {
      fprintf(stderr, "Could not open codec\n");
      return false;
    }
    pkt.reset(av_packet_alloc());
    frame.reset(av_frame_alloc());
    last.reset(av_frame_alloc());
    if (!pkt || !frame || !last) {
      fprintf(stderr, "Could not allocate the packet\n");
      return false;
    }
    return true;
  }

  // Decodes one access unit into `out` at width x height: 0 with a picture,
  // kHeld when the decoder took it but gives no picture out yet, -1 when it
  // could not be decoded.
  // `drain`: the access unit stands alone (a still), so the decoder is
  // emptied after it whatever its reorder settings.
  int decode(const enc_frame_view_t& v, int width, int height, bool drain = false) {
    if (!ctx) return -1;
    if (istate == 0) {
      if (!v.is_iframe) return -1;
      istate = 1;
    }
    if (!v.is_iframe) intra_only = false;
    // A picture that needs the key picture given out by a drain: the
    // decoder lost it with the drain, so it gets it back first. What that
    // gives out is the picture already shown.
    if (!v.is_iframe && !primer.empty()) {
      if (submit(primer.data(), (int)primer.size()) == 0) {
        while (avcodec_receive_frame(ctx.get(), frame.get()) == 0) av_frame_unref(frame.get());
      }
    }
    primer.clear();
    if (submit(v.frame_bits, v.data_size) < 0) {
      DBG_MSG("%s ERROR  state = 0\n\r", name);
      istate = 0;
      return -1;
    }
    // The newest picture the decoder gives out; an encoder that marks its
    // pictures for reordering makes the decoder hold one back.
    bool got = take_pictures();
    // Pictures of a stream made of key pictures only (backgrounds, the
    // first picture of any stream) can be given out at once: waiting for
    // the next packet would show each one a whole packet late.
    const bool drain_now = drain || (!got && v.is_iframe && intra_only);
    if (drain_now) {
      avcodec_send_packet(ctx.get(), nullptr);
      got = take_pictures() || got;
      avcodec_flush_buffers(ctx.get());
      if (drain) {
        // Each still is a stream of its own: the next one starts afresh.
        istate = 0;
      } else {
        primer.assign(v.frame_bits, v.frame_bits + v.data_size);
      }
    }
    // Taken, but held back by the stream's reordering: the picture before
    // it stays the newest one.
    if (!got) return drain ? -1 : kHeld;
    return convert(width, height);
  }

  bool intra_only = true;  // every picture so far was a key picture
  std::vector<uint8_t> primer;  // the key picture a drain gave out

 private:
  int submit(const uint8_t* data, int size) {
    pkt->data = const_cast<uint8_t*>(data);
    pkt->size = size;
    int r = avcodec_send_packet(ctx.get(), pkt.get());
    pkt->data = nullptr;
    pkt->size = 0;
    return r;
  }
  // Receives every picture ready, keeping the last in `last`.
  bool take_pictures() {
    bool got = false;
    while (avcodec_receive_frame(ctx.get(), frame.get()) == 0) {
      if (frame->width > 0 && frame->height > 0) {
        av_frame_unref(last.get());
        av_frame_move_ref(last.get(), frame.get());
        got = true;
      } else {
        av_frame_unref(frame.get());
      }
    }
    return got;
  }
  int convert(int width, int height) {
    AVFrame* f = last.get();
    SwsContext* s = sws_getCachedContext(sws.release(), f->width, f->height, static_cast<AVPixelFormat>(f->format),
                                         width, height, AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr);
    sws.reset(s);
    if (!s) return -1;
    if (out.w != width || out.h != height) out.make(width, height);
    uint8_t* dst[1] = {out.px.data()};
    int line[1] = {width * 3};
    int lines = sws_scale(s, f->data, f->linesize, 0, f->height, dst, line);
    return lines > 0 ? 0 : -1;
  }
};

block_t* rgb_frame_block(const uint8_t* px, int width, int height) {
  frame_ptr f(av_frame_alloc());
  if (!f) return nullptr;
  const size_t size = (size_t)width * height * 3;
  f->data[0] = static_cast<uint8_t*>(av_malloc(size));
  if (!f->data[0]) {
    DBG_MSG("%s", "Could not allocate memory for pFrame->data[0]");
    return nullptr;
  }
  memcpy(f->data[0], px, size);
  f->linesize[0] = width * 3;
  f->width = width;
  f->height = height;
  f->format = kRgb24;
  block_t* b = display_block_new(f.get(), OS_GetMHClock());
  if (!b) {
    av_freep(&f->data[0]);
    return nullptr;
  }
  f.release();
  b->i_data_type = kDisplayPlaneOwned;
  return b;
}

struct ai_decode_imp_t {
  uint32_t multicast_addr = 0;
  int rx_port = 0;
  tx_analyzer_t* video_analyzer = nullptr;
  tx_analyzer_t* vframe_analyzer = nullptr;
  block_fifo_t* m_display_q = nullptr;
  std::string background_path;
  int pid_controler_enable = 0;
  void (*on_size)(void*, int, int) = nullptr;
  void* on_size_param = nullptr;
  int (*record_wanted)(void*) = nullptr;
  board_record_t* (*record_open)(void*) = nullptr;
  void* record_param = nullptr;

  std::atomic<int> active_task{0};
  OS_Task_t read_socket_task = nullptr;
  OS_Task_t pacing_task = nullptr;
  OS_Task_t decode_thread = nullptr;
  block_fifo_t* m_receiver_fifo = nullptr;
  pacing_task_t pacing;

  // The ring between receiver and decoder; the condition wakes either side.
  std::mutex m_buffer_mtx;
  std::condition_variable ring_cv;
  ringb_h ringbuf_h = nullptr;

  std::atomic<int> packets{0}, dropped{0}, frames{0}, repeats{0}, clean_bg{0}, rejected{0};
};

// --- receiver

void* ai_decode_receiver(void* param) {
  ai_decode_imp_t* s = static_cast<ai_decode_imp_t*>(param);
  name_board_thread("board_rx");
  int sock = -1;
  const unsigned first_octet = s->multicast_addr >> 24;
  if (s->multicast_addr && first_octet >= 224 && first_octet <= 239) {
    sock = Socket_MUDPServer(s->multicast_addr, (unsigned short)s->rx_port);
  } else {
    sock = Socket_UDPServer((unsigned short)s->rx_port);
    if (sock == 0) sock = -1;
  }
  if (sock < 0) {
    DBG_MSG("no socket for port %d", s->rx_port);
    return nullptr;
  }
  std::vector<uint8_t> buf(kRxBufferSize);
  while (s->active_task.load()) {
    if (Socket_IsRxPacketMS(sock, kRxWaitMs) <= 0) continue;
    int n = Socket_Recv(sock, buf.data(), kRxMaxDatagram);
    if (n <= 0) continue;
    if (s->video_analyzer && s->video_analyzer->send) s->video_analyzer->send(s->video_analyzer, n);
    std::unique_lock<std::mutex> lk(s->m_buffer_mtx);
    // The datagram waits for room rather than being dropped; the decoder
    // takes bytes as soon as there are any, so room always comes.
    while (s->active_task.load() && ringb_freespace(s->ringbuf_h) < n) {
      DBG_MSG("free(%d) put(%d)\n\r", ringb_freespace(s->ringbuf_h), n);
      s->ring_cv.wait_for(lk, std::chrono::milliseconds(kTaskPollMs));
    }
    if (!s->active_task.load()) break;
    ringb_put(s->ringbuf_h, buf.data(), n);
    lk.unlock();
    s->ring_cv.notify_all();
  }
  Socket_Close(sock);
  return nullptr;
}

// --- decode thread

class board_decoder_t {
 public:
  explicit board_decoder_t(ai_decode_imp_t* s) : s_(s), parser_(kAiMaxPacket) {}

  void run();

 private:
  void process_packet();
  void repeat_tick(unsigned now);
  // Hands the packet as received to the recording while one is wanted;
  // null: only checks whether it still is.
  void record(const uint8_t* packet, size_t size);
  void send(block_t* b) {
    if (!b) return;
    if (s_->on_size) s_->on_size(s_->on_size_param, (int)b->width, (int)b->height);
    if (block_FifoCount(s_->m_receiver_fifo) >= kReceiverFifoLimit) {
      // The controller is behind by far more than it aims to hold: the
      // oldest frame goes.
      display_block_free(block_FifoGetTimeout(s_->m_receiver_fifo, 0));
    }
    block_FifoPut(s_->m_receiver_fifo, b);
  }
  void keep_copy(block_t** slot, const rgb_image_t& img) {
    display_block_free(*slot);
    *slot = rgb_frame_block(img.px.data(), img.w, img.h);
  }
  void copy_out(block_t* src) {
    if (!src) return;
    const AVFrame* f = reinterpret_cast<const AVFrame*>(src->p_buffer);
    send(rgb_frame_block(f->data[0], f->width, f->height));
  }
  int interval_ms() {
    std::lock_guard<std::mutex> lk(g_fps_mutex);
    return frame_interval_ms_;
  }
  void update_rate();

  ai_decode_imp_t* s_;
  ai_frame_parser_t parser_;
  ai_packet_view_t view_;
  decode_params_t vobj_h, vbg_h, vstills_h;
  // The composed frame; it stays until the next packet, so it is also the
  // last frame a repeat shows.
  rgb_image_t canvas_;
  rgb_image_t obj_canvas_, black_;
  rgb_image_t prev_bg_mat;
  // The object picture is the object decoder's last one, or black after
  // delete_last_fg.
  bool obj_black_ = true;
  bool has_last_tx_ = false;
  std::vector<object_box_t> box_ar_prev, box_ar_prev_prev;
  block_t* last_bg_block = nullptr;
  bool was_bg_flag = false, was_upload_png = false;
  int frame_interval_ms_ = kStartIntervalMs;
  unsigned next_time_ms = 0, last_time_get_packet = 0;
  bool got_packet_ = false;
  unsigned last_avr_ftime = 0;
  board_record_t* rec_ = nullptr;
  // What the canvas holds under its boxes: composing a frame on the same
  // base only puts back what the last boxes covered, not a whole picture.
  enum base_t { kBaseNone, kBaseBlack, kBaseBackground };
  base_t canvas_base_ = kBaseNone;
  unsigned bg_gen_ = 0, canvas_gen_ = 0;  // prev_bg_mat changes, and the one under the canvas
  std::vector<object_box_t> pasted_;      // the boxes pasted on the canvas since its base
  void set_base(base_t base) {
    canvas_base_ = base;
    canvas_gen_ = bg_gen_;
    pasted_.clear();
  }
  // Makes the canvas the base picture (null: black) at width x height.
  void lay_base(base_t base, const rgb_image_t* img, int width, int height) {
    if (canvas_base_ == base && canvas_.w == width && canvas_.h == height &&
        (base != kBaseBackground || canvas_gen_ == bg_gen_)) {
      restore_boxes(canvas_.px.data(), img ? img->px.data() : nullptr, width, height, pasted_);
    } else if (img) {
      canvas_ = *img;
    } else {
      canvas_.make(width, height);
    }
    set_base(base);
  }
};

void board_decoder_t::record(const uint8_t* packet, size_t size) {
  if (!s_->record_wanted) return;
  if (!s_->record_wanted(s_->record_param)) {
    board_record_close(rec_);
    rec_ = nullptr;
    return;
  }
  if (!packet) return;
  if (!rec_ && s_->record_open) rec_ = s_->record_open(s_->record_param);
  if (rec_) board_record_put(rec_, packet, size);
}

void board_decoder_t::update_rate() {
  std::lock_guard<std::mutex> lk(g_fps_mutex);
  tx_analyzer_t* a = s_->vframe_analyzer;
  if (a && a->i_get_info) {
    int count = 0;
    unsigned avr = 0, sd = 0;
    a->i_get_info(a, &count, &avr, &sd);
    if (avr != last_avr_ftime && avr != 0) {
      int fps = (int)(1000000u / avr);
      // Outside the rates the board sends, the previous rate stays.
      if (fps >= 1 && fps <= 240) g_fps = fps;
    }
    last_avr_ftime = avr;
  }
  frame_interval_ms_ = 1000 / std::max(1, g_fps);
}

void board_decoder_t::repeat_tick(unsigned now) {
  const int interval = interval_ms();
  // A recording the host stopped while no packets come is closed anyway.
  if (rec_) record(nullptr, 0);
  // The start background until the board's first packet, at the frame
  // rate: a window mapped late or resized would otherwise stay empty.
  const bool png_wait = !got_packet_ && was_upload_png && last_bg_block;
  if (png_wait) {
    copy_out(last_bg_block);
    s_->repeats++;
  } else if (was_bg_flag && !s_->pid_controler_enable &&
             (!got_packet_ || now - last_time_get_packet > (unsigned)interval)) {
    // Only when packets have stopped: a repeat between live packets would
    // show one frame twice and the next one late.
    if (got_packet_ && now - last_time_get_packet > 2u * (unsigned)interval) {
      if (last_bg_block) {
        copy_out(last_bg_block);
        s_->clean_bg++;
      }
    } else if (has_last_tx_) {
      send(rgb_frame_block(canvas_.px.data(), canvas_.w, canvas_.h));
      s_->repeats++;
    }
  }
  update_rate();
  next_time_ms += (unsigned)interval_ms();
  // After a long stall the ticks restart from now instead of catching up.
  if ((int)(now - next_time_ms) > 10 * interval) next_time_ms = now + (unsigned)interval;
  // With nothing to repeat only the rate estimate is due: a few times a
  // second is plenty, and an idle instance stays asleep.
  if (!png_wait && (!was_bg_flag || s_->pid_controler_enable)) next_time_ms = now + kIdleTickMs;
}

void board_decoder_t::process_packet() {
  const ai_protocol_header_t& h = parser_.header();
  const int W = h.frame_width, H = h.frame_height;
  int r = ai_parse_sections(h, parser_.data(), parser_.data_size(), &view_);
  if (r != ai_sections_ok) {
    if (r == ai_sections_bad_crc) {
      const enc_frame_view_t& v = (h.tx_bits & kAiTxObject) && view_.has_object == false ? view_.object : view_.picture;
      DBG_MSG("ERROR  w(%d),h(%d) (%d,%d)  p_enc_data->data_size = (%d) is_I(%d) crc8(0x%x) != crc8(0x%x)", W, H,
              v.pic_width, v.pic_height, v.data_size, v.is_iframe, v.crc8,
              v.data_size >= 0 ? crc8(v.frame_bits, (size_t)v.data_size) : 0);
    } else {
      DBG_MSG("packet sections do not fit its length (%d)", r);
    }
    s_->dropped++;
    return;
  }
  s_->packets++;
  last_time_get_packet = OS_GetKHClock();
  got_packet_ = true;
  next_time_ms = last_time_get_packet + (unsigned)interval_ms() * 3 / 2;
  if (s_->vframe_analyzer && s_->vframe_analyzer->event) s_->vframe_analyzer->event(s_->vframe_analyzer);

  const std::vector<object_box_t>* paste = &box_ar_prev;
  int ret = 0;
  if (view_.has_object) {
    ret = vobj_h.decode(view_.object, W, H);
    if (ret < 0) {
      DBG_MSG("object picture not decoded (key %d, %d bytes)", view_.object.is_iframe, view_.object.data_size);
      s_->dropped++;
      return;
    }
    // A picture held for reordering leaves the previous object picture.
    if (ret == 0) obj_black_ = false;
    ret = 0;
  } else if (h.delete_last_fg) {
    box_ar_prev.clear();
    box_ar_prev_prev.clear();
    obj_black_ = true;
  } else {
    paste = &box_ar_prev_prev;
  }
  // The object picture at this frame's size: used in place when it has it.
  const rgb_image_t* obj = &vobj_h.out;
  if (obj_black_ || obj->w != W || obj->h != H) {
    if (black_.w != W || black_.h != H) black_.make(W, H);
    if (obj_black_ || obj->empty()) {
      obj = &black_;
    } else {
      fit_image(vobj_h.out, &obj_canvas_, W, H);
      obj = &obj_canvas_;
    }
  }

  bool new_bg = false;
  if (view_.has_picture) {
    if (view_.picture_is_still) {
      // Still pictures are decoded on their own stream and written as
      // files; one that failed to decode is reported, not written (the
      // buffer would hold the previous still).
      const bool still_ok = vstills_h.decode(view_.picture, W, H, true) == 0;
      saveStillsToFile(still_ok ? vstills_h.out.px.data() : nullptr, W, H);
    } else {
      const int r = vbg_h.decode(view_.picture, W, H);
      if (r == 0) {
        prev_bg_mat = vbg_h.out;
        bg_gen_++;
        was_bg_flag = true;
        was_upload_png = false;
        new_bg = true;
      }
      // A background held for reordering: this frame keeps the previous one.
      ret = r == kHeld ? 0 : r;
    }
  }
  if (ret != 0) {
    s_->dropped++;
    return;
  }
  if (new_bg) {
    canvas_ = vbg_h.out;
    set_base(kBaseBackground);
  } else if (was_bg_flag && h.use_prev_bg && prev_bg_mat.w == W && prev_bg_mat.h == H) {
    lay_base(kBaseBackground, &prev_bg_mat, W, H);
  } else if (was_bg_flag && h.use_prev_bg) {
    fit_image(prev_bg_mat, &canvas_, W, H);
    set_base(kBaseNone);
  } else {
    lay_base(kBaseBlack, nullptr, W, H);
  }

  // A packet with a background picture shows clean, also when that picture
  // is taken as a still; boxes are pasted on the frames between.
  if (!new_bg && !(h.tx_bits & kAiTxBackground)) {
    compose_boxes(canvas_.px.data(), obj->px.data(), W, H, *paste);
    pasted_ = *paste;
  }

  block_t* out = rgb_frame_block(canvas_.px.data(), W, H);
  if (!out) return;
  if (new_bg) keep_copy(&last_bg_block, canvas_);
  has_last_tx_ = true;
  send(out);
  s_->frames++;

  if ((h.tx_bits & kAiTxBoxes) && !view_.boxes.empty()) {
    box_ar_prev_prev.swap(box_ar_prev);
    box_ar_prev = view_.boxes;
  }
}

void board_decoder_t::run() {
  if (!vobj_h.init("objv") || !vbg_h.init("bgv") || !vstills_h.init("stills")) DBG_MSG("%s", "decoder open failed");
  {
    std::lock_guard<std::mutex> lk(g_fps_mutex);
    frame_interval_ms_ = kStartIntervalMs;
  }
  next_time_ms = OS_GetKHClock();

  rgb_image_t png;
  if (!s_->background_path.empty() && load_png_rgb(s_->background_path.c_str(), &png) == 0) {
    if (png.w <= kAiMaxWidth && png.h <= kAiMaxHeight) {
      was_bg_flag = was_upload_png = true;
      prev_bg_mat = png;
      bg_gen_++;
      send(rgb_frame_block(png.px.data(), png.w, png.h));
      keep_copy(&last_bg_block, png);
    } else {
      DBG_MSG("background %dx%d is larger than a frame", png.w, png.h);
    }
  }

  while (s_->active_task.load()) {
    size_t taken = 0;
    {
      std::unique_lock<std::mutex> lk(s_->m_buffer_mtx);
      auto due = std::chrono::steady_clock::now() +
                 std::chrono::milliseconds(std::max(0, (int)(next_time_ms - OS_GetKHClock())));
      // Asleep until bytes come, the next repeat is due, or a stop.
      s_->ring_cv.wait_until(lk, due, [&] {
        return !s_->active_task.load() || ringb_dsize(s_->ringbuf_h) > 0 ||
               (int)(OS_GetKHClock() - next_time_ms) >= 0;
      });
      if (!s_->active_task.load()) break;
      const size_t have = (size_t)ringb_dsize(s_->ringbuf_h);
      taken = std::min(have, parser_.want());
      if (taken) ringb_get(s_->ringbuf_h, parser_.write_ptr(), (int)taken);
    }
    if (taken) {
      s_->ring_cv.notify_all();
      switch (parser_.commit(taken)) {
        case ai_parse_packet:
          record(parser_.packet(), parser_.packet_size());
          process_packet();
          break;
        case ai_parse_bad_data_crc:
        case ai_parse_bad_size:
          DBG_MSG("%s", "state 4 failed");
          s_->rejected++;
          break;
        case ai_parse_bad_header:
        case ai_parse_bad_length:
          s_->rejected++;
          break;
        case ai_parse_none:
          break;
      }
      continue;
    }
    unsigned now = OS_GetKHClock();
    if ((int)(now - next_time_ms) >= 0) repeat_tick(now);
  }
  board_record_close(rec_);
  rec_ = nullptr;
  display_block_free(last_bg_block);
}

void* ai_decode_thread(void* param) {
  ai_decode_imp_t* s = static_cast<ai_decode_imp_t*>(param);
  name_board_thread("board_decode");
  s->m_receiver_fifo = block_FifoNew();
  if (!s->ringbuf_h) s->ringbuf_h = ringb_alloc(kRingSize);
  s->pacing.active = &s->active_task;
  s->pacing.enabled = s->pid_controler_enable;
  s->pacing.in = s->m_receiver_fifo;
  s->pacing.out = s->m_display_q;
  s->pacing.out_limit = kDisplayQueueLimit;
  s->pacing.vframe_analyzer = s->vframe_analyzer;
  if (s->ringbuf_h && s->m_receiver_fifo) {
    s->read_socket_task = OS_TaskCreate(kTaskStack, "ai_rx", ai_decode_receiver, kPriorityAbove, s);
    if (s->m_display_q)
      s->pacing_task = OS_TaskCreate(kTaskStack, "ai_pace", board_pacing_task, kPriorityAbove, &s->pacing);
    std::unique_ptr<board_decoder_t> d(new (std::nothrow) board_decoder_t(s));
    if (d) d->run();
  }
  // Stopping: the receiver and the controller end on the flag.
  s->active_task = 0;
  s->ring_cv.notify_all();
  if (s->read_socket_task) OS_TaskDelete(s->read_socket_task);
  if (s->pacing_task) OS_TaskDelete(s->pacing_task);
  s->read_socket_task = s->pacing_task = nullptr;
  if (s->m_receiver_fifo) {
    while (block_t* b = block_FifoGetTimeout(s->m_receiver_fifo, 0)) display_block_free(b);
    block_FifoRelease(s->m_receiver_fifo);
    s->m_receiver_fifo = nullptr;
  }
  return nullptr;
}

int ai_start(ai_decode_t* h) {
  if (!h) return -1;
  ai_decode_imp_t* s = static_cast<ai_decode_imp_t*>(h->p_sys);
  if (s->decode_thread) return 0;
  s->active_task = 1;
  s->decode_thread = OS_TaskCreate(kTaskStack, "ai_decode", ai_decode_thread, kPriorityAbove, s);
  if (!s->decode_thread) {
    s->active_task = 0;
    return -1;
  }
  return 0;
}

void ai_stop(ai_decode_t*& h) {
  if (!h) return;
  ai_decode_imp_t* s = static_cast<ai_decode_imp_t*>(h->p_sys);
  {
    std::lock_guard<std::mutex> lk(s->m_buffer_mtx);
    s->active_task = 0;
  }
  s->ring_cv.notify_all();
  if (s->decode_thread) OS_TaskDelete(s->decode_thread);
  if (s->ringbuf_h) ringb_free(s->ringbuf_h);
  delete s;
  delete h;
  h = nullptr;
}

}  // namespace

ai_decode_t* ai_decode_open(ai_decode_params_t* params) {
  DBG_MSG("%s", "");
  ai_decode_t* h = new ai_decode_t();
  ai_decode_imp_t* s = new ai_decode_imp_t();
  s->multicast_addr = params->multicast_addr;
  s->rx_port = params->rx_port;
  s->video_analyzer = params->video_analyzer;
  s->vframe_analyzer = params->vframe_analyzer;
  s->m_display_q = params->m_display_q;
  s->pid_controler_enable = params->pid_controler_enable;
  s->on_size = params->on_size;
  s->on_size_param = params->on_size_param;
  s->record_wanted = params->record_wanted;
  s->record_open = params->record_open;
  s->record_param = params->record_param;
  if (params->background_path) s->background_path = params->background_path;
  h->start = ai_start;
  h->stop = ai_stop;
  h->p_sys = s;
  g_port = params->rx_port;
  return h;
}

void ai_decode_get_stats(ai_decode_t* h, ai_decode_stats_t* st) {
  if (!h || !st) return;
  ai_decode_imp_t* s = static_cast<ai_decode_imp_t*>(h->p_sys);
  st->packets = s->packets;
  st->dropped = s->dropped;
  st->frames = s->frames;
  st->repeats = s->repeats;
  st->clean_bg = s->clean_bg;
  st->rejected = s->rejected;
}

int ai_decode_last_port(void) { return g_port.load(); }

// --- the instance's encoder-board input

namespace {
constexpr int kInputPollMs = 30;

void report_size(void* param, int w, int h) {
  playhandle_t* p = static_cast<playhandle_t*>(param);
  // Stored with every frame: a host's statistics reset clears them.
  stat_set(&p->cur_info.inp_width, w);
  stat_set(&p->cur_info.inp_height, h);
  if (w == p->pict_width.load() && h == p->pict_height.load()) return;
  p->pict_width = w;
  p->pict_height = h;
  if (video_event_callback_t cb = p->vid_event_callback.load()) cb(p->vid_evant_callback_param.load(), w, h);
}
}  // namespace

namespace {
int record_wanted(void* param) {
  return (static_cast<playhandle_t*>(param)->active_action.load() & (1 << RECORD_BIT)) != 0;
}

board_record_t* open_recording(void* param) {
  playhandle_t* p = static_cast<playhandle_t*>(param);
  board_record_t* r = board_record_open(p->record_path, p->record_filename);
  if (r) DBG_MSG("recording to %s", board_record_path(r));
  return r;
}
}  // namespace

void* board_input_task(void* param) {
  playhandle_t* p = static_cast<playhandle_t*>(param);
  // Every instance gets the display queue and a consumer: without a window
  // the headless display still hands the frames to the overlay callback.
  if (!p->m_display_q) p->m_display_q = block_FifoNew();
  if (!p->h_task_display) display_task_start(p, "stam");
  ai_decode_params_t ap;
  ap.multicast_addr = p->multicast_addr;
  ap.rx_port = p->rx_port;
  ap.background_path = p->background_path;
  ap.pid_controler_enable = p->pid_controler_enable;
  ap.video_analyzer = p->video_analyzer;
  ap.vframe_analyzer = p->vframe_analyzer;
  ap.m_display_q = p->m_display_q;
  ap.on_size = report_size;
  ap.on_size_param = p;
  ap.record_wanted = record_wanted;
  ap.record_open = open_recording;
  ap.record_param = p;
  ai_decode_t* d = ai_decode_open(&ap);
  if (d) d->start(d);
  p->input_priv = d;
  while (p->active_task_video_rx.load()) OS_MSleep(kInputPollMs);
  p->input_priv = nullptr;
  if (d) d->stop(d);
  display_task_stop(p);
  return nullptr;
}

namespace {

void board_settings(playhandle_t* p, const streaming_setup_t* s) {
  replace_text(&p->background_path, s->background_path);
  p->pid_controler_enable = s->pid_controler_enable;
}

}  // namespace

// The board's packets are recorded as received (.ai); its stills settings
// are the process's.
extern const input_desc_t encoder_board_input = {
    .name = "encoder board",
    .protocols = {Protocol_RAW_H265},
    .task = board_input_task,
    .priority = kPriorityAbove,
    .settings = board_settings,
    .records = 1,
    .ports = kInputPortRx,
    .set_stills = set_stills_param,
};
