// The video decoder task fed straight through decoder slot 0, with the
// headless consumer behind it: pictures, re-opening after errors, the size
// report, the one-picture display queue, deinterlacing and the hardware
// fall-back. Streams come from klv_ts_mux (libx264, one key frame a second).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavformat/avformat.h>
}

#include "instance.h"
#include "live_peers.h"
#include "video_decoder.h"

namespace {

// One demuxed packet with its own copy of the bytes, so the same packet can be fed many times and
// outlives the AVPacket it came from.
struct Packet {
  std::vector<uint8_t> data;
  // In the stream's own time base; feed() passes it on unscaled.
  int64_t pts;
  bool key;
};

// A short H.264 stream made by the project's muxer tool, demuxed once.
struct Stream {
  // Stays open after load() because the tests lend it to the instance as its avformat. The Stream
  // must therefore outlive any decoder task that works from it.
  AVFormatContext* fmt = nullptr;
  int video = -1;
  std::vector<Packet> packets;

  // Copies out only the packets of the best video stream. Without a video stream the index is
  // negative, no packet matches it, and the result is false.
  bool load(const std::string& path) {
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) != 0) return false;
    if (avformat_find_stream_info(fmt, nullptr) < 0) return false;
    video = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    AVPacket* pkt = av_packet_alloc();
    // End of file and a read error both end the loop; whatever was read until then counts.
    while (av_read_frame(fmt, pkt) == 0) {
      if (pkt->stream_index == video)
        packets.push_back({std::vector<uint8_t>(pkt->data, pkt->data + pkt->size), pkt->pts,
                           (pkt->flags & AV_PKT_FLAG_KEY) != 0});
      // Runs for packets of other streams too, as av_read_frame hands out a new reference each
      // time.
      av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    return video >= 0 && !packets.empty();
  }
  ~Stream() { avformat_close_input(&fmt); }
};

// Runs the muxer tool to its end. The exit status is looked at only after WIFEXITED, since a
// process ended by a signal has no exit code.
std::string make_stream(const std::string& dir, const char* size, double seconds) {
  std::string out = dir + "/" + size + ".ts";
  peers::Proc mux({peers::bin_dir() + "/klv_ts_mux", "--size", size, "--seconds", std::to_string(seconds), out});
  int st = -1;
  if (!mux.wait_exit(60000, &st) || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return "";
  return out;
}

// The streams are made once for the whole suite, while each test opens its own instance through
// open(). Packets go straight into the slot's queue with feed(), and the tests then poll decoded()
// and shown(), because decoding and display run on the engine's own threads.
class VideoDecoder : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string dir = peers::make_temp_dir("vdec");
    small_ = new Stream;
    large_ = new Stream;
    // The large stream is not attempted when the small one fails. The result is kept for SetUp(),
    // whose fatal assertion then stops each test before its body.
    ok_ = small_->load(make_stream(dir, "320x240", 3)) && large_->load(make_stream(dir, "640x480", 1));
  }
  static void TearDownTestSuite() {
    delete small_;
    delete large_;
  }

  void SetUp() override { ASSERT_TRUE(ok_) << "test streams could not be made"; }

  // Called by the tests rather than by SetUp(), because they need different setups. The context
  // and the overlay callback are in place before the decoder task starts, so even the first
  // picture finds its receiver.
  void open(int flags = 0, int w = 0, int h = 0, int hw_acc = 0) {
    corvano_setup_t s{};
    s.flags = flags;
    s.width = w;
    s.height = h;
    s.hw_acc = hw_acc;
    ASSERT_EQ(corvano_open(s, &h_), 0);
    p_ = instance_of(h_);
    // The live input provides this while it runs.
    p_->avformat = small_->fmt;
    p_->overlay_callback_param = &pics_;
    p_->overlay_callback = peers::Pictures::on_picture;
    ASSERT_EQ(start_decode_slot(p_, DECODE_STREAM_VIDEO, small_->video, video_task_decode, kPriorityNormal), 0);
  }

  // The task is stopped before its context is taken away. The context belongs to a Stream that
  // later tests use again, so the instance gives up the pointer before it is closed. Some tests
  // have stopped the slot already, so this may be a second stop.
  void TearDown() override {
    if (!p_) return;
    stop_decode_slot(p_, DECODE_STREAM_VIDEO);
    EXPECT_EQ(p_->h_task_display, nullptr) << "the decoder ends its display task";
    EXPECT_EQ(p_->m_display_q, nullptr);
    p_->avformat = nullptr;
    corvano_close(h_);
  }

  // Copies the packet into a fresh block and hands that block to the queue; it is not touched here
  // afterwards.
  void feed(const Packet& pk) {
    block_t* b = block_Alloc((int)pk.data.size());
    memcpy(b->p_buffer, pk.data.data(), pk.data.size());
    b->i_codec_type = CODEC_TYPE_VIDEO;
    b->i_pts = (uint64_t)pk.pts;
    block_FifoPut(p_->task_decode[DECODE_STREAM_VIDEO].p_qdecode, b);
  }
  void feed_garbage() {
    // No start code anywhere: the decoder finds nothing to decode.
    Packet g{std::vector<uint8_t>(300, 0xFF), 0, false};
    feed(g);
  }
  // An empty queue means that the task has taken the last block, not that it has finished with it.
  bool queue_drained() {
    return peers::wait_until([&] { return block_FifoCount(p_->task_decode[DECODE_STREAM_VIDEO].p_qdecode) == 0; },
                             5000, 2);
  }
  // Engine threads update these counters while the test polls them, hence the atomic reads.
  // Relaxed order is enough for a plain count.
  int decoded() const { return __atomic_load_n(&p_->cur_info.get_strm_info.inp_dec_frame, __ATOMIC_RELAXED); }
  int shown() const { return __atomic_load_n(&p_->cur_info.get_strm_info.inp_disp_frames, __ATOMIC_RELAXED); }

  static Stream* small_;
  static Stream* large_;
  static bool ok_;
  corvano_handle_t h_ = 0;
  playhandle_t* p_ = nullptr;
  // A fixture member, so it still exists while TearDown() stops the tasks that deliver pictures to
  // it.
  peers::Pictures pics_;
};

Stream* VideoDecoder::small_ = nullptr;
Stream* VideoDecoder::large_ = nullptr;
bool VideoDecoder::ok_ = false;

TEST_F(VideoDecoder, PicturesReachTheOverlayAsRgba) {
  open();
  for (const Packet& pk : small_->packets) feed(pk);
  const int n = (int)small_->packets.size();
  // One picture is expected for each packet, without any flush at the end.
  ASSERT_TRUE(peers::wait_until([&] { return decoded() == n; }, 10000)) << decoded() << " of " << n;
  // The engine's count and the host's count are kept in different places, so the test waits until
  // they agree instead of comparing them once.
  ASSERT_TRUE(peers::wait_until([&] { return shown() >= 1 && pics_.count == shown(); }, 2000));
  EXPECT_EQ(pics_.width, 320);
  EXPECT_EQ(pics_.height, 240);
  EXPECT_EQ(pics_.stride, 320 * 4);
  EXPECT_EQ(pics_.fmt, 26u);
  EXPECT_EQ(pics_.bad_args, 0);
  EXPECT_EQ(p_->cur_info.inp_width, 320);
  EXPECT_EQ(p_->cur_info.inp_height, 240);
  EXPECT_EQ(p_->vcodec, AV_CODEC_ID_H264);
  // Pictures may be dropped on the way to the display, so fewer shown than decoded is allowed.
  EXPECT_LE(shown(), n);
}

TEST_F(VideoDecoder, FiveErrorsInARowReopenTheDecoderAndTheNextKeyFrameDecodes) {
  open();
  const auto& pk = small_->packets;
  for (int i = 0; i < 5; ++i) feed(pk[(size_t)i]);
  ASSERT_TRUE(peers::wait_until([&] { return decoded() == 5; }, 5000));
  // The counter is global and runs on across tests, so only the difference from this value means
  // anything.
  const int opens = g_vdec_opens.load();
  task_decode_t& slot = p_->task_decode[DECODE_STREAM_VIDEO];

  // Four errors, then a good packet: the count starts over.
  for (int i = 0; i < 4; ++i) feed_garbage();
  feed(pk[5]);
  // That makes eight errors in all, but never more than four in a row, so the decoder must still
  // be the same one.
  for (int i = 0; i < 4; ++i) feed_garbage();
  ASSERT_TRUE(queue_drained());
  // The last block has left the queue but may still be in the decoder's hands; the pause lets it
  // finish before the context is looked at.
  OS_MSleep(100);
  EXPECT_NE(slot.p_context, nullptr);
  EXPECT_EQ(g_vdec_opens.load(), opens);

  // The fifth error in a row closes the decoder.
  feed_garbage();
  ASSERT_TRUE(peers::wait_until([&] { return slot.p_context == nullptr; }, 3000));

  // The next packet opens a fresh one; from the next key frame on it decodes.
  size_t key = 6;
  while (key < pk.size() && !pk[key].key) ++key;
  ASSERT_LT(key, pk.size());
  const int before = decoded();
  // Packets 0 to 5 were used above, and those between them and the key frame are never fed, so the
  // fresh decoder starts on a picture that needs no earlier one.
  for (size_t i = key; i < key + 10 && i < pk.size(); ++i) feed(pk[i]);
  ASSERT_TRUE(peers::wait_until([&] { return decoded() >= before + 10; }, 5000)) << decoded() - before;
  EXPECT_EQ(g_vdec_opens.load(), opens + 1);
}

// Encoders at their defaults hold pictures back for reordering, and a
// stream joined mid-group starts with pictures that refer to ones never
// received. Whatever the point of the group, the decoder is opened once and
// shows every picture from the first key picture on (bar the few still in
// its reorder buffer when the input ends, and the leading pictures of an
// open group that refer to the time before the join).
TEST_F(VideoDecoder, JoinAtAnyPointOfTheGroupOpensOnceAndShowsFromTheKeyPicture) {
  // The codec name serves as file name and trace label; args holds the encoder's part of the
  // command line.
  struct Source {
    const char* codec;
    std::vector<std::string> args;
  };
  const Source sources[] = {
      {"h264", {"-c:v", "libx264", "-preset", "veryfast", "-g", "25"}},
      {"hevc", {"-c:v", "libx265", "-preset", "veryfast", "-x265-params", "keyint=25:log-level=none"}},
  };
  const std::string dir = peers::make_temp_dir("vdec-join");
  for (const Source& src : sources) {
    const std::string file = dir + "/" + src.codec + ".ts";
    std::vector<std::string> argv = peers::concat(
        peers::ffmpeg_args({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", "3"}), src.args);
    argv = peers::concat(argv, {"-pix_fmt", "yuv420p", "-y", file});
    peers::Proc enc(argv);
    int st = -1;
    ASSERT_TRUE(enc.wait_exit(60000, &st) && WIFEXITED(st) && WEXITSTATUS(st) == 0) << src.codec;
    Stream stream;
    ASSERT_TRUE(stream.load(file)) << src.codec;
    const auto& pk = stream.packets;
    // Only the first source opens the instance. The slot this starts on the small stream gets no
    // packets and is stopped at once by the loop below.
    if (!p_) open();
    // All these starts lie after the key picture at packet 0 and inside the first group of 25, so
    // each join has to wait for a later key picture.
    for (size_t start : {1, 2, 3, 4, 5, 6, 9, 13, 20, 24}) {
      SCOPED_TRACE(std::string(src.codec) + " joined at packet " + std::to_string(start));
      // The old task must be gone before the context under it is exchanged.
      stop_decode_slot(p_, DECODE_STREAM_VIDEO);
      p_->avformat = stream.fmt;
      // Cleared while no task runs, so the width of 320 checked at the end can only come from this
      // join.
      pics_.width = 0;
      const int before = decoded();
      const int opens = g_vdec_opens.load();
      ASSERT_EQ(start_decode_slot(p_, DECODE_STREAM_VIDEO, stream.video, video_task_decode, kPriorityNormal), 0);
      size_t key = start;
      while (key < pk.size() && !pk[key].key) ++key;
      ASSERT_LT(key, pk.size());
      for (size_t i = start; i < pk.size(); ++i) feed(pk[i]);
      // Eight pictures of slack for those held back or skipped. With 75 packets and the key
      // picture at 25, 50 remain and at least 42 must be decoded.
      const int want = (int)(pk.size() - key) - 8;
      EXPECT_TRUE(peers::wait_until([&] { return decoded() - before >= want; }, 10000))
          << decoded() - before << " of " << pk.size() - key << " pictures from the key picture on";
      EXPECT_TRUE(queue_drained());
      EXPECT_EQ(g_vdec_opens.load(), opens + 1) << "a decoder waiting for its first picture is not broken";
      EXPECT_LE(decoded() - before, (int)(pk.size() - key)) << "nothing from before the key picture";
      EXPECT_TRUE(peers::wait_until([&] { return pics_.width == 320; }, 3000));
    }
    // The local stream closes its context at the end of this pass, so the task is stopped and the
    // instance pointed back at the suite's stream first.
    stop_decode_slot(p_, DECODE_STREAM_VIDEO);
    p_->avformat = small_->fmt;
  }
}

TEST_F(VideoDecoder, SizeChangeIsReportedOncePerChange) {
  struct Sizes {
    std::mutex m;
    std::vector<std::pair<int, int>> seen;
    static void cb(void* param, int32_t w, int32_t h) {
      Sizes* s = static_cast<Sizes*>(param);
      std::lock_guard<std::mutex> lk(s->m);
      s->seen.emplace_back(w, h);
    }
  } sizes;
  // The host announced 320x240: a stream of that size is no change.
  open(CORVANO_FLAG_SIZE_FROM_SETUP, 320, 240);
  // Nothing has been fed yet, so the callback is set before the first picture can report a size.
  p_->vid_evant_callback_param = &sizes;
  p_->vid_event_callback = Sizes::cb;
  for (size_t i = 0; i < 20; ++i) feed(small_->packets[i]);
  ASSERT_TRUE(peers::wait_until([&] { return decoded() == 20; }, 5000));
  {
    // Held only for this check; the callback needs the same mutex when the larger pictures arrive.
    std::lock_guard<std::mutex> lk(sizes.m);
    EXPECT_TRUE(sizes.seen.empty());
  }
  // The same decoder meets a 640x480 stream (its key frame carries new
  // parameter sets).
  for (const Packet& pk : large_->packets) feed(pk);
  ASSERT_TRUE(peers::wait_until([&] { return decoded() >= 20 + (int)large_->packets.size(); }, 5000));
  std::lock_guard<std::mutex> lk(sizes.m);
  // Every picture of the second stream is 640x480, yet only the first of them is a change.
  ASSERT_EQ(sizes.seen.size(), 1u);
  EXPECT_EQ(sizes.seen[0], std::make_pair(640, 480));
  EXPECT_EQ(p_->pict_width, 640);
  EXPECT_EQ(p_->pict_height, 480);
}

TEST_F(VideoDecoder, SlowHostDropsPicturesNeverQueuesMoreThanOne) {
  // Set before open(), so the host is slow from its first picture on.
  pics_.delay_ms = 60;
  open();
  std::atomic<bool> run{true};
  std::atomic<int> most{0};
  std::thread watch([&] {
    while (run) {
      // Samples the queue beside the running decoder and keeps the highest count seen; this thread
      // is the only writer of most.
      most = std::max(most.load(), block_FifoCount(p_->m_display_q));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (const Packet& pk : small_->packets) feed(pk);
  const int n = (int)small_->packets.size();
  // The result is kept and asserted only after the join: a fatal assertion here would leave the
  // test with the thread still joinable, which ends the process.
  bool all = peers::wait_until([&] { return decoded() == n; }, 10000);
  run = false;
  watch.join();
  ASSERT_TRUE(all);
  EXPECT_LE(most.load(), 1);
  EXPECT_TRUE(peers::wait_until([&] { return shown() > 0; }, 2000));
  // The packets are fed without pacing, while a host that takes 60 ms a picture manages about 16 a
  // second.
  EXPECT_LT(shown(), n / 2) << "a host slower than the decoder sees fewer pictures";
}

TEST_F(VideoDecoder, DeinterlacedPicturesKeepTheirSize) {
  open();
  // Set before any packet is fed, so the first picture already meets the flag.
  p_->deinterlace_flag = 1;
  for (size_t i = 0; i < 30; ++i) feed(small_->packets[i]);
  ASSERT_TRUE(peers::wait_until([&] { return decoded() == 30; }, 5000));
  ASSERT_TRUE(peers::wait_until([&] { return pics_.count >= 1; }, 2000));
  EXPECT_EQ(pics_.width, 320);
  EXPECT_EQ(pics_.height, 240);
}

TEST(DeinterlaceGraph, TimeBaseIsOneFiftiethWhateverTheStream) {
  // Only size and format are filled in; the graph is built from these without any picture buffers.
  AVFrame* f = av_frame_alloc();
  f->width = 720;
  f->height = 576;
  f->format = AV_PIX_FMT_YUV420P;
  AVFilterContext* src = nullptr;
  AVFilterContext* sink = nullptr;
  AVFilterGraph* graph = nullptr;
  ASSERT_EQ(create_filter_graph(f, &src, &sink, &graph), 0);
  // The source's time base; yadif itself counts in fields behind it.
  AVRational tb = src->outputs[0]->time_base;
  EXPECT_EQ(tb.num, 1);
  EXPECT_EQ(tb.den, 50);
  EXPECT_EQ(av_buffersink_get_w(sink), 720);
  // Frees the source and sink contexts as well, since the graph owns its filters.
  avfilter_graph_free(&graph);
  av_frame_free(&f);
}

TEST_F(VideoDecoder, HardwareWishFallsBackToSoftware) {
  // Apart from hw_acc this is a plain open(), and the same pictures are expected from it.
  open(0, 0, 0, 1);
  for (size_t i = 0; i < 10; ++i) feed(small_->packets[i]);
  ASSERT_TRUE(peers::wait_until([&] { return decoded() == 10; }, 10000));
  EXPECT_EQ(pics_.width, 320);
}

TEST_F(VideoDecoder, WithoutStreamParametersPacketsWaitForTheInput) {
  open();
  // The input is between two sources: nothing to open a decoder from.
  p_->avformat = nullptr;
  for (size_t i = 0; i < 10; ++i) feed(small_->packets[i]);
  // Packets are taken off the queue even though no decoder can be opened for them.
  ASSERT_TRUE(queue_drained());
  EXPECT_EQ(decoded(), 0);
  p_->avformat = small_->fmt;
  // The first ten packets are gone, the key frame among them. Feeding resumes at a later key
  // frame, as all ten pictures are to be counted.
  for (size_t i = 25; i < 35; ++i) feed(small_->packets[i]);
  EXPECT_TRUE(peers::wait_until([&] { return decoded() == 10; }, 5000)) << decoded();
}

TEST_F(VideoDecoder, WithoutADecoderPacketsAreStillTaken) {
  // A context built in memory whose single video stream has no codec, so there is no decoder to be
  // found for it.
  AVFormatContext* odd = avformat_alloc_context();
  AVStream* st = avformat_new_stream(odd, nullptr);
  st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  st->codecpar->codec_id = AV_CODEC_ID_NONE;
  open();
  // The only stream of this context has index 0, whatever index the slot was started with. It is
  // set before the context is exchanged.
  p_->task_decode[DECODE_STREAM_VIDEO].i_stream = 0;
  p_->avformat = odd;
  for (int i = 0; i < 200; ++i) feed(small_->packets[(size_t)i % small_->packets.size()]);
  EXPECT_TRUE(queue_drained()) << "a decoder-less task must not let the input's queue grow";
  // The task must still be running and taking packets, not have ended for want of a decoder.
  EXPECT_EQ(p_->task_decode[DECODE_STREAM_VIDEO].active_task_decode.load(), 1);
  EXPECT_EQ(decoded(), 0);
  // The task has to end before its context is freed, and the cleared pointer keeps TearDown() from
  // meeting a freed one.
  stop_decode_slot(p_, DECODE_STREAM_VIDEO);
  p_->avformat = nullptr;
  avformat_free_context(odd);
}

}  // namespace
