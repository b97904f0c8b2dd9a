// The file player's packet path with bytes of any content as the file:
// the MPEG-TS demuxer reading it from memory, the packet type look-up, and
// the route stream re-multiplexing every packet.
#include <stdint.h>
#include <string.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "file_player.h"
#include "route_stream.h"

namespace {

struct mem_t {
  const uint8_t* data;
  size_t size, pos;
};

int read_mem(void* opaque, uint8_t* buf, int n) {
  mem_t* m = static_cast<mem_t*>(opaque);
  size_t left = m->size - m->pos;
  if (left == 0) return AVERROR_EOF;
  size_t k = left < (size_t)n ? left : (size_t)n;
  memcpy(buf, m->data + m->pos, k);
  m->pos += k;
  return (int)k;
}

void sink(void*, uint8_t*, int32_t) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  av_log_set_level(AV_LOG_QUIET);
  mem_t m{data, size, 0};
  uint8_t* buf = static_cast<uint8_t*>(av_malloc(4096));
  AVIOContext* io = avio_alloc_context(buf, 4096, 0, &m, read_mem, nullptr, nullptr);
  AVFormatContext* fmt = avformat_alloc_context();
  fmt->pb = io;
  fmt->probesize = 200000;
  if (avformat_open_input(&fmt, nullptr, av_find_input_format("mpegts"), nullptr) == 0) {
    if (avformat_find_stream_info(fmt, nullptr) >= 0) {
      stream_h_t route = stream_open(fmt, sink, nullptr);
      AVPacket* pkt = av_packet_alloc();
      for (int i = 0; i < 2000 && av_read_frame(fmt, pkt) >= 0; ++i) {
        get_pkt_type(fmt, pkt);
        stream_puts(route, pkt);
        av_packet_unref(pkt);
      }
      av_packet_free(&pkt);
      stream_close(route);
    }
    avformat_close_input(&fmt);
  } else {
    avformat_free_context(fmt);
  }
  av_freep(&io->buffer);
  avio_context_free(&io);
  return 0;
}
