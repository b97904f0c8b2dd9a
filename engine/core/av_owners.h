// Owners for FFmpeg objects, so every early return releases what was taken.
#ifndef CORVANO_AV_OWNERS_H
#define CORVANO_AV_OWNERS_H

#include <stdint.h>
#include <stdlib.h>

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavfilter/avfilter.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

struct codec_context_free {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct frame_free {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct packet_free {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct filter_graph_free {
  void operator()(AVFilterGraph* g) const { avfilter_graph_free(&g); }
};
struct sws_free {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
// An output context writing through a custom I/O context: the buffer and
// the I/O context are ours to free, then the context.
struct output_context_free {
  void operator()(AVFormatContext* c) const {
    if (!c) return;
    if (c->pb) {
      av_freep(&c->pb->buffer);
      avio_context_free(&c->pb);
    }
    avformat_free_context(c);
  }
};
struct malloc_free {
  void operator()(uint8_t* b) const { free(b); }
};

using codec_context_ptr = std::unique_ptr<AVCodecContext, codec_context_free>;
using frame_ptr = std::unique_ptr<AVFrame, frame_free>;
using packet_ptr = std::unique_ptr<AVPacket, packet_free>;
using filter_graph_ptr = std::unique_ptr<AVFilterGraph, filter_graph_free>;
using sws_ptr = std::unique_ptr<SwsContext, sws_free>;
using output_context_ptr = std::unique_ptr<AVFormatContext, output_context_free>;
using bytes_ptr = std::unique_ptr<uint8_t, malloc_free>;

#endif
