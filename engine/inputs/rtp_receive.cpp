// The receive task of the engine's own RTP path: one UDP socket for the
// video's RTP (and one that drains its RTCP), the sequence window, the
// depacketiser, and the same hand-over as the demuxer's input: video
// blocks to the dispatcher, packets to the recorder and the route stream,
// sizes to the analysers, lost packets to the RTP error counter. Audio and
// data announced in the same SDP text are received by FFmpeg's demuxer on
// a task of their own, over the text without its video section.
#include "rtp_receive.h"

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "av_owners.h"
#include "demux_input.h"
#include "instance.h"
#include "latency_trace.h"
#include "recorder.h"
#include "route_stream.h"
#include "rtp_h26x.h"
#include "rtp_sdp.h"
#include "rtp_sequence.h"
#include "sdp.h"
#include "stats.h"
#include "syslog.h"

namespace {

// As the demuxer's RTP input: no packet for this long is a read error, and
// twenty of them in a row open the source afresh.
constexpr unsigned kWatchdogMs = 1000;
// While the source is silent past the watchdog, one read error this often.
constexpr int kSilentErrorMs = 50;
constexpr int kWakeMs = 100;
constexpr unsigned kReopenDelayMs = 200;
// Room for a second or so of a high-rate stream when this task is late.
constexpr int kReceiveBuffer = 8 << 20;
constexpr int kRtcpBuffer = 64 << 10;
constexpr size_t kMaxDatagram = 65536;
// Datagrams read in one go before the window's clock is looked at again,
// in batches of kBatch.
constexpr int kBurst = 64;
constexpr int kBatch = 16;
// The time stamp step assumed across a sender restart, so that the times
// handed on keep going forward (one picture at 25 Hz).
constexpr int64_t kRestartStep = 3600;
// The other media's demuxer: its I/O buffer, how long it may probe (its
// codec parameters come mostly from the SDP text), and the pause after a
// failed open or read.
constexpr int kSideIoBufferSize = 8192;
constexpr int kSideIoPadding = 256;
constexpr int64_t kSideProbeUs = 500000;
constexpr unsigned kSideRetryMs = 10;

int64_t now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

bool want_demuxer() {
  const char* v = getenv(kRtpReceiverEnv);
  return v && !strcmp(v, "demuxer");
}

// The parameter sets found in a picture, as Annex B.
std::vector<uint8_t> parameter_sets_of(rtp_video_codec_t codec, const std::vector<uint8_t>& pic) {
  std::vector<uint8_t> sets;
  // Every NAL unit of the picture sits behind a 4-byte start code.
  size_t at = 0;
  while (at + 4 < pic.size()) {
    size_t next = at + 4;
    while (next + 4 <= pic.size() && !(pic[next] == 0 && pic[next + 1] == 0 && pic[next + 2] == 0 && pic[next + 3] == 1))
      ++next;
    if (next + 4 > pic.size()) next = pic.size();
    if (rtp_nal_is_parameter_set(codec, pic.data() + at + 4, next - at - 4))
      sets.insert(sets.end(), pic.begin() + (long)at, pic.begin() + (long)next);
    at = next;
  }
  return sets;
}

class rtp_receiver_t;

// FFmpeg's "sdp" demuxer over the SDP text without its video section, on a
// task of its own: its packets join the receiver's stream description and
// outputs through rtp_receiver_t::on_side_packet.
class side_media_t {
 public:
  side_media_t(playhandle_t* p, rtp_receiver_t* owner, std::string sdp) : p_(p), owner_(owner), sdp_(std::move(sdp)) {}
  ~side_media_t() { stop(); }

  // False when the task could not be made.
  bool start() {
    task_ = OS_TaskCreate(4096, "rtp_side", task, kPriorityAbove, this);
    return task_ != nullptr;
  }
  void stop() {
    stop_ = true;
    if (task_) OS_TaskDelete(task_);
    task_ = nullptr;
  }

 private:
  static void* task(void* param) {
    static_cast<side_media_t*>(param)->run();
    return nullptr;
  }
  static int interrupt(void* opaque) {
    const side_media_t* s = static_cast<const side_media_t*>(opaque);
    return s->stop_.load() || !s->p_->active_task_video_rx.load();
  }
  // The whole text in the first read, then its end.
  static int read(void* opaque, uint8_t* buffer, int size) {
    side_media_t* s = static_cast<side_media_t*>(opaque);
    if (s->sent_ || size <= 0) return AVERROR_EOF;
    s->sent_ = true;
    const int n = (int)std::min(s->sdp_.size(), (size_t)size);
    memcpy(buffer, s->sdp_.data(), (size_t)n);
    return n > 0 ? n : AVERROR_EOF;
  }
  void run();

  playhandle_t* p_;
  rtp_receiver_t* owner_;
  std::string sdp_;
  bool sent_ = false;
  std::atomic<bool> stop_{false};
  OS_Task_t task_ = nullptr;
};

class rtp_receiver_t {
 public:
  rtp_receiver_t(playhandle_t* p, const std::string& text, const rtp_sdp_video_t& v, rtp_video_codec_t codec)
      : p_(p), text_(text), sdp_(v), codec_(codec), seq_(v.payload_type), depack_(codec) {
    depack_.set_parameter_sets(v.parameter_sets);
  }
  ~rtp_receiver_t() {
    side_.reset();
    close_sockets();
  }

  void run();
  // The other media's streams, added to the stream description (false:
  // none could be); then their packets, on the side task.
  bool add_side_streams(AVFormatContext* side, std::vector<int>* map);
  void side_done() { side_ready_ = true; }
  void on_side_packet(AVFormatContext* side, AVPacket* pkt, const std::vector<int>& map);

 private:
  bool make_format();
  void free_format();
  // A playback may be shown beside the live input: the decoders take this
  // context only while they decode the live source.
  void publish(AVFormatContext* fmt) { publish_source_format(p_, STREAMING_APP, fmt); }
  bool open_sockets();
  void close_sockets();
  void receive(int64_t now);
  void drain_rtcp();
  void on_ordered(std::vector<rtp_ordered_t>* ordered);
  void on_picture(rtp_picture_t* pic);
  void learn(const rtp_picture_t& pic);
  int64_t extend(uint32_t ts, bool restart);
  void feed_outputs(AVPacket* pkt);

  playhandle_t* p_;
  std::string text_;
  rtp_sdp_video_t sdp_;
  rtp_video_codec_t codec_;
  rtp_sequence_t seq_;
  rtp_h26x_depacketizer_t depack_;
  int rtp_sock_ = -1, rtcp_sock_ = -1;
  bool port_taken_logged_ = false;
  AVFormatContext* fmt_ = nullptr;
  AVCodecParserContext* parser_ = nullptr;
  codec_context_ptr parse_ctx_;
  bool know_size_ = false;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(kMaxDatagram);
  std::vector<uint8_t> batch_ = std::vector<uint8_t>((size_t)kBatch * kMaxDatagram);
  std::vector<rtp_ordered_t> ordered_;
  std::vector<rtp_picture_t> pictures_;
  uint64_t lost_ = 0, late_ = 0;
  bool nal_markers_logged_ = false;
  // Time stamps carried on as 64-bit stream times.
  bool have_ts_ = false;
  bool rebase_ = false;
  uint32_t last_ts_ = 0;
  int64_t last_pts_ = 0, max_pts_ = 0;
  bool recording_ = false, routing_ = false;
  packet_ptr pkt_{av_packet_alloc()};
  // The outputs see every stream from their first packet on: they wait
  // until the other media's streams are known (or cannot be).
  std::atomic<bool> side_ready_{true};
  std::mutex out_lock_;  // outputs and the stream list, fed from two tasks
  std::vector<int> audio_map_;
  std::unique_ptr<side_media_t> side_;
};

void side_media_t::run() {
  AVFormatContext* ctx = nullptr;
  AVIOContext* io = nullptr;
  std::vector<int> map;
  uint8_t* buffer = static_cast<uint8_t*>(av_malloc(kSideIoBufferSize + kSideIoPadding));
  if (buffer) io = avio_alloc_context(buffer, kSideIoBufferSize, 0, this, read, nullptr, nullptr);
  if (io) ctx = avformat_alloc_context();
  bool ok = false;
  if (ctx) {
    ctx->interrupt_callback.callback = interrupt;
    ctx->interrupt_callback.opaque = this;
    ctx->pb = io;
    ctx->max_analyze_duration = kSideProbeUs;
    if (avformat_open_input(&ctx, nullptr, av_find_input_format("sdp"), nullptr) == 0) {
      avformat_find_stream_info(ctx, nullptr);
      ok = owner_->add_side_streams(ctx, &map);
    } else {
      ctx = nullptr;  // freed by the failed open
    }
  }
  owner_->side_done();
  if (!ok) syslog_message(syslog_id_parser_info, "rtp audio and data not received\n");
  packet_ptr pkt(av_packet_alloc());
  while (ok && pkt && !interrupt(this)) {
    if (av_read_frame(ctx, pkt.get()) < 0) {
      OS_MSleep(kSideRetryMs);
      continue;
    }
    owner_->on_side_packet(ctx, pkt.get(), map);
    av_packet_unref(pkt.get());
  }
  if (ctx) avformat_close_input(&ctx);
  if (io) {
    av_freep(&io->buffer);
    avio_context_free(&io);
  } else {
    av_free(buffer);
  }
}

bool rtp_receiver_t::add_side_streams(AVFormatContext* side, std::vector<int>* map) {
  std::lock_guard<std::mutex> lk(out_lock_);
  OS_WaitSemaphore(p_->codec_sem);
  map->assign(side->nb_streams, -1);
  int added = 0;
  for (unsigned i = 0; i < side->nb_streams; ++i) {
    const AVStream* in = side->streams[i];
    const AVMediaType type = in->codecpar->codec_type;
    if (type != AVMEDIA_TYPE_AUDIO && type != AVMEDIA_TYPE_DATA) continue;
    AVStream* st = avformat_new_stream(fmt_, nullptr);
    if (!st || avcodec_parameters_copy(st->codecpar, in->codecpar) < 0) break;
    st->time_base = in->time_base;
    (*map)[i] = st->index;
    ++added;
  }
  OS_SetSemaphore(p_->codec_sem);
  return added > 0;
}

void rtp_receiver_t::on_side_packet(AVFormatContext*, AVPacket* pkt, const std::vector<int>& map) {
  if (pkt->stream_index < 0 || (size_t)pkt->stream_index >= map.size() || map[(size_t)pkt->stream_index] < 0) return;
  const int index = map[(size_t)pkt->stream_index];
  pkt->stream_index = index;
  std::lock_guard<std::mutex> lk(out_lock_);
  const AVCodecParameters* par = fmt_->streams[index]->codecpar;
  if (par->codec_type == AVMEDIA_TYPE_DATA) {
    data_route_packet(p_, pkt->data, pkt->size, index);
    return;
  }
  pkt->flags = 0;
  block_t* b = input_route_audio(p_, fmt_, index, pkt, &audio_map_);
  feed_outputs(pkt);
  if (!b) return;
  if (pkt->size > 0) memcpy(b->p_buffer, pkt->data, (size_t)pkt->size);
  b->i_stream = (unsigned)index;
  b->i_pts = (uint64_t)pkt->pts;
  b->i_flags = 0;
  b->src_app = STREAMING_APP;
  block_FifoPut(p_->q_dispacher, b);
}

bool rtp_receiver_t::make_format() {
  fmt_ = avformat_alloc_context();
  if (!fmt_) return false;
  AVStream* st = avformat_new_stream(fmt_, nullptr);
  if (!st) return false;
  st->time_base = AVRational{1, 90000};
  AVCodecParameters* par = st->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = codec_ == rtp_video_codec_t::h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC;
  if (!sdp_.parameter_sets.empty()) {
    par->extradata = static_cast<uint8_t*>(av_mallocz(sdp_.parameter_sets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (par->extradata) {
      memcpy(par->extradata, sdp_.parameter_sets.data(), sdp_.parameter_sets.size());
      par->extradata_size = (int)sdp_.parameter_sets.size();
    }
  }
  parser_ = av_parser_init(par->codec_id);
  if (parser_) parser_->flags |= PARSER_FLAG_COMPLETE_FRAMES;
  parse_ctx_.reset(avcodec_alloc_context3(nullptr));
  if (parse_ctx_) avcodec_parameters_to_context(parse_ctx_.get(), par);
  publish(fmt_);
  return true;
}

void rtp_receiver_t::free_format() {
  publish(nullptr);
  if (parser_) av_parser_close(parser_);
  parser_ = nullptr;
  parse_ctx_.reset();
  if (fmt_) avformat_free_context(fmt_);
  fmt_ = nullptr;
}

// A socket of its own on the port, on every local address. Not shared:
// two sockets bound to one unicast port with port reuse would each get
// part of the datagrams, a stream with holes for both.
int bind_udp(int port, int receive_buffer) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons((uint16_t)port);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(s);
    return -1;
  }
  return s;
}

bool rtp_receiver_t::open_sockets() {
  rtp_sock_ = bind_udp(sdp_.port, kReceiveBuffer);
  if (rtp_sock_ < 0) {
    if (!port_taken_logged_) syslog_message(syslog_id_parser_info, "rtp port(%d) taken\n", sdp_.port);
    port_taken_logged_ = true;
    return false;
  }
  port_taken_logged_ = false;
  // The sender's reports come to the next port; a closed port would answer
  // each of them with an ICMP error. They are read and dropped.
  if (sdp_.port < 65535) rtcp_sock_ = bind_udp(sdp_.port + 1, kRtcpBuffer);
  return true;
}

void rtp_receiver_t::close_sockets() {
  if (rtp_sock_ >= 0) close(rtp_sock_);
  if (rtcp_sock_ >= 0) close(rtcp_sock_);
  rtp_sock_ = rtcp_sock_ = -1;
}

void rtp_receiver_t::drain_rtcp() {
  for (int i = 0; i < kBurst; ++i)
    if (recv(rtcp_sock_, buf_.data(), buf_.size(), MSG_DONTWAIT) < 0) break;
}

// Everything queued, in batches: one call per wake where a datagram comes
// alone, without a last call only to hear that nothing more is there.
void rtp_receiver_t::receive(int64_t now) {
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  for (int round = 0; round < kBurst / kBatch; ++round) {
    memset(msgs, 0, sizeof(msgs));
    for (int i = 0; i < kBatch; ++i) {
      iov[i].iov_base = batch_.data() + (size_t)i * kMaxDatagram;
      iov[i].iov_len = kMaxDatagram;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = recvmmsg(rtp_sock_, msgs, kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) break;
    for (int i = 0; i < n; ++i) {
      ordered_.clear();
      seq_.push(batch_.data() + (size_t)i * kMaxDatagram, msgs[i].msg_len, now, &ordered_);
      on_ordered(&ordered_);
    }
    if (n < kBatch) break;
    now = now_us();
  }
}

void rtp_receiver_t::on_ordered(std::vector<rtp_ordered_t>* ordered) {
  for (auto& pk : *ordered) {
    if (pk.events & (kRtpRestart | kRtpNewSource)) {
      if (pk.events & kRtpNewSource) nal_markers_logged_ = false;
      if (have_ts_) {
        rebase_ = true;
        syslog_message(syslog_id_rtp_inp_info, "rtp %s ssrc(%08x) seq(%u) ts(%u)\n",
                       (pk.events & kRtpNewSource) ? "new source" : "sequence restart", pk.ssrc, pk.seq,
                       pk.timestamp);
      }
    }
    pictures_.clear();
    depack_.push(pk.payload(), pk.payload_size, pk.timestamp, pk.marker, pk.events, &pictures_);
    if (depack_.nal_markers() && !nal_markers_logged_) {
      nal_markers_logged_ = true;
      syslog_message(syslog_id_parser_info, "rtp marker on every NAL unit: pictures end at time stamp changes\n");
    }
    for (auto& pic : pictures_) on_picture(&pic);
  }
  const rtp_sequence_stats_t& s = seq_.stats();
  if (s.lost != lost_) {
    // The RTP error chart counts the packets lost.
    g_rtp_err_count += (int)(s.lost - lost_);
    syslog_message(syslog_id_rtp_pkt_missing, "rtp packets missing(%llu) in all(%llu)\n",
                   (unsigned long long)(s.lost - lost_), (unsigned long long)s.lost);
    lost_ = s.lost;
  }
  if (s.late != late_) {
    syslog_message(syslog_id_rtp_worng_order, "rtp packets late or doubled(%llu)\n", (unsigned long long)s.late);
    late_ = s.late;
  }
}

// 64-bit stream times that go on across wraps and sender restarts.
int64_t rtp_receiver_t::extend(uint32_t ts, bool restart) {
  if (!have_ts_) {
    have_ts_ = true;
    last_ts_ = ts;
    last_pts_ = max_pts_ = 0;
    return 0;
  }
  if (restart) {
    last_pts_ = max_pts_ + kRestartStep;
  } else {
    // Signed: pictures out of presentation order step back.
    last_pts_ += (int32_t)(ts - last_ts_);
  }
  last_ts_ = ts;
  max_pts_ = std::max(max_pts_, last_pts_);
  return last_pts_;
}

// Size and parameter sets for the decoder's, the recorder's and the route
// stream's stream description, from the first pictures that carry them.
void rtp_receiver_t::learn(const rtp_picture_t& pic) {
  if (!parser_ || !parse_ctx_ || (know_size_ && !pic.parameter_sets)) return;
  uint8_t* out = nullptr;
  int out_size = 0;
  av_parser_parse2(parser_, parse_ctx_.get(), &out, &out_size, pic.data.data(), (int)pic.data.size(), AV_NOPTS_VALUE,
                   AV_NOPTS_VALUE, 0);
  // The side task may be adding its streams, which moves fmt_->streams.
  std::lock_guard<std::mutex> lk(out_lock_);
  AVCodecParameters* par = fmt_->streams[0]->codecpar;
  const bool sized = parser_->width > 0 && parser_->height > 0 &&
                     (parser_->width != par->width || parser_->height != par->height);
  const bool sets = par->extradata_size == 0 && pic.parameter_sets;
  if (!sized && !sets) return;
  OS_WaitSemaphore(p_->codec_sem);
  if (sized) {
    par->width = parser_->width;
    par->height = parser_->height;
    know_size_ = true;
  }
  if (sets) {
    std::vector<uint8_t> ps = parameter_sets_of(codec_, pic.data);
    par->extradata = static_cast<uint8_t*>(av_mallocz(ps.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (par->extradata) {
      memcpy(par->extradata, ps.data(), ps.size());
      par->extradata_size = (int)ps.size();
    }
  }
  OS_SetSemaphore(p_->codec_sem);
}

// Under out_lock_.
void rtp_receiver_t::feed_outputs(AVPacket* pkt) {
  if (!side_ready_.load()) return;
  if (p_->active_action.load() & (1 << RECORD_BIT)) {
    recording_ = true;
    input_record_packet(p_, fmt_, pkt);
  } else if (recording_) {
    recording_ = false;
    input_record_close(p_);
  }
  if (p_->stream_callback.load()) {
    routing_ = true;
    input_route_packet(p_, fmt_, pkt);
  } else if (routing_) {
    routing_ = false;
    input_route_close(p_);
  }
}

void rtp_receiver_t::on_picture(rtp_picture_t* pic) {
  const int64_t pts = extend(pic->timestamp, rebase_);
  rebase_ = false;
  latency_trace(kTraceDemuxed, pts);
  learn(*pic);
  const int size = (int)pic->data.size();
  block_t* b = nullptr;
  if (start_decode_slot(p_, DECODE_STREAM_VIDEO, 0, video_task_decode, kPriorityNormal) == 0) {
    b = block_Alloc(size);
    if (b) b->i_codec_type = CODEC_TYPE_VIDEO;
  }
  if (b) {
    memcpy(b->p_buffer, pic->data.data(), (size_t)size);
    b->i_stream = 0;
    b->i_pts = (uint64_t)pts;
    // The decoder conceals what is missing; the flag says the picture had a hole.
    b->i_flags = pic->damaged ? BLOCK_FLAG_DAMAGED : 0;
    b->src_app = STREAMING_APP;
    block_FifoPut(p_->q_dispacher, b);
  }
  if (p_->video_analyzer) p_->video_analyzer->send(p_->video_analyzer, size);
  if (p_->vframe_analyzer) p_->vframe_analyzer->event(p_->vframe_analyzer);

  // The outputs copy what they keep, after the decoder has its picture.
  AVPacket* pkt = pkt_.get();
  av_packet_unref(pkt);
  pkt->data = pic->data.data();
  pkt->size = size;
  pkt->stream_index = 0;
  pkt->pts = pkt->dts = pts;
  // The recorder indexes packets with flags as key frames: only the key
  // flag goes out, a damaged picture is recorded as it came.
  pkt->flags = pic->key ? AV_PKT_FLAG_KEY : 0;
  {
    std::lock_guard<std::mutex> lk(out_lock_);
    feed_outputs(pkt);
  }
  pkt->data = nullptr;
  pkt->size = 0;
}

void rtp_receiver_t::run() {
  p_->active_audio_ch = 0;
  p_->audio_ch_count = 0;
  p_->monitor_time_out_ms = kWatchdogMs;
  syslog_message(syslog_id_parser_info, "rtp receiver %s port(%d) pt(%d)\n",
                 codec_ == rtp_video_codec_t::h264 ? "H264" : "H265", sdp_.port, sdp_.payload_type);
  if (!make_format()) {
    free_format();
    return;
  }
  if (sdp_.other_media > 0) {
    side_ready_ = false;
    side_.reset(new side_media_t(p_, this, rtp_sdp_without_video(text_)));
    if (!side_->start()) {
      // Without it the outputs would wait for its streams for ever, and
      // record nothing of the video either.
      syslog_message(syslog_id_parser_info, "rtp audio and data not received\n");
      side_ready_ = true;
    }
  }
  read_error_count_t errors;
  unsigned last_ms = OS_GetKHClock();
  unsigned last_error_ms = last_ms;
  while (p_->active_task_video_rx.load()) {
    if (rtp_sock_ < 0 && !open_sockets()) {
      OS_MSleep(kReopenDelayMs);
      continue;
    }
    const int64_t now = now_us();
    const int64_t deadline = seq_.deadline();
    int wait_ms = kWakeMs;
    if (deadline != INT64_MAX) wait_ms = (int)std::max<int64_t>(0, std::min<int64_t>(wait_ms, (deadline - now + 999) / 1000));
    const bool silent = OS_GetKHClock() - last_ms > kWatchdogMs;
    if (silent) wait_ms = std::min(wait_ms, kSilentErrorMs);
    pollfd fds[2] = {{rtp_sock_, POLLIN, 0}, {rtcp_sock_, POLLIN, 0}};
    const int r = poll(fds, rtcp_sock_ >= 0 ? 2 : 1, wait_ms);
    if (r < 0 && errno != EINTR) {
      close_sockets();
      continue;
    }
    if (r > 0 && (fds[1].revents & POLLIN)) drain_rtcp();
    if (r > 0 && (fds[0].revents & POLLIN)) {
      const uint64_t before = seq_.stats().received;
      receive(now_us());
      if (seq_.stats().received != before) {
        last_ms = OS_GetKHClock();
        p_->monitor_start_timeout_ms = last_ms;
        errors.on_packet();
      }
    }
    ordered_.clear();
    seq_.tick(now_us(), &ordered_);
    on_ordered(&ordered_);

    const unsigned now_ms = OS_GetKHClock();
    if (now_ms - last_ms > kWatchdogMs && now_ms - last_error_ms >= (unsigned)kSilentErrorMs) {
      last_error_ms = now_ms;
      // The stream went quiet: the picture it was in the middle of is all
      // there will be of it.
      pictures_.clear();
      depack_.flush(&pictures_);
      for (auto& pic : pictures_) on_picture(&pic);
      syslog_message(syslog_id_parser_info, "read bad packet \n");
      if (errors.on_error()) {
        // Opened afresh, and a whole watchdog period for the source to show.
        close_sockets();
        seq_.reset();
        last_ms = OS_GetKHClock();
      }
    }
  }
  side_.reset();
  if (recording_) input_record_close(p_);
  if (routing_) input_route_close(p_);
  // Only its own: a playback may be decoding beside it.
  for (int i = 0; i < kDecodeSlots; ++i) stop_decode_slot(p_, i, STREAMING_APP);
  close_sockets();
  free_format();
}

bool takes(const std::string& sdp, rtp_sdp_video_t* v, rtp_video_codec_t* codec) {
  return rtp_sdp_parse_video(sdp, v) && rtp_sdp_receivable(*v, codec);
}

}  // namespace

bool rtp_receive_run(playhandle_t* p) {
  if (want_demuxer()) return false;
  rtp_sdp_video_t v;
  rtp_video_codec_t codec;
  const std::string text = read_sdp_text(p);
  if (!takes(text, &v, &codec)) {
    syslog_message(syslog_id_parser_info, "rtp stream left to the demuxer\n");
    return false;
  }
  latency_trace_arm();
  {
    rtp_receiver_t r(p, text, v, codec);
    r.run();
  }
  latency_trace_flush();
  return true;
}
