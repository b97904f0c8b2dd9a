// Every camera format and stream form the GigE input takes, sent by
// tools/gvsp_sender to the loaded library: the picture the host is shown has
// the colours ffmpeg gives the same camera bytes, and the raw recording holds
// the camera's bytes with a side file that names their format and size.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "gige_camera.h"
#include "live_peers.h"

using namespace peers;

namespace {

// The newest picture the display handed to the host.
struct Shown {
  std::mutex lock;
  std::vector<uint8_t> rgba;
  int width = 0, height = 0, stride = 0;
  std::atomic<int> count{0};

  static void on_picture(void* param, int32_t, uint32_t, int32_t w, int32_t h, int32_t stride, void* pixels, void*) {
    Shown* s = static_cast<Shown*>(param);
    {
      std::lock_guard<std::mutex> lk(s->lock);
      const uint8_t* p = static_cast<const uint8_t*>(pixels);
      s->rgba.assign(p, p + (size_t)stride * h);
      s->width = w;
      s->height = h;
      s->stride = stride;
    }
    s->count++;
  }
};

struct form_case {
  const char* name;
  const char* sender_format;
  std::vector<std::string> sender_args;  // the stream's form
  const char* ffmpeg_fmt;                 // the reference's input format
  int unpack_bits;                        // packed grey: unpacked here to 16 bits first
  bool gev_packing;                       // two pixels in three bytes (else a bit stream)
  const char* side_name;                  // what the side file calls the format
};
void PrintTo(const form_case& c, std::ostream* os) { *os << c.name; }

// Packed grey unpacked by this test's own reading of the layouts, into
// little-endian 16-bit values ffmpeg can read as gray10le / gray12le.
std::string unpack_reference(const std::string& packed, int bits, bool gev, int pixels) {
  std::string out((size_t)pixels * 2, '\0');
  const uint8_t* p = reinterpret_cast<const uint8_t*>(packed.data());
  for (int i = 0; i < pixels; ++i) {
    unsigned v = 0;
    if (gev) {
      const size_t at = (size_t)(i / 2) * 3;
      if (at + 3 > packed.size()) break;
      const int lo = bits - 8;
      v = i % 2 == 0 ? (unsigned)(p[at] << lo) | (p[at + 1] & ((1u << lo) - 1))
                     : (unsigned)(p[at + 2] << lo) | ((p[at + 1] >> 4) & ((1u << lo) - 1));
    } else {
      for (int b = 0; b < bits; ++b) {
        const size_t bit = (size_t)i * bits + b;
        if (bit / 8 < packed.size() && (p[bit / 8] >> (bit % 8) & 1)) v |= 1u << b;
      }
    }
    out[2 * i] = (char)(v & 0xFF);
    out[2 * i + 1] = (char)(v >> 8);
  }
  return out;
}

// A headless instance showing the GigE stream on `port` to `overlay`, and
// recording it raw into `record_dir` unless that is empty.
template <class Overlay>
int start_gige(Engine& eng, int port, Overlay overlay, void* param, const std::string& record_dir) {
  eng.open();
  eng.api()->Corvano_register_user_overlay(eng.h(), overlay, param);
  streaming_setup_t s{};
  s.protocol = Protocol_Gige;
  s.port = port;
  eng.api()->Corvano_set_streaming_param(eng.h(), s);
  int mask = 1 << STREAMING_BIT;
  if (!record_dir.empty()) {
    record_setup_t r{};
    snprintf(r.directory_path, sizeof(r.directory_path), "%s", record_dir.c_str());
    eng.api()->Corvano_set_record_param(eng.h(), r);
    mask |= 1 << RECORD_BIT;
  }
  return eng.api()->Corvano_start(eng.h(), mask);
}

class GigeForms : public ::testing::TestWithParam<form_case> {};

TEST_P(GigeForms, ShownInTheReferenceColoursAndRecordedAsSent) {
  const form_case c = GetParam();
  const int w = 160, h = 120;
  Engine eng;
  ASSERT_NE(eng.api(), nullptr) << "libcorvano64.so not loadable from " << bin_dir();
  const std::string dir = make_temp_dir("gige-forms");
  const int port = free_udp_port();
  Shown shown;
  ASSERT_EQ(start_gige(eng, port, Shown::on_picture, &shown, dir), 0);

  const std::string sent = dir + "/sent.bin";
  std::vector<std::string> args = {bin_dir() + "/gvsp_sender", "--port", std::to_string(port), "--format",
                                   c.sender_format, "--width", std::to_string(w), "--height", std::to_string(h),
                                   "--fps", "25", "--still", "--dump", sent, "--seconds", "60"};
  args.insert(args.end(), c.sender_args.begin(), c.sender_args.end());
  Proc tx;
  ASSERT_TRUE(tx.start(args, dir + "/sender.log"));
  ASSERT_TRUE(wait_until([&] { return shown.count >= 3; }, 30000, 50))
      << "pictures: " << shown.count << "\n" << read_file(dir + "/sender.log");
  const std::string camera = read_file(sent);
  ASSERT_FALSE(camera.empty());
  std::string file;
  ASSERT_TRUE(gige_peer::wait_recording(dir, 2 * (long)camera.size(), &file));
  eng.stop_streaming();
  tx.stop();

  // The reference: ffmpeg's conversion of the camera's bytes.
  std::string input = sent;
  if (c.unpack_bits) {
    input = dir + "/unpacked.bin";
    FILE* f = fopen(input.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string u = unpack_reference(camera, c.unpack_bits, c.gev_packing, w * h);
    fwrite(u.data(), 1, u.size(), f);
    fclose(f);
  }
  const std::string ref_file = dir + "/reference.rgb";
  ASSERT_EQ(gige_peer::ffmpeg_rgb24(input, c.ffmpeg_fmt, w, h, ref_file, 1), "");
  const std::string ref = read_file(ref_file);
  ASSERT_EQ(ref.size(), (size_t)w * h * 3);

  {
    std::lock_guard<std::mutex> lk(shown.lock);
    ASSERT_EQ(shown.width, w);
    ASSERT_EQ(shown.height, h);
    int worst = 0;
    long off = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int k = 0; k < 3; ++k) {
          const int got = shown.rgba[(size_t)y * shown.stride + (size_t)x * 4 + k];
          const int want = (uint8_t)ref[((size_t)y * w + x) * 3 + k];
          const int d = abs(got - want);
          if (d > worst) worst = d;
          if (d > 2 && off++ < 4) ADD_FAILURE() << "at " << x << "," << y << " channel " << k << ": " << got << " not " << want;
        }
    // Rounding of the conversions may differ by a step or two; nothing more.
    EXPECT_LE(worst, 2) << off << " channel values differ by more";
  }

  // Recorded as the camera sent it (padding and chunk data left out), every
  // picture the same bytes.
  const std::string raw = read_file(file);
  ASSERT_GE(raw.size(), camera.size());
  EXPECT_EQ(raw.size() % camera.size(), 0u);
  for (size_t at = 0; at + camera.size() <= raw.size(); at += camera.size())
    ASSERT_EQ(raw.compare(at, camera.size(), camera), 0) << "picture at " << at;
  const std::string side = read_file(gige_peer::side_file(file));
  EXPECT_NE(side.find(std::string("offset=0 format=") + c.side_name + " "), std::string::npos) << side;
  EXPECT_NE(side.find("width=160 height=120 picture_bytes=" + std::to_string(camera.size())), std::string::npos)
      << side;
  if (!c.unpack_bits) {
    EXPECT_NE(side.find(std::string("pix_fmt=") + c.ffmpeg_fmt), std::string::npos) << side;
  }
}

const form_case kForms[] = {
    {"BayerRG8", "bayer-rg8", {}, "bayer_rggb8", 0, false, "BayerRG8"},
    {"BayerGR8", "bayer-gr8", {}, "bayer_grbg8", 0, false, "BayerGR8"},
    {"BayerGB8", "bayer-gb8", {}, "bayer_gbrg8", 0, false, "BayerGB8"},
    {"BayerBG8", "bayer-bg8", {}, "bayer_bggr8", 0, false, "BayerBG8"},
    {"Mono10", "mono10", {}, "gray10le", 0, false, "Mono10"},
    {"Mono12", "mono12", {}, "gray12le", 0, false, "Mono12"},
    {"Mono16", "mono16", {}, "gray16le", 0, false, "Mono16"},
    {"Mono10Packed", "mono10-packed", {}, "gray10le", 10, true, "Mono10Packed"},
    {"Mono12Packed", "mono12-packed", {}, "gray12le", 12, true, "Mono12Packed"},
    {"Mono10p", "mono10p", {}, "gray10le", 10, false, "Mono10p"},
    {"Mono12p", "mono12p", {}, "gray12le", 12, false, "Mono12p"},
    {"StandardYuyv", "yuyv", {}, "yuyv422", 0, false, "YUV422_YUYV_Packed"},
    {"ExtendedIdMono16", "mono16", {"--extended-id", "--packet-size", "8000"}, "gray16le", 0, false, "Mono16"},
    {"PaddedBayer", "bayer-rg8", {"--padding-x", "12"}, "bayer_rggb8", 0, false, "BayerRG8"},
    {"PaddedRgb8ExtendedId", "rgb8", {"--padding-x", "5", "--extended-id"}, "rgb24", 0, false, "RGB8Packed"},
    {"ImageWithChunks", "rgb8", {"--payload-type", "0x4001"}, "rgb24", 0, false, "RGB8Packed"},
};

INSTANTIATE_TEST_SUITE_P(Forms, GigeForms, ::testing::ValuesIn(kForms),
                         [](const ::testing::TestParamInfo<form_case>& i) { return std::string(i.param.name); });

// A stream of chunk data only shows nothing; the input goes on to show the
// image stream that follows on the same port.
TEST(GigeForms, ChunkDataIsSkipped) {
  Engine eng;
  ASSERT_NE(eng.api(), nullptr);
  const std::string dir = make_temp_dir("gige-chunks");
  const int port = free_udp_port();
  Pictures pics;
  ASSERT_EQ(start_gige(eng, port, Pictures::on_picture, &pics, ""), 0);
  Proc tx;
  ASSERT_TRUE(tx.start({bin_dir() + "/gvsp_sender", "--port", std::to_string(port), "--width", "64", "--height",
                        "48", "--fps", "50", "--payload-type", "4", "--seconds", "1"},
                       dir + "/chunks.log"));
  ASSERT_TRUE(tx.wait_exit(20000));
  EXPECT_NE(read_file(dir + "/chunks.log").find("pictures="), std::string::npos);
  EXPECT_EQ(pics.count, 0);
  ASSERT_TRUE(tx.start({bin_dir() + "/gvsp_sender", "--port", std::to_string(port), "--width", "64", "--height",
                        "48", "--fps", "25", "--seconds", "60"},
                       dir + "/images.log"));
  EXPECT_TRUE(wait_until([&] { return pics.count >= 3; }, 30000, 50));
  EXPECT_EQ(pics.width, 64);
  eng.stop_streaming();
}

}  // namespace
