// The route stream of a live input through the loaded engine: the bytes the
// host's callback receives form an MPEG-TS that ffprobe reads with the
// source's streams and length, and an unregistered callback is never called
// again.
#include <gtest/gtest.h>

#include <fstream>

#include "live_peers.h"
#include "media_judge.h"

namespace {

constexpr int kSeconds = 10;

struct Sink {
  std::mutex m;
  std::ofstream out;
  std::atomic<int64_t> bytes{0};
  std::atomic<int> calls_after_unregister{0};
  std::atomic<bool> unregistered{false};
  std::atomic<int> bad_length{0};
  static void cb(void* param, uint8_t* data, int32_t length) {
    Sink* s = static_cast<Sink*>(param);
    if (s->unregistered) s->calls_after_unregister++;
    if (length <= 0 || length > 1316 || length % 188 != 0) s->bad_length++;
    std::lock_guard<std::mutex> lk(s->m);
    s->out.write(reinterpret_cast<const char*>(data), length);
    s->bytes += length;
  }
};

TEST(RouteStream, LiveInputGivesAPlayableStreamAndStopsAtUnregister) {
  peers::Engine eng;
  ASSERT_NE(eng.api(), nullptr);
  std::string dir = peers::make_temp_dir("route");
  std::string src = dir + "/src.ts", out = dir + "/routed.ts";
  ASSERT_TRUE(judge::make_fixture(src, kSeconds));
  Sink sink;
  sink.out.open(out, std::ios::binary);
  eng.open();
  eng.api()->Corvano_register_stream_callback(eng.h(), Sink::cb, &sink);
  int port = peers::free_udp_port();
  streaming_setup_t s{};
  s.protocol = Protocol_UDPTS;
  s.port = port;
  s.src_app = STREAMING_APP;
  eng.api()->Corvano_set_streaming_param(eng.h(), s);
  ASSERT_EQ(eng.api()->Corvano_start(eng.h(), 1 << STREAMING_BIT), 0);
  peers::Proc sender(peers::ffmpeg_args({"-re", "-i", src, "-c", "copy", "-f", "mpegts",
                                         "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316"}));
  ASSERT_TRUE(sender.wait_exit(kSeconds * 1000 + 40000));
  // The last packets pass the input and the muxer.
  int64_t last = -1;
  peers::wait_until(
      [&] {
        int64_t b = sink.bytes.load();
        bool stable = b == last && b > 0;
        last = b;
        return stable;
      },
      10000, 700);
  eng.api()->Corvano_register_stream_callback(eng.h(), nullptr, nullptr);
  sink.unregistered = true;
  // More input after the unregistering reaches nobody.
  peers::Proc more(peers::ffmpeg_args({"-re", "-i", src, "-t", "3", "-c", "copy", "-f", "mpegts",
                                       "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316"}));
  more.wait_exit(30000);
  eng.close();
  EXPECT_EQ(sink.calls_after_unregister.load(), 0);
  EXPECT_EQ(sink.bad_length.load(), 0);
  {
    std::lock_guard<std::mutex> lk(sink.m);
    sink.out.close();
  }
  std::string streams =
      judge::run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + judge::quote(out));
  EXPECT_NE(streams.find("h264"), std::string::npos) << streams;
  EXPECT_NE(streams.find("aac"), std::string::npos) << streams;
  // Its own times: as long as the source, not one thirtieth of a second a packet.
  EXPECT_NEAR(judge::duration_s(out), kSeconds, 1.5);
  std::string errors = judge::decode_errors(out);
  EXPECT_LT(std::count(errors.begin(), errors.end(), '\n'), 4) << errors;
}

}  // namespace
