// Decoded pictures of a media file, one by one (FFmpeg's demuxer and
// decoder). Shared by the stabiliser tests and benchmarks.
#ifndef TESTS_STABILIZER_FILE_FRAMES_H
#define TESTS_STABILIZER_FILE_FRAMES_H

#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "av_owners.h"

// The decoded pictures of a file, one after the other.
class FileFrames {
 public:
  explicit FileFrames(const std::string& path) {
    if (avformat_open_input(&fmt_, path.c_str(), nullptr, nullptr) < 0) return;
    if (avformat_find_stream_info(fmt_, nullptr) < 0) return;
    stream_ = av_find_best_stream(fmt_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (stream_ < 0) return;
    const AVCodecParameters* par = fmt_->streams[stream_]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    ctx_.reset(avcodec_alloc_context3(codec));
    if (!ctx_ || avcodec_parameters_to_context(ctx_.get(), par) < 0 || avcodec_open2(ctx_.get(), codec, nullptr) < 0)
      ctx_.reset();
  }
  ~FileFrames() { avformat_close_input(&fmt_); }
  bool ok() const { return ctx_ != nullptr; }

  // The next picture; null at the end.
  frame_ptr next() {
    frame_ptr f(av_frame_alloc());
    packet_ptr pkt(av_packet_alloc());
    while (ok()) {
      if (avcodec_receive_frame(ctx_.get(), f.get()) == 0) return f;
      if (ended_) return nullptr;
      if (av_read_frame(fmt_, pkt.get()) < 0) {
        ended_ = true;
        avcodec_send_packet(ctx_.get(), nullptr);
        continue;
      }
      if (pkt->stream_index == stream_) avcodec_send_packet(ctx_.get(), pkt.get());
      av_packet_unref(pkt.get());
    }
    return nullptr;
  }

 private:
  AVFormatContext* fmt_ = nullptr;
  int stream_ = -1;
  codec_context_ptr ctx_;
  bool ended_ = false;
};

#endif
