// The live input through FFmpeg's demuxers: MPEG-TS over UDP, RTP over UDP
// (described by an SDP text), RTSP over UDP or TCP, RTMP, HTTP and raw
// H.264 over UDP. It keeps its source open, re-opening after failures, and
// routes every packet by media type: video and audio to the dispatcher,
// data to the data channel, video and audio also to the recorder and the
// route stream.
#include "demux_input.h"

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include "av_owners.h"
#include "debugmsg.h"
#include "input_api.h"
#include "instance.h"
#include "latency_trace.h"
#include "receive_port.h"
#include "recorder.h"
#include "route_stream.h"
#include "rtp_receive.h"
#include "sdp.h"
#include "socket.h"
#include "syslog.h"

namespace {

// SDP demuxer I/O: the buffer handed to FFmpeg, plus padding FFmpeg may read.
constexpr int kSdpIoBufferSize = 8192;
constexpr int kSdpIoPadding = 256;
// Watchdog time-outs: no packet for this long aborts the blocking call.
constexpr unsigned kRtpWatchdogMs = 1000;
constexpr unsigned kNetWatchdogMs = 10000;
constexpr unsigned kReopenDelayMs = 200;
// Addresses from 224.0.0.0 on are multicast groups.
constexpr uint32_t kFirstMulticastOctet = 224;
constexpr const char* kUnicastUdpUrl = "udp://@127.0.0.1:%d";
constexpr const char* kMulticastUdpUrl = "udp://@%s:%d";

// How one protocol's source is opened.
struct source_desc_t {
  const char* demuxer = nullptr;  // null: probed
  std::string url;
  const char* rtsp_transport = nullptr;
  bool watchdog = false;
};

std::string udp_source_url(const playhandle_t* p) {
  char url[64];
  if ((p->multicast_addr >> 24) < kFirstMulticastOctet) {
    snprintf(url, sizeof(url), kUnicastUdpUrl, p->rx_port);
  } else {
    char group[16];
    Socket_Addr2Str(group, p->multicast_addr);
    snprintf(url, sizeof(url), kMulticastUdpUrl, group, p->rx_port);
  }
  return url;
}

// Describes the source for the protocol and logs the (re)open on the
// parser channel. The URL may carry a password: the log line never does.
source_desc_t describe_source(const playhandle_t* p, int protocol) {
  source_desc_t d;
  const std::string shown = mask_url_password(p->url);
  switch (protocol) {
    case Protocol_UDPTS:
      d.demuxer = "mpegts";
      d.url = udp_source_url(p);
      syslog_message(syslog_id_parser_info, "udp protocol\n");
      break;
    case Protocol_RAW_H264:
      // A raw H.264 elementary stream, received like MPEG-TS on rx_port.
      d.demuxer = "h264";
      d.url = udp_source_url(p);
      syslog_message(syslog_id_parser_info, "udp protocol\n");
      break;
    case Protocol_RTSPUDP:
      d.url = p->url ? p->url : "";
      d.rtsp_transport = "udp";
      d.watchdog = true;
      syslog_message(syslog_id_parser_info, "rtsp udp(%s)\n", shown.c_str());
      break;
    case Protocol_RTSPTCP:
      d.url = p->url ? p->url : "";
      d.rtsp_transport = "tcp";
      d.watchdog = true;
      syslog_message(syslog_id_parser_info, "rtsp tcp(%s)\n", shown.c_str());
      break;
    case Protocol_RTMP:
      d.url = p->url ? p->url : "";
      d.watchdog = true;
      syslog_message(syslog_id_parser_info, "rtmp(%s)\n", shown.c_str());
      break;
    case Protocol_HTTP:
    default:
      d.url = p->url ? p->url : "";
      syslog_message(syslog_id_parser_info, "http(%s)\n", shown.c_str());
      break;
  }
  return d;
}

// Sources whose silence or loss shows as a run of read errors and that
// come back only when opened afresh. HTTP belongs here too: a server that
// goes away leaves the demuxer at end of stream for good. So does UDP: a
// healthy UDP source never fails a read, but once FFmpeg's receive buffer
// has overrun every later read fails at once, and only a fresh open
// recovers the stream instead of spinning on the error.
bool reopens_on_errors(int protocol) {
  switch (protocol) {
    case Protocol_UDPTS:
    case Protocol_RAW_H264:
    case Protocol_RTPUDP:
    case Protocol_RTSPUDP:
    case Protocol_RTSPTCP:
    case Protocol_RTMP:
    case Protocol_HTTP:
      return true;
    default:
      return false;
  }
}

void mark_clock(playhandle_t* p) { p->monitor_start_timeout_ms = OS_GetKHClock(); }

// The live input's demuxer context, published for the decoders: they read
// it under the codec lock while they open, so no decoder reads a context
// that is being freed.
void publish_format(playhandle_t* p, AVFormatContext* fmt) { publish_source_format(p, STREAMING_APP, fmt); }

// The source of one pass of the outer loop.
class live_source_t {
 public:
  explicit live_source_t(playhandle_t* p) : p_(p) {}
  ~live_source_t() { close(); }
  live_source_t(const live_source_t&) = delete;
  live_source_t& operator=(const live_source_t&) = delete;

  AVFormatContext* fmt() const { return fmt_; }

  void close() {
    if (fmt_) {
      publish_format(p_, nullptr);
      avformat_close_input(&fmt_);
    }
    free_sdp_io();
  }

  // The RTP source: the "sdp" demuxer reading the SDP text from read_sdp.
  bool open_sdp() {
    uint8_t* buffer = static_cast<uint8_t*>(av_malloc(kSdpIoBufferSize + kSdpIoPadding));
    if (!buffer) return false;
    sdp_io_ = avio_alloc_context(buffer, kSdpIoBufferSize, 0, p_, read_sdp, nullptr, nullptr);
    if (!sdp_io_) {
      av_free(buffer);
      return false;
    }
    AVFormatContext* ctx = avformat_alloc_context();
    if (!ctx) return false;
    ctx->interrupt_callback.callback = rtp_monitor;
    ctx->interrupt_callback.opaque = p_;
    ctx->pb = sdp_io_;
    mark_clock(p_);
    p_->read_sdp_flag = 1;
    if (avformat_open_input(&ctx, nullptr, av_find_input_format("sdp"), nullptr) != 0) return false;
    find_stream_info(ctx, Protocol_RTPUDP);
    fmt_ = ctx;
    publish_format(p_, fmt_);
    mark_clock(p_);
    return true;
  }

  // Every other source: retried every 200 ms until it opens or the input
  // stops (false).
  bool open_network(int protocol) {
    while (p_->active_task_video_rx.load()) {
      source_desc_t d = describe_source(p_, protocol);
      AVFormatContext* ctx = avformat_alloc_context();
      if (ctx) {
        if (d.watchdog) {
          p_->monitor_time_out_ms = kNetWatchdogMs;
          ctx->interrupt_callback.callback = rtp_monitor;
        } else {
          ctx->interrupt_callback.callback = mpegts_monitor;
        }
        ctx->interrupt_callback.opaque = p_;
        mark_clock(p_);
        AVDictionary* opts = nullptr;
        if (d.rtsp_transport) av_dict_set(&opts, "rtsp_transport", d.rtsp_transport, 0);
        const AVInputFormat* demuxer = d.demuxer ? av_find_input_format(d.demuxer) : nullptr;
        int r = avformat_open_input(&ctx, d.url.c_str(), demuxer, &opts);
        av_dict_free(&opts);
        mark_clock(p_);
        if (r == AVERROR(EADDRINUSE)) receive_port_report_in_use(p_->rx_port);
        if (r == 0) {
          find_stream_info(ctx, protocol);
          fmt_ = ctx;
          publish_format(p_, fmt_);
          return true;
        }
      }
      OS_MSleep(kReopenDelayMs);
    }
    return false;
  }

 private:
  void free_sdp_io() {
    if (!sdp_io_) return;
    // FFmpeg may have replaced the buffer it was given: free the current one.
    av_freep(&sdp_io_->buffer);
    avio_context_free(&sdp_io_);
  }

  playhandle_t* p_;
  AVFormatContext* fmt_ = nullptr;
  AVIOContext* sdp_io_ = nullptr;
};

// Recorder and route stream see the packets of the current source while
// they are wanted, and are closed once they are not.
struct outputs_t {
  bool recording = false;
  bool routing = false;

  void feed(playhandle_t* p, AVFormatContext* fmt, const AVPacket* pkt) {
    if (p->active_action.load() & (1 << RECORD_BIT)) {
      recording = true;
      input_record_packet(p, fmt, pkt);
    } else if (recording) {
      recording = false;
      input_record_close(p);
    }
    if (p->stream_callback.load()) {
      routing = true;
      input_route_packet(p, fmt, pkt);
    } else if (routing) {
      routing = false;
      input_route_close(p);
    }
  }

  void close(playhandle_t* p) {
    if (recording) input_record_close(p);
    if (routing) input_route_close(p);
    recording = routing = false;
  }
};

// MPEG-TS senders put one picture in each PES packet, and the demuxer hands
// a PES over only once the next one starts. Left to find picture ends
// itself, the H.264/H.265 parser would hold each picture one more frame
// interval, until the start of the picture after it shows in the next PES.
// Told that its input is whole pictures, it passes each PES on at once
// (still marking key frames). The parser made while the stream was probed
// holds the last PES it was given when it is told: that picture is taken
// out of it and put back in decoding order, so nothing is lost.
//
// Two cases break a picture into several packets even so. The demuxer hands
// a PES larger than its buffer over in pieces as the buffer fills: a piece
// that filled it waits here for the rest of its picture, which comes with
// the next PES start as before. And a sender may split pictures over several
// PES packets: that shows as a packet that does not start a picture, and
// from then on the parser finds picture ends itself again for this source.
class pes_pictures_t {
 public:
  static constexpr int kMaxOut = 4;

  pes_pictures_t() : held_(av_packet_alloc()), ready_(av_packet_alloc()), taken_(av_packet_alloc()) {}

  void reset(const AVFormatContext* fmt) {
    on_ = held_ && ready_ && taken_ && taken_out_[0] && taken_out_[1] && fmt->iformat && !strcmp(fmt->iformat->name, "mpegts");
    if (held_) av_packet_unref(held_.get());
    if (ready_) av_packet_unref(ready_.get());
    if (taken_) av_packet_unref(taken_.get());
    // One video stream only: the picture taken out of a parser has one
    // place to wait in.
    int videos = 0;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) videos += fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
    if (videos != 1) on_ = false;
    // Packets read while probing still wait in the demuxer: the picture
    // taken out of the parser here goes after them.
    for (unsigned i = 0; on_ && i < fmt->nb_streams; ++i) whole(fmt->streams[i]);
  }

  // The packets to route for a video packet just read, in order (out[0]
  // first); the packet itself may be among them. Returns their number.
  int on_video_packet(const AVFormatContext* fmt, AVPacket* pkt, AVPacket* out[kMaxOut]) {
    int n = 0;
    if (!on_) {
      out[n++] = pkt;
      return n;
    }
    av_packet_unref(ready_.get());
    const AVStream* st = fmt->streams[pkt->stream_index];
    AVCodecParserContext* parser = av_stream_get_parser(st);
    if (!parser || !(parser->flags & PARSER_FLAG_COMPLETE_FRAMES)) {
      // A parser made afresh for this stream: this packet is older than the
      // picture it holds.
      if (held_->size > 0) out[n++] = flush_held();
      if (taken_->size > 0) out[n++] = take_taken();
      out[n++] = pkt;
      if (whole(st)) out[n++] = take_taken();
      return n;
    }
    const bool starts = packet_starts_picture(st->codecpar->codec_id, pkt->data, pkt->size > 0 ? (size_t)pkt->size : 0);
    const bool filled = pkt->size > kDemuxPesBuffer - kTsPayload;
    if (held_->size > 0 && held_->stream_index == pkt->stream_index && !starts) {
      // The rest of the held picture.
      const int at = held_->size;
      if (av_grow_packet(held_.get(), pkt->size) < 0) {
        av_packet_unref(held_.get());
        return n;
      }
      memcpy(held_->data + at, pkt->data, (size_t)pkt->size);
      if (!filled) out[n++] = flush_held();
      return n;
    }
    if (held_->size > 0) out[n++] = flush_held();
    if (taken_->size > 0 && (!starts || (taken_->stream_index == pkt->stream_index && after(pkt, taken_.get())))) {
      // The packets that waited in the demuxer are through.
      out[n++] = take_taken();
    }
    if (!starts) {
      // Pictures span PES packets: the parser joins them again from here on.
      on_ = false;
      for (unsigned i = 0; i < fmt->nb_streams; ++i)
        if (AVCodecParserContext* pc = av_stream_get_parser(fmt->streams[i]))
          pc->flags &= ~PARSER_FLAG_COMPLETE_FRAMES;
      syslog_message(syslog_id_parser_info, "pictures span PES packets\n");
      out[n++] = pkt;
      return n;
    }
    if (filled) {
      av_packet_move_ref(held_.get(), pkt);
      return n;
    }
    out[n++] = pkt;
    return n;
  }

 private:
  // The demuxer's buffer for a PES of unknown length (FFmpeg's
  // MAX_PES_PAYLOAD), filled in TS payloads of up to 184 bytes.
  static constexpr int kDemuxPesBuffer = 200 * 1024;
  static constexpr int kTsPayload = 184;

  static bool after(const AVPacket* a, const AVPacket* b) {
    if (a->dts != AV_NOPTS_VALUE && b->dts != AV_NOPTS_VALUE) return a->dts > b->dts;
    if (a->pts != AV_NOPTS_VALUE && b->pts != AV_NOPTS_VALUE) return a->pts > b->pts;
    return true;
  }

  // Tells the stream's parser that its input is whole pictures, taking out
  // the picture it holds first (into taken_); true when there was one.
  bool whole(const AVStream* st) {
    const AVCodecID id = st->codecpar->codec_id;
    if (id != AV_CODEC_ID_H264 && id != AV_CODEC_ID_HEVC) return false;
    AVCodecParserContext* parser = av_stream_get_parser(st);
    if (!parser || (parser->flags & PARSER_FLAG_COMPLETE_FRAMES) || taken_->size > 0) return false;
    bool took = false;
    // An empty input makes the parser give up what it holds.
    if (AVCodecContext* ctx = avcodec_alloc_context3(nullptr)) {
      avcodec_parameters_to_context(ctx, st->codecpar);
      uint8_t* data = nullptr;
      int size = 0;
      av_parser_parse2(parser, ctx, &data, &size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, -1);
      if (size > 0 && data && av_new_packet(taken_.get(), size) == 0) {
        memcpy(taken_->data, data, (size_t)size);
        taken_->stream_index = st->index;
        taken_->pts = parser->pts;
        taken_->dts = parser->dts != AV_NOPTS_VALUE ? parser->dts : parser->pts;
        if (parser->key_frame == 1 || (parser->key_frame == -1 && parser->pict_type == AV_PICTURE_TYPE_I))
          taken_->flags |= AV_PKT_FLAG_KEY;
        took = true;
      }
      avcodec_free_context(&ctx);
    }
    parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    return took;
  }

  AVPacket* flush_held() {
    av_packet_unref(ready_.get());
    av_packet_move_ref(ready_.get(), held_.get());
    return ready_.get();
  }

  // Moved out so the caller routes it before the next call; two slots, as
  // one call may hand out two taken pictures.
  AVPacket* take_taken() {
    AVPacket* out = taken_out_[next_out_].get();
    next_out_ ^= 1;
    av_packet_unref(out);
    av_packet_move_ref(out, taken_.get());
    return out;
  }

  packet_ptr held_;    // a piece of a picture larger than the demuxer's buffer
  packet_ptr ready_;   // the held picture, whole, to route now
  packet_ptr taken_;   // the picture taken out of the parser
  packet_ptr taken_out_[2] = {packet_ptr(av_packet_alloc()), packet_ptr(av_packet_alloc())};
  int next_out_ = 0;
  bool on_ = false;
};

block_t* make_block(int codec_type, const AVPacket* pkt) {
  block_t* b = block_Alloc(pkt->size);
  if (b) b->i_codec_type = codec_type;
  return b;
}

block_t* route_video(playhandle_t* p, int stream_index, const AVPacket* pkt) {
  // Refused while a playback is shown: the analysers then count the file's
  // packets, which the file player reports on its own task.
  if (start_decode_slot(p, DECODE_STREAM_VIDEO, stream_index, video_task_decode, kPriorityNormal) != 0) return nullptr;
  if (p->video_analyzer) p->video_analyzer->send(p->video_analyzer, pkt->size);
  if (p->vframe_analyzer) p->vframe_analyzer->event(p->vframe_analyzer);
  return make_block(CODEC_TYPE_VIDEO, pkt);
}

block_t* route_audio(playhandle_t* p, AVFormatContext* fmt, int stream_index, const AVPacket* pkt,
                     std::vector<int>* audio_map) {
  const AVCodecParameters* par = fmt->streams[stream_index]->codecpar;
  if (par->codec_id == AV_CODEC_ID_NONE) return nullptr;
  int count = map_audio_stream(fmt, audio_map);
  p->audio_ch_count = count;
  if (count < 2) p->active_audio_ch = 0;
  if ((*audio_map)[(size_t)stream_index] != p->active_audio_ch.load()) return nullptr;

  task_decode_t& slot = p->task_decode[DECODE_STREAM_AUDIO];
  if (!slot.p_qdecode || !slot.h_task_decode) {
    slot.codec_id = par->codec_id;
    if (start_decode_slot(p, DECODE_STREAM_AUDIO, stream_index, audio_task_decode, kPriorityAbove) != 0)
      return nullptr;
  } else if (slot.codec_id != (int)par->codec_id) {
    // A new codec needs a new decoder and device: the next packet starts it.
    stop_decode_slot(p, DECODE_STREAM_AUDIO, STREAMING_APP);
    return nullptr;
  }
  return make_block(CODEC_TYPE_AUDIO, pkt);
}

// One packet read from the source, routed by its stream's media type.
void route_packet(playhandle_t* p, AVFormatContext* fmt, AVPacket* pkt, std::vector<int>* audio_map,
                  outputs_t* outputs) {
  const int index = pkt->stream_index;
  block_t* b = nullptr;
  switch (fmt->streams[index]->codecpar->codec_type) {
    case AVMEDIA_TYPE_DATA:
      // Data bypasses the dispatcher and the outputs.
      data_route_packet(p, pkt->data, pkt->size, index);
      return;
    case AVMEDIA_TYPE_VIDEO:
      latency_trace(kTraceDemuxed, pkt->pts);
      b = route_video(p, index, pkt);
      break;
    case AVMEDIA_TYPE_AUDIO:
      pkt->flags = 0;
      b = route_audio(p, fmt, index, pkt, audio_map);
      break;
    default:
      return;
  }
  outputs->feed(p, fmt, pkt);
  if (!b) return;
  if (pkt->size > 0) memcpy(b->p_buffer, pkt->data, (size_t)pkt->size);
  b->i_stream = (unsigned)index;
  b->i_pts = (uint64_t)pkt->pts;
  b->i_flags = 0;
  b->src_app = STREAMING_APP;
  block_FifoPut(p->q_dispacher, b);
}

}  // namespace

std::string mask_url_password(const char* url) {
  if (!url) return std::string();
  std::string s(url);
  size_t scheme = s.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t authority_end = s.find_first_of("/?#", start);
  if (authority_end == std::string::npos) authority_end = s.size();
  size_t at = s.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
  if (at == std::string::npos || at < start) {
    // A password holding '/' or '?' hides the '@' past the authority: mask up
    // to the last '@' rather than risk showing part of a secret.
    at = s.rfind('@');
    if (at == std::string::npos || at < start) return s;
  }
  size_t colon = s.find(':', start);
  if (colon == std::string::npos || colon > at) return s;
  s.replace(colon + 1, at - colon - 1, "***");
  return s;
}

bool packet_starts_picture(int codec_id, const uint8_t* data, size_t size) {
  // The first start code; only zero bytes may come before it.
  size_t i = 0;
  for (;; ++i) {
    if (i + 3 > size) return false;
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) break;
    if (data[i] != 0) return false;
  }
  const size_t h = i + 3;  // the NAL unit header
  if (codec_id == AV_CODEC_ID_H264) {
    if (h + 1 >= size) return false;
    switch (data[h] & 0x1F) {
      case 6:  // SEI
      case 7:  // sequence parameter set
      case 8:  // picture parameter set
      case 9:  // access unit delimiter
        return true;
      case 1:
      case 5:
        // first_mb_in_slice, ue(v): 0 is the single bit 1.
        return (data[h + 1] & 0x80) != 0;
      default:
        return false;
    }
  }
  if (codec_id == AV_CODEC_ID_HEVC) {
    if (h + 2 >= size) return false;
    const int type = (data[h] >> 1) & 0x3F;
    // VPS, SPS, PPS, access unit delimiter, prefix SEI.
    if ((type >= 32 && type <= 35) || type == 39) return true;
    // A slice segment: first_slice_segment_in_pic_flag after the two-byte header.
    if (type <= 31) return (data[h + 2] & 0x80) != 0;
    return false;
  }
  return false;
}

block_t* input_route_audio(playhandle_t* p, AVFormatContext* fmt, int stream_index, const AVPacket* pkt,
                           std::vector<int>* audio_map) {
  return route_audio(p, fmt, stream_index, pkt, audio_map);
}

int map_audio_stream(AVFormatContext* fmt, std::vector<int>* map) {
  map->assign(fmt->nb_streams, -1);
  int count = 0;
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    if (fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) (*map)[i] = count++;
  }
  return count;
}

int find_stream_info(AVFormatContext* fmt, int protocol) {
  (void)protocol;
  // Nothing here uses the frame rate, and guessing it holds the first
  // picture back for 20 frames after the stream's parameters are known:
  // most of a second, as long as a camera's whole picture group.
  av_opt_set_int(fmt, "fpsprobesize", 0, 0);
  return avformat_find_stream_info(fmt, nullptr);
}

int mpegts_monitor(void* opaque) {
  const playhandle_t* p = static_cast<const playhandle_t*>(opaque);
  return p->active_task_video_rx.load() ? 0 : 1;
}

int rtp_monitor(void* opaque) {
  const playhandle_t* p = static_cast<const playhandle_t*>(opaque);
  if (!p->active_task_video_rx.load()) return 1;
  unsigned silent = OS_GetKHClock() - p->monitor_start_timeout_ms.load();
  return silent > p->monitor_time_out_ms ? 1 : 0;
}

void* rtp_task(void* param) {
  playhandle_t* p = static_cast<playhandle_t*>(param);
  if (p->rtp_payload_type == RTP_P_TYPE_STAN82) {
    std::string sdp = get_rtp_info(p);
    free(p->sdp_string);
    p->sdp_string = strdup(sdp.c_str());
  }
  if (p->rtp_payload_type == RTP_P_TYPE_H265) {
    p->h265_rtp_flag = 1;
    p->rtp_pt = kSdpVideoPt;
  } else if (p->rtp_payload_type == RTP_P_TYPE_H264) {
    p->h265_rtp_flag = 0;
    p->rtp_pt = kSdpVideoPt;
  }
  // H.264 and H.265 video the engine receives itself; the rest, FFmpeg.
  if (rtp_receive_run(p)) return nullptr;
  return task_gen_rx(param);
}

void* task_gen_rx(void* param) {
  playhandle_t* p = static_cast<playhandle_t*>(param);
  const int protocol = p->protocol;
  p->active_audio_ch = 0;
  p->audio_ch_count = 0;
  p->monitor_time_out_ms = kRtpWatchdogMs;
  latency_trace_arm();

  packet_ptr pkt(av_packet_alloc());
  std::vector<int> audio_map;
  outputs_t outputs;
  pes_pictures_t pes_pictures;
  read_error_count_t errors;
  {
    live_source_t source(p);
    while (pkt && p->active_task_video_rx.load()) {
      source.close();
      if (protocol == Protocol_RTPUDP) {
        // Without its description the RTP source cannot come back by
        // itself: the host has to start it again.
        if (!source.open_sdp()) break;
      } else if (!source.open_network(protocol)) {
        break;
      }
      AVFormatContext* fmt = source.fmt();
      pes_pictures.reset(fmt);
      mark_clock(p);
      bool reopen = false;
      while (!reopen && p->active_task_video_rx.load()) {
        if (av_read_frame(fmt, pkt.get()) < 0) {
          if (!p->active_task_video_rx.load()) break;
          syslog_message(syslog_id_parser_info, "read bad packet \n");
          if (reopens_on_errors(protocol) && errors.on_error()) reopen = true;
          continue;
        }
        if (pkt->stream_index >= 0 && (unsigned)pkt->stream_index < fmt->nb_streams) {
          mark_clock(p);
          errors.on_packet();
          AVPacket* out[pes_pictures_t::kMaxOut] = {pkt.get()};
          int n = 1;
          if (fmt->streams[pkt->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
            n = pes_pictures.on_video_packet(fmt, pkt.get(), out);
          for (int i = 0; i < n; ++i) route_packet(p, fmt, out[i], &audio_map, &outputs);
        }
        av_packet_unref(pkt.get());
      }
    }
    outputs.close(p);
    // Only its own: a playback may be decoding beside it.
    for (int i = 0; i < kDecodeSlots; ++i) stop_decode_slot(p, i, STREAMING_APP);
  }
  latency_trace_flush();
  return nullptr;
}

// The demuxed inputs. All of them hand their packets to the recorder.
extern const input_desc_t udp_stream_input = {
    .name = "MPEG-TS and H.264 over UDP",
    .protocols = {Protocol_UDPTS, Protocol_RAW_H264},
    .task = task_gen_rx,
    .priority = kPriorityAbove,
    .records = 1,
    .ports = kInputPortRx,
};

namespace {

// The source URL of an input that connects out.
void network_source(playhandle_t* p, const streaming_setup_t* s) {
  auto build_url = [p](const char* fmt, const char* a, int port, const char* b) {
    size_t n = strlen(a) + strlen(b) + 100;
    char* u = static_cast<char*>(malloc(n));
    if (!u) return;
    snprintf(u, n, fmt, a, port, b);
    free(p->url);
    p->url = u;
  };
  switch (s->protocol) {
    case Protocol_RTSPUDP:
    case Protocol_RTSPTCP:
      if (s->rtsp_url && s->rtsp_sdp) build_url("rtsp://%s:%d/%s", s->rtsp_url, s->rtsp_port, s->rtsp_sdp);
      break;
    case Protocol_RTMP:
      build_url("rtmp://%s:%d/live/%s", s->rtmp_url ? s->rtmp_url : "", s->rtmp_port, s->rtmp_sdp ? s->rtmp_sdp : "");
      break;
    case Protocol_HTTP:
      if (s->rtsp_url) replace_text(&p->url, s->rtsp_url);
      break;
    default:
      break;
  }
}

}  // namespace

// These connect out: no local port of their own to check.
extern const input_desc_t network_stream_input = {
    .name = "RTSP, RTMP and HTTP",
    .protocols = {Protocol_RTSPUDP, Protocol_RTSPTCP, Protocol_RTMP, Protocol_HTTP},
    .task = task_gen_rx,
    .priority = kPriorityAbove,
    .settings = network_source,
    .records = 1,
};

// RTCP arrives on the port after the stream's; the input never joins a
// group, so its ports are unicast.
extern const input_desc_t rtp_stream_input = {
    .name = "RTP",
    .protocols = {Protocol_RTPUDP},
    .task = rtp_task,
    .priority = kPriorityNormal,
    .records = 1,
    .ports = kInputPortRx | kInputPortRxNext | kInputPortUnicast,
};
