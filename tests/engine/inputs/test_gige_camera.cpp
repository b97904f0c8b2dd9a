// The GigE input against aravis's fake camera, through the loaded library:
// the pictures the display path shows and the raw recording, compared with
// the picture the camera gave aravis's own receiver.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "gige_camera.h"
#include "live_peers.h"

using namespace peers;
using gige_peer::FakeCamera;
using gige_peer::match_reference;

namespace {

// Keeps copies of the first pictures the display hands to the host.
struct Captured {
  std::mutex lock;
  std::vector<std::vector<uint8_t>> pictures;
  int width = 0, height = 0, stride = 0;
  uint32_t fmt = 0;
  std::atomic<int> count{0};
  size_t keep = 0;

  static void on_picture(void* param, int32_t, uint32_t pix_fmt, int32_t w, int32_t h, int32_t stride, void* pixels,
                         void*) {
    Captured* c = static_cast<Captured*>(param);
    {
      std::lock_guard<std::mutex> lk(c->lock);
      c->width = w;
      c->height = h;
      c->stride = stride;
      c->fmt = pix_fmt;
      if (c->pictures.size() < c->keep) {
        const uint8_t* p = static_cast<const uint8_t*>(pixels);
        c->pictures.emplace_back(p, p + (size_t)stride * h);
      }
    }
    c->count++;
  }
};

class GigeCamera : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(eng_.api(), nullptr) << "libcorvano64.so not loadable from " << bin_dir();
    dir_ = make_temp_dir("gige");
    port_ = free_udp_port();
  }
  void TearDown() override {
    eng_.close();
    cam_.stop();
  }

  // The engine listens first, then the camera starts sending to it.
  void start(const std::string& format, int w, int h, int keep, int lost = 0, int mask = 1 << STREAMING_BIT) {
    captured_.keep = (size_t)keep;
    eng_.open();
    eng_.api()->Corvano_register_user_overlay(eng_.h(), Captured::on_picture, &captured_);
    streaming_setup_t s{};
    s.protocol = Protocol_Gige;
    s.port = port_;
    eng_.api()->Corvano_set_streaming_param(eng_.h(), s);
    if (mask & (1 << RECORD_BIT)) {
      record_setup_t r{};
      snprintf(r.directory_path, sizeof(r.directory_path), "%s", dir_.c_str());
      eng_.api()->Corvano_set_record_param(eng_.h(), r);
    }
    ASSERT_EQ(eng_.api()->Corvano_start(eng_.h(), mask), 0);
    ASSERT_TRUE(cam_.start(dir_, port_, format, w, h, 25, lost)) << "aravis-tools missing?";
    ASSERT_TRUE(cam_.wait_streaming(30000)) << read_file(cam_.log);
  }

  bool wait_captured(size_t n, int timeout_ms) {
    return wait_until(
        [&] {
          std::lock_guard<std::mutex> lk(captured_.lock);
          return captured_.pictures.size() >= n;
        },
        timeout_ms, 50);
  }

  Engine eng_;
  FakeCamera cam_;
  Captured captured_;
  std::string dir_;
  int port_ = 0;
};

struct format_case {
  const char* format;
  int w, h;
  int ref_bpp;
};

// The camera's default settings (Mono8, 512 × 512) and its other format the
// input shows (RGB8) at another size: every picture the host gets is the
// camera's picture, line for line.
TEST_F(GigeCamera, EachMappedFormatShowsTheCameraPicture) {
  const format_case cases[] = {{"Mono8", 512, 512, 1}, {"RGB8", 640, 360, 3}};
  for (const format_case& c : cases) {
    SCOPED_TRACE(c.format);
    TearDown();
    captured_.pictures.clear();
    start(c.format, c.w, c.h, 5);
    ASSERT_TRUE(wait_captured(5, 30000)) << "pictures: " << captured_.count;
    std::vector<uint8_t> ref = cam_.reference_bytes();
    ASSERT_EQ(ref.size(), (size_t)c.w * c.h * c.ref_bpp);
    {
      // Not held while the engine stops: the display calls back under it.
      std::lock_guard<std::mutex> lk(captured_.lock);
      EXPECT_EQ(captured_.width, c.w);
      EXPECT_EQ(captured_.height, c.h);
      EXPECT_EQ(captured_.fmt, 26u);  // RGBA on the headless path
      for (size_t i = 0; i < captured_.pictures.size(); ++i) {
        gige_peer::match_t m = match_reference(captured_.pictures[i].data(), captured_.stride, 4, ref, c.ref_bpp,
                                               c.w, c.h, false);
        EXPECT_TRUE(m.ok) << "picture " << i << " is not the camera's";
      }
    }
    corvano_info_t info = eng_.info();
    EXPECT_EQ(info.get_strm_info.protocol, Protocol_Gige);
    EXPECT_EQ(info.get_strm_info.v_codec, 13);  // raw video
    EXPECT_EQ(info.inp_width, c.w);
    EXPECT_EQ(info.inp_height, c.h);
    EXPECT_TRUE(info.action_bit & (1 << STREAMING_BIT));
    EXPECT_GT(info.get_strm_info.inp_dec_frame, 0);
    // Stopping is prompt.
    EXPECT_LT(eng_.stop_streaming(), 3000);
    EXPECT_FALSE(eng_.info().action_bit & (1 << STREAMING_BIT));
  }
}

// The camera's colour formats (its four Bayer orders) and Mono16: every
// picture the host is shown has the colours ffmpeg gives one of the
// pictures recorded raw at the same time, and those are the camera's.
TEST_F(GigeCamera, BayerAndMono16InTheColoursFfmpegGives) {
  struct colour_case {
    const char* format;
    const char* ffmpeg_fmt;
    int bpp;
  } cases[] = {{"BayerRG8", "bayer_rggb8", 1}, {"BayerGR8", "bayer_grbg8", 1}, {"BayerGB8", "bayer_gbrg8", 1},
               {"BayerBG8", "bayer_bggr8", 1}, {"Mono16", "gray16le", 2}};
  const int w = 320, h = 240;
  const long picture = (long)w * h;
  for (const colour_case& c : cases) {
    SCOPED_TRACE(c.format);
    TearDown();
    dir_ = make_temp_dir("gige-colour");
    {
      std::lock_guard<std::mutex> lk(captured_.lock);
      captured_.pictures.clear();
    }
    start(c.format, w, h, 5, 0, (1 << STREAMING_BIT) | (1 << RECORD_BIT));
    ASSERT_TRUE(wait_captured(5, 30000)) << "pictures: " << captured_.count;
    std::string file;
    ASSERT_TRUE(gige_peer::wait_recording(dir_, 15 * picture * c.bpp, &file));
    eng_.stop_streaming();
    cam_.stop();
    const std::string raw = read_file(file);
    ASSERT_EQ(raw.size() % (size_t)(picture * c.bpp), 0u);
    // The camera moves its colour picture before the mosaic: a later
    // picture is the reference shifted only every other picture.
    bool camera_picture = false;
    const std::vector<uint8_t> camera_ref = cam_.reference_bytes();
    for (size_t at = 0; at + 2 * picture * c.bpp <= raw.size() && !camera_picture; at += (size_t)(picture * c.bpp))
      camera_picture = match_reference(reinterpret_cast<const uint8_t*>(raw.data()) + at, w * c.bpp, c.bpp,
                                       camera_ref, c.bpp, w, h, false)
                           .ok;
    EXPECT_TRUE(camera_picture) << "the recording is not the camera's picture";
    const std::string side = read_file(gige_peer::side_file(file));
    EXPECT_NE(side.find(std::string("format=") + c.format + " "), std::string::npos) << side;

    const std::string rgb = dir_ + "/recording.rgb";
    ASSERT_EQ(gige_peer::ffmpeg_rgb24(file, c.ffmpeg_fmt, w, h, rgb), "");
    const std::string ref = read_file(rgb);
    const size_t frame = (size_t)picture * 3;
    ASSERT_GE(ref.size(), frame);
    std::lock_guard<std::mutex> lk(captured_.lock);
    for (size_t i = 0; i < captured_.pictures.size(); ++i) {
      const std::vector<uint8_t>& shown = captured_.pictures[i];
      bool found = false;
      for (size_t at = 0; at + frame <= ref.size() && !found; at += frame) {
        bool same = true;
        for (int y = 0; y < h && same; ++y)
          for (int x = 0; x < w && same; ++x)
            for (int k = 0; k < 3; ++k)
              if (abs((int)shown[(size_t)y * captured_.stride + (size_t)x * 4 + k] -
                      (int)(uint8_t)ref[at + ((size_t)y * w + x) * 3 + k]) > 2) {
                same = false;
                break;
              }
        found = same;
      }
      EXPECT_TRUE(found) << "picture " << i << " has colours ffmpeg gives none of the recorded pictures";
    }
  }
}

// With 1% of the camera's packets lost, a picture misses only what the lost
// packets carried: everything else is in its place, the rest is black.
TEST_F(GigeCamera, LostPacketsLeaveOnlyTheirHoles) {
  const int w = 640, h = 480;
  start("Mono8", w, h, 20, 10);
  ASSERT_TRUE(wait_captured(20, 40000)) << "pictures: " << captured_.count;
  std::vector<uint8_t> ref = cam_.reference_bytes();
  eng_.stop_streaming();
  std::lock_guard<std::mutex> lk(captured_.lock);
  long black = 0;
  for (size_t i = 0; i < captured_.pictures.size(); ++i) {
    gige_peer::match_t m =
        match_reference(captured_.pictures[i].data(), captured_.stride, 4, ref, 1, w, h, true);
    EXPECT_TRUE(m.ok) << "picture " << i << " has misplaced lines";
    black += m.black;
  }
  // Lost packets do show (each one 1364 bytes of a 307200-byte picture),
  // but not as more than a small part of the pictures.
  EXPECT_GT(black, 0);
  EXPECT_LT(black, (long)w * h * 20 / 10);
}

// While the record bit is set every picture goes to "<dir>/D....yuv", back
// to back; clearing the bit closes the file while the stream goes on.
TEST_F(GigeCamera, RawRecordingFollowsTheRecordBit) {
  const int w = 320, h = 240;
  const long picture = (long)w * h * 3 / 2;  // Mono8 is kept as NV12
  start("Mono8", w, h, 0, 0, (1 << STREAMING_BIT) | (1 << RECORD_BIT));
  std::string file;
  ASSERT_TRUE(gige_peer::wait_recording(dir_, 10 * picture, &file)) << "files: " << list_dir(dir_, ".yuv").size();
  const std::string name = file.substr(dir_.size() + 1);
  EXPECT_EQ(name.size(), strlen("D2025_03_03T14_05_09.yuv")) << name;
  EXPECT_EQ(name[0], 'D');
  EXPECT_EQ(name[11], 'T');

  eng_.api()->Corvano_stop(eng_.h(), 1 << RECORD_BIT);
  // The file stops growing while pictures keep coming.
  long size = -1;
  ASSERT_TRUE(wait_until(
      [&] {
        long before = gige_peer::file_size(file);
        int shown = captured_.count;
        if (!wait_until([&] { return captured_.count >= shown + 10; }, 10000)) return false;
        size = gige_peer::file_size(file);
        return size == before;
      },
      30000));
  EXPECT_TRUE(eng_.info().action_bit & (1 << STREAMING_BIT));
  EXPECT_EQ(size % picture, 0) << size;

  std::string raw = read_file(file);
  std::vector<uint8_t> ref = cam_.reference_bytes();
  ASSERT_GE((long)raw.size(), picture);
  const uint8_t* first = reinterpret_cast<const uint8_t*>(raw.data());
  EXPECT_TRUE(match_reference(first, w, 1, ref, 1, w, h, false).ok);
  for (long i = (long)w * h; i < picture; ++i) ASSERT_EQ(first[i], 0x80) << "chroma at " << i;
  // Every picture in the file is a whole camera picture.
  for (long at = 0; at + picture <= (long)raw.size(); at += picture)
    ASSERT_TRUE(match_reference(first + at, w, 1, ref, 1, w, h, false).ok) << "picture at " << at;

  // Set again: a second file, the first one kept as it was.
  ASSERT_EQ(eng_.api()->Corvano_start(eng_.h(), 1 << RECORD_BIT), 0);
  ASSERT_TRUE(wait_until(
      [&] {
        auto files = list_dir(dir_, ".yuv");
        for (const auto& f : files)
          if (f != file && gige_peer::file_size(f) >= picture) return true;
        return false;
      },
      30000));
  EXPECT_EQ(gige_peer::file_size(file), size);
}

}  // namespace
