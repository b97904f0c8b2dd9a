// MPEG-TS over UDP (unicast and multicast) and raw H.264 over UDP, from a
// real ffmpeg sender, through the loaded library; garbage datagrams and a
// stream with corrupt video payload.
#include <random>

#include "live_fixture.h"

namespace {

using peers::ffmpeg_args;
using peers::LiveTest;

constexpr int kSeconds = 60;  // upper bound of every sender's run

streaming_setup_t udp_setup(int protocol, int port, uint32_t group = 0) {
  streaming_setup_t s{};
  s.protocol = protocol;
  s.port = port;
  s.multicast_addr = group;
  s.src_app = STREAMING_APP;
  return s;
}

std::vector<std::string> ts_sender(const std::string& url) {
  auto a = peers::concat(ffmpeg_args({}), peers::live_video_input("320x240"));
  a = peers::concat(a, {"-f", "lavfi", "-i", "sine=frequency=440"});
  a = peers::concat(a, peers::live_video_codec(kSeconds));
  return peers::concat(a, {"-c:a", "mp2", "-f", "mpegts", url});
}

TEST_F(LiveTest, UnicastTsWithHardwareWishDecodesInSoftware) {
  const int port = peers::free_udp_port();
  const std::string url = "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316";
  start(udp_setup(Protocol_UDPTS, port), /*hw_acc=*/1);
  ASSERT_TRUE(peer_.start(ts_sender(url), dir_ + "/sender.out"));
  expect_stream(320, 240, 25, peers::kSenderKbps);
  EXPECT_EQ(api()->Corvano_get_audio_ch_count(eng_.h()), 1);
  expect_comes_back([&] { peer_.start(ts_sender(url), dir_ + "/sender.out"); }, 15000);
  expect_quick_stop();
  EXPECT_GE(count_lines("udp protocol"), 1);
}

TEST_F(LiveTest, MulticastTs) {
  const int port = peers::free_udp_port();
  const uint32_t group = peers::test_group();
  if (!peers::multicast_works(group, port)) GTEST_SKIP() << "this machine does not loop multicast back";
  const std::string url =
      "udp://" + peers::addr_text(group) + ":" + std::to_string(port) + "?pkt_size=1316&ttl=1";
  start(udp_setup(Protocol_UDPTS, port, group));
  ASSERT_TRUE(peer_.start(ts_sender(url), dir_ + "/sender.out"));
  expect_stream(320, 240, 25, peers::kSenderKbps);
  expect_comes_back([&] { peer_.start(ts_sender(url), dir_ + "/sender.out"); }, 15000);
  expect_quick_stop();
}

TEST_F(LiveTest, RawH264OverUdp) {
  const int port = peers::free_udp_port();
  const std::string url = "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316";
  auto sender = peers::concat(peers::concat(ffmpeg_args({}), peers::live_video_args("320x240", kSeconds)),
                              {"-f", "h264", url});
  start(udp_setup(Protocol_RAW_H264, port));
  ASSERT_TRUE(peer_.start(sender, dir_ + "/sender.out"));
  ASSERT_TRUE(wait_pictures(40, 20000)) << pics_.count;
  EXPECT_EQ(pics_.width, 320);
  EXPECT_EQ(pics_.height, 240);
  expect_quick_stop();
}

TEST_F(LiveTest, GarbageDatagramsDoNotStopThePictures) {
  const int port = peers::free_udp_port();
  const std::string url = "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316";
  start(udp_setup(Protocol_UDPTS, port));
  ASSERT_TRUE(peer_.start(ts_sender(url), dir_ + "/sender.out"));
  ASSERT_TRUE(wait_pictures(25, 20000));

  std::mt19937 rng(7);
  peers::UdpSender s;
  std::vector<uint8_t> d(1500);
  for (int i = 0; i < 600; ++i) {
    size_t n = rng() % d.size();
    for (auto& b : d) b = (uint8_t)rng();
    // Some look like TS: sync bytes every 188 bytes.
    if (i % 3 == 0)
      for (size_t k = 0; k < n; k += 188) d[k] = 0x47;
    s.send(d.data(), n, port);
    if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(wait_pictures(50, 10000)) << "pictures must go on after the garbage";
  expect_quick_stop();
}

// Overwrites the payload of the video packets in [from, to) of a TS file
// with noise, keeping TS and PES headers intact.
void corrupt_video(std::string* ts, size_t from, size_t to, int video_pid) {
  std::mt19937 rng(11);
  for (size_t off = from - from % 188; off + 188 <= to && off + 188 <= ts->size(); off += 188) {
    auto* p = reinterpret_cast<uint8_t*>(&(*ts)[off]);
    if (p[0] != 0x47) continue;
    int pid = ((p[1] & 0x1F) << 8) | p[2];
    if (pid != video_pid || !(p[3] & 0x10)) continue;
    size_t start = 4;
    if (p[3] & 0x20) start += 1 + p[4];
    if (p[1] & 0x40) start += 9 + (start + 8 < 188 ? p[start + 8] : 0);
    for (size_t i = start; i < 188; ++i) p[i] = (uint8_t)rng();
  }
}

TEST_F(LiveTest, CorruptVideoPayloadPicturesComeBackWithTheNextKeyFrame) {
  const std::string file = dir_ + "/clean.ts";
  peers::Proc make(peers::concat(ffmpeg_args({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", "6"}),
                                 {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25",
                                  "-pix_fmt", "yuv420p", "-f", "mpegts", file}));
  ASSERT_TRUE(make.wait_exit(60000));
  std::string ts = peers::read_file(file);
  ASSERT_GT(ts.size(), 188u * 100);
  // Seconds 2 to 3.5 of 6 (ffmpeg puts the first video stream on PID 0x100).
  corrupt_video(&ts, ts.size() * 2 / 6, ts.size() * 7 / 12, 0x100);

  const int port = peers::free_udp_port();
  start(udp_setup(Protocol_UDPTS, port));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Paced like a live sender: the file's six seconds in six seconds.
  peers::UdpSender s;
  const size_t chunk = 7 * 188;
  const size_t chunks = (ts.size() + chunk - 1) / chunk;
  const int64_t t0 = peers::now_ms();
  int at_clean_end = 0;
  for (size_t i = 0; i < chunks; ++i) {
    int64_t due = t0 + (int64_t)(6000.0 * (double)i / (double)chunks);
    while (peers::now_ms() < due) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    size_t off = i * chunk;
    s.send(ts.data() + off, std::min(chunk, ts.size() - off), port);
    if (i == chunks * 3 / 4) at_clean_end = pics_.count;
  }
  // The last quarter is clean: it is shown again once a key frame came.
  EXPECT_TRUE(wait_pictures(0, 2000));
  EXPECT_GT(pics_.count - at_clean_end, 15) << "pictures of the clean tail";
  EXPECT_EQ(pics_.width, 320);
  expect_quick_stop();
}

// Gap before each of the last pictures of a paced stream below.
constexpr int kSlowGapMs = 400;

// Offsets of the first TS packet of every video PES (ffmpeg puts video on
// PID 0x100).
std::vector<size_t> video_pes_starts(const std::string& ts) {
  std::vector<size_t> starts;
  for (size_t off = 0; off + 188 <= ts.size(); off += 188) {
    const auto* p = reinterpret_cast<const uint8_t*>(ts.data() + off);
    if (p[0] == 0x47 && (p[1] & 0x40) && (((p[1] & 0x1F) << 8) | p[2]) == 0x100) starts.push_back(off);
  }
  return starts;
}

// The frame number painted into each picture of the stream below: bit k is a
// white box at (kBitX0 + k * kBitStep, kBitY) on a black strip.
constexpr int kBits = 8, kBitX0 = 8, kBitStep = 36, kBitY = 8, kBitSize = 24;

// The painted frame number on a black strip over the test picture; with
// noise, pictures that compress badly.
std::string painted_numbers_filter(const std::string& size = "320x240", bool noise = false) {
  std::string f = "testsrc2=size=" + size + ":rate=25" + (noise ? ",noise=alls=30:allf=t" : "") +
                  ",drawbox=x=0:y=0:w=iw:h=40:color=black:t=fill";
  for (int k = 0; k < kBits; ++k)
    f += ",drawbox=x=" + std::to_string(kBitX0 + k * kBitStep) + ":y=" + std::to_string(kBitY) +
         ":w=" + std::to_string(kBitSize) + ":h=" + std::to_string(kBitSize) +
         ":color=white:t=fill:enable='gt(bitand(n," + std::to_string(1 << k) + "),0)'";
  return f;
}

// Five seconds of numbered 320x240 pictures as MPEG-TS, one picture per PES
// packet, no B-frames, a key frame a second. False when ffmpeg failed.
bool write_numbered_ts(const std::string& file) {
  peers::Proc make(peers::concat(ffmpeg_args({"-f", "lavfi", "-i", painted_numbers_filter(), "-t", "5"}),
                                 {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25",
                                  "-bf", "0", "-crf", "18", "-pix_fmt", "yuv420p", "-f", "mpegts", file}));
  return make.wait_exit(60000);
}

// TS bytes to a port in datagrams of up to 7 TS packets; gently, with a
// short pause every 64 datagrams, for bursts that could overrun a busy
// reader's socket.
void send_ts(const peers::UdpSender& s, const char* data, size_t size, int port, bool gently = false) {
  constexpr size_t kDatagram = 7 * 188;
  for (size_t off = 0; off < size; off += kDatagram) {
    s.send(data + off, std::min(kDatagram, size - off), port);
    if (gently && (off / kDatagram) % 64 == 63) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The highest painted number the overlay callback has seen.
struct Numbers {
  std::atomic<int> highest{-1};
  std::atomic<int> count{0};
  static void on_picture(void* param, int32_t, uint32_t, int32_t w, int32_t h, int32_t stride, void* pixels, void*) {
    Numbers* n = static_cast<Numbers*>(param);
    if (w < 320 || h < 40) return;
    int v = 0;
    for (int k = 0; k < kBits; ++k) {
      const uint8_t* px = static_cast<const uint8_t*>(pixels) + (size_t)(kBitY + kBitSize / 2) * stride +
                          (size_t)(kBitX0 + k * kBitStep + kBitSize / 2) * 4;
      if ((px[0] + px[1] + px[2]) / 3 > 128) v |= 1 << k;
    }
    if (v > n->highest.load()) n->highest = v;
    n->count++;
  }
};

// A picture is shown once its PES packet is complete, which the demuxer
// learns from the first TS packet of the next PES: the stream stops right
// there, and the last complete picture must still arrive, not wait for a
// picture after it that never comes.
TEST_F(LiveTest, LastCompletePictureIsShownWithoutThePictureAfterIt) {
  const std::string file = dir_ + "/numbered.ts";
  ASSERT_TRUE(write_numbered_ts(file));
  const std::string ts = peers::read_file(file);
  const std::vector<size_t> pes_starts = video_pes_starts(ts);
  ASSERT_GE(pes_starts.size(), 110u);
  const int last = 100;  // pictures 0 .. last are sent whole

  const int port = peers::free_udp_port();
  start(udp_setup(Protocol_UDPTS, port));
  Numbers numbers;
  api()->Corvano_register_user_overlay(eng_.h(), Numbers::on_picture, &numbers);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Paced a picture per 40 ms, in datagrams of up to 7 TS packets that end
  // where a picture ends; the stream ends one TS packet into picture last + 1.
  // The last pictures come slowly: a busy display may drop a picture that
  // finds the one before it still waiting, never one that comes alone.
  peers::UdpSender s;
  auto send_range = [&](size_t from, size_t to) { send_ts(s, ts.data() + from, to - from, port); };
  send_range(0, pes_starts[0]);
  int64_t due = peers::now_ms();
  for (int k = 0; k <= last + 1; ++k) {
    due += k >= last - 1 ? kSlowGapMs : 40;
    while (peers::now_ms() < due) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (k <= last)
      send_range(pes_starts[(size_t)k], pes_starts[(size_t)k + 1]);
    else
      send_range(pes_starts[(size_t)k], pes_starts[(size_t)k] + 188);
  }
  EXPECT_TRUE(peers::wait_until([&] { return numbers.highest.load() >= last; }, 10000))
      << "highest picture shown: " << numbers.highest.load() << " of " << numbers.count.load();
  // Nothing of the picture after it: it was never sent whole.
  EXPECT_EQ(numbers.highest.load(), last);
  expect_quick_stop();
}

// MPEG-TS of pictures each split over two PES packets (the second half
// without a time stamp), as some senders write it: PAT and PMT copied from an
// ffmpeg-made file, video on PID 0x100.
class SplitPesMuxer {
 public:
  SplitPesMuxer(std::string pat, std::string pmt) : pat_(std::move(pat)), pmt_(std::move(pmt)) {}

  // The TS packets of one picture: PAT and PMT first when asked, then the
  // picture cut in the middle into two PES packets.
  std::string picture(const std::string& au, int64_t pts, bool tables) {
    std::string out = tables ? pat_ + pmt_ : std::string();
    const size_t half = au.size() / 2;
    out += pes(au.substr(0, half), pts);
    out += pes(au.substr(half), -1);
    return out;
  }

 private:
  std::string pes(const std::string& payload, int64_t pts) {
    std::string h = {0, 0, 1, (char)0xE0, 0, 0, (char)0x80};
    if (pts >= 0) {
      h += {(char)0x80, 5, (char)(0x21 | ((pts >> 29) & 0x0E)), (char)(pts >> 22), (char)(0x01 | ((pts >> 14) & 0xFE)),
            (char)(pts >> 7), (char)(0x01 | ((pts << 1) & 0xFE))};
    } else {
      h += {0, 0};
    }
    const std::string data = h + payload;
    std::string out;
    for (size_t off = 0; off < data.size();) {
      const size_t left = data.size() - off;
      std::string p = {0x47, (char)((off == 0 ? 0x40 : 0) | 0x01), 0x00, 0};
      if (left >= 184) {
        p[3] = (char)(0x10 | cc_);
        p += data.substr(off, 184);
        off += 184;
      } else {
        // The last packet: an adaptation field of stuffing fills it up.
        const size_t af = 183 - left;
        p[3] = (char)(0x30 | cc_);
        p += (char)af;
        if (af > 0) {
          p += (char)0x00;
          p += std::string(af - 1, (char)0xFF);
        }
        p += data.substr(off);
        off = data.size();
      }
      cc_ = (cc_ + 1) & 0x0F;
      out += p;
    }
    return out;
  }

  std::string pat_, pmt_;
  int cc_ = 0;
};

// Pictures that span PES packets: the parser has to find picture ends again,
// so every picture is shown whole, and the last one waits for the start of
// the picture after it.
TEST_F(LiveTest, PicturesSplitOverPesPacketsAreJoinedAgain) {
  const std::string file = dir_ + "/numbered.ts";
  const std::string es = dir_ + "/numbered.h264";
  ASSERT_TRUE(write_numbered_ts(file));
  peers::Proc extract(
      ffmpeg_args({"-i", file, "-c", "copy", "-bsf:v", "h264_metadata=aud=insert", "-f", "h264", es}));
  ASSERT_TRUE(extract.wait_exit(60000));
  const std::string ts = peers::read_file(file);
  const std::string h264 = peers::read_file(es);
  std::string pat, pmt;
  for (size_t off = 0; off + 188 <= ts.size() && (pat.empty() || pmt.empty()); off += 188) {
    const int pid = ((ts[off + 1] & 0x1F) << 8) | (uint8_t)ts[off + 2];
    if (pid == 0 && pat.empty()) pat = ts.substr(off, 188);
    if (pid == 0x1000 && pmt.empty()) pmt = ts.substr(off, 188);
  }
  ASSERT_FALSE(pat.empty());
  ASSERT_FALSE(pmt.empty());
  // Access units begin with the delimiter inserted above.
  const std::string aud("\0\0\0\x01\x09", 5);
  std::vector<std::string> aus;
  for (size_t at = h264.find(aud); at != std::string::npos;) {
    size_t next = h264.find(aud, at + aud.size());
    aus.push_back(h264.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  ASSERT_GE(aus.size(), 110u);
  const int last = 100;

  const int port = peers::free_udp_port();
  start(udp_setup(Protocol_UDPTS, port));
  Numbers numbers;
  api()->Corvano_register_user_overlay(eng_.h(), Numbers::on_picture, &numbers);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  SplitPesMuxer mux(pat, pmt);
  peers::UdpSender s;
  auto send = [&](const std::string& d) { send_ts(s, d.data(), d.size(), port); };
  int64_t due = peers::now_ms();
  for (int k = 0; k <= last + 1; ++k) {
    due += k >= last - 2 ? kSlowGapMs : 40;
    while (peers::now_ms() < due) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string pic = mux.picture(aus[(size_t)k], 126000 + 3600 * (int64_t)k, k % 25 == 0);
    // Of the picture after the last, the first TS packet: it ends the last PES.
    send(k <= last ? pic : pic.substr(0, 188));
  }
  EXPECT_TRUE(peers::wait_until([&] { return numbers.highest.load() >= last - 1; }, 10000))
      << "highest picture shown: " << numbers.highest.load() << " of " << numbers.count.load();
  // Nothing more comes: the count stays for half a second.
  EXPECT_TRUE(peers::wait_until(
      [&] {
        int c = numbers.count.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return numbers.count.load() == c;
      },
      10000));
  // Picture `last` is complete, but only the start of the one after it shows
  // where it ends; a first half shown alone would have its number.
  EXPECT_EQ(numbers.highest.load(), last - 1);
  EXPECT_GT(numbers.count.load(), 50);
  expect_quick_stop();
  EXPECT_EQ(count_lines("pictures span PES packets"), 1);
}

// Pictures larger than the demuxer's PES buffer (200 KiB) leave it in
// pieces: they are put together again before anything takes them, and the
// last one still comes without the picture after it.
TEST_F(LiveTest, PicturesLargerThanTheDemuxerBufferArriveWhole) {
  const std::string file = dir_ + "/large.ts";
  peers::Proc make(peers::concat(ffmpeg_args({"-f", "lavfi", "-i", painted_numbers_filter("640x480", true), "-t", "2"}),
                                 {"-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-g", "1", "-pix_fmt",
                                  "yuv420p", "-f", "mpegts", file}));
  ASSERT_TRUE(make.wait_exit(60000));
  const std::string ts = peers::read_file(file);
  const std::vector<size_t> pes_starts = video_pes_starts(ts);
  ASSERT_GE(pes_starts.size(), 40u);
  ASSERT_GT(pes_starts[11] - pes_starts[10], 300000u) << "the pictures must be larger than the demuxer's buffer";
  const int last = 30;

  const int port = peers::free_udp_port();
  start(udp_setup(Protocol_UDPTS, port));
  Numbers numbers;
  api()->Corvano_register_user_overlay(eng_.h(), Numbers::on_picture, &numbers);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  peers::UdpSender s;
  // Gently: 300 KiB at once could overrun a busy reader's socket.
  auto send_range = [&](size_t from, size_t to) { send_ts(s, ts.data() + from, to - from, port, true); };
  send_range(0, pes_starts[0]);
  int64_t due = peers::now_ms();
  for (int k = 0; k <= last + 1; ++k) {
    due += k >= last - 1 ? kSlowGapMs : 80;
    while (peers::now_ms() < due) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    send_range(pes_starts[(size_t)k], k <= last ? pes_starts[(size_t)k + 1] : pes_starts[(size_t)k] + 188);
  }
  EXPECT_TRUE(peers::wait_until([&] { return numbers.highest.load() >= last; }, 15000))
      << "highest picture shown: " << numbers.highest.load() << " of " << numbers.count.load();
  EXPECT_EQ(numbers.highest.load(), last);
  expect_quick_stop();
  // Pieces are not pictures split by the sender.
  EXPECT_EQ(count_lines("pictures span PES packets"), 0);
}

TEST_F(LiveTest, StopWhileWaitingForASilentSource) {
  start(udp_setup(Protocol_UDPTS, peers::free_udp_port()));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  expect_quick_stop();
  EXPECT_EQ(pics_.count, 0);
}

}  // namespace
