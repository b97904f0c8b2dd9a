// What the engine should show for a board_sim run: the simulator's dump
// (access units, boxes, flags of every packet) decoded here with FFmpeg and
// composed by a reference written from the pairing rules, independently of
// the engine's code.
#ifndef TESTS_BOARD_ORACLE_H
#define TESTS_BOARD_ORACLE_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

namespace oracle {

// The target rectangle in the frame, and in sw and sh the size of the area read from the object
// picture at the same x, y.
struct box_t {
  int x, y, w, h, sw, sh;
};

// One line of packets.txt. The indexes obj and bg count access units within their own dumped
// stream, with -1 for a packet that carries none.
struct packet_t {
  int index = 0, sent = 0;
  long long t_us = 0;
  int bits = 0, del = 0, prev = 0;
  int obj = -1, bg = -1, still = -1;
  size_t obj_size = 0, bg_size = 0, still_size = 0;
  int obj_key = 0;
  std::vector<box_t> boxes;
  std::string fault;
};

inline std::vector<packet_t> read_packets(const std::string& path) {
  std::vector<packet_t> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    packet_t p;
    std::string w;
    size_t nboxes = 0;
    // Fields are read by position: each label is swallowed into w unchecked, so the order here
    // must match the dump's.
    s >> w >> p.index >> w >> p.sent >> w >> p.t_us >> w >> p.bits >> w >> p.del >> w >> p.prev >> w >> p.obj >>
        p.obj_size >> p.obj_key >> w >> p.bg >> p.bg_size >> w >> p.still >> p.still_size >> w >> nboxes;
    for (size_t i = 0; i < nboxes; ++i) {
      box_t b;
      char c;
      s >> b.x >> c >> b.y >> c >> b.w >> c >> b.h >> c >> b.sw >> c >> b.sh;
      p.boxes.push_back(b);
    }
    s >> w >> p.fault;
    out.push_back(p);
  }
  return out;
}

using image = std::vector<uint8_t>;  // RGB24, width * height * 3

// Decodes a dumped stream access unit by access unit to RGB24 at w x h.
inline std::vector<image> decode_stream(const std::string& path, const std::vector<size_t>& sizes, int w, int h) {
  // Gets one entry per access unit, left empty when the decoder returns no picture, so that a
  // packet's index still finds its own image.
  std::vector<image> out;
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  // Frame threading would delay the output, while the loop expects each unit's picture right after
  // sending it.
  ctx->thread_count = 1;
  avcodec_open2(ctx, codec, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* f = av_frame_alloc();
  size_t off = 0;
  for (size_t n : sizes) {
    std::vector<uint8_t> au(all.begin() + (long)off, all.begin() + (long)(off + n));
    off += n;
    pkt->data = au.data();
    pkt->size = (int)au.size();
    image img;
    if (avcodec_send_packet(ctx, pkt) == 0 && avcodec_receive_frame(ctx, f) == 0) {
      SwsContext* s = sws_getContext(f->width, f->height, (AVPixelFormat)f->format, w, h, AV_PIX_FMT_RGB24,
                                     SWS_BICUBIC, nullptr, nullptr, nullptr);
      img.assign((size_t)w * h * 3, 0);
      uint8_t* d[1] = {img.data()};
      int l[1] = {w * 3};
      sws_scale(s, f->data, f->linesize, 0, f->height, d, l);
      sws_freeContext(s);
    }
    out.push_back(img);
  }
  av_frame_free(&f);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return out;
}

// Also applied to the frames the overlay callback receives, so equal pictures compare as equal
// numbers on both sides.
inline uint64_t fnv(const uint8_t* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// The expected frame of every packet the engine should show, by packet
// index. Packets that show nothing (object stream not yet at a key picture)
// have no entry.
// With `every_packet`, packets the simulator broke or did not send are
// predicted too, as if they had arrived whole.
inline std::map<int, image> expected_frames(const std::string& dir, int w, int h, const image& start_bg = {},
                                            bool every_packet = false) {
  std::vector<packet_t> pk = read_packets(dir + "/packets.txt");
  std::vector<size_t> obj_sizes, bg_sizes;
  for (const packet_t& p : pk) {
    if (p.obj >= 0) obj_sizes.push_back(p.obj_size);
    if (p.bg >= 0) bg_sizes.push_back(p.bg_size);
  }
  std::vector<image> objs = decode_stream(dir + "/obj.hevc", obj_sizes, w, h);
  std::vector<image> bgs = decode_stream(dir + "/bg.hevc", bg_sizes, w, h);
  std::map<int, image> out;
  std::vector<box_t> prev, prev_prev;
  image black((size_t)w * h * 3, 0);
  image prev_obj = black, prev_bg = start_bg.empty() ? black : start_bg;
  bool have_bg = !start_bg.empty(), obj_started = false;
  for (const packet_t& p : pk) {
    if (!every_packet && (!p.sent || p.fault != "-")) continue;
    const std::vector<box_t>* list = &prev;
    image obj;
    if (p.obj >= 0) {
      if (!obj_started && !p.obj_key) continue;  // the decoder waits for a key picture
      obj_started = true;
      obj = objs[(size_t)p.obj];
      prev_obj = obj;
    } else if (p.del) {
      prev.clear();
      prev_prev.clear();
      prev_obj = black;
      obj = black;
    } else {
      list = &prev_prev;
      obj = prev_obj;
    }
    image canvas;
    bool fresh = false;
    // A packet with the background bit shows clean, also when its picture
    // is taken as a still.
    fresh = (p.bits & 4) != 0;
    if (p.bg >= 0) {
      canvas = bgs[(size_t)p.bg];
      prev_bg = canvas;
      have_bg = true;
    } else if (have_bg && p.prev) {
      canvas = prev_bg;
    } else {
      canvas = black;
    }
    if (!fresh) {
      for (const box_t& b : *list) {
        if (b.x < 0 || b.y < 0 || b.x >= w || b.y >= h || b.w <= 0 || b.h <= 0 || b.sw <= 0 || b.sh <= 0) continue;
        float sx = (float)b.sw / (float)b.w, sy = (float)b.sh / (float)b.h;
        for (int y = 0; y <= b.h - 3; ++y)
          for (int x = 0; x <= b.w - 3; ++x) {
            int dx = b.x + x + 1, dy = b.y + y + 1;
            int ox = b.x + (int)((float)x * sx) + 1, oy = b.y + (int)((float)y * sy) + 1;
            if (dx >= w || dy >= h || ox >= w || oy >= h) continue;
            memcpy(&canvas[((size_t)dy * w + dx) * 3], &obj[((size_t)oy * w + ox) * 3], 3);
          }
      }
    }
    out[p.index] = canvas;
    if ((p.bits & 1) && !p.boxes.empty()) {
      prev_prev = prev;
      prev = p.boxes;
    }
  }
  return out;
}

}  // namespace oracle

#endif
