// The receiver's announcements and the assembler under loss, with real
// datagrams: the test's own SAP datagrams on a private port, and ffmpeg's
// RFC 4175 packets with 1% of them dropped.
#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>

#include <string>
#include <vector>

extern "C" {
#include <libavutil/buffer.h>
}

#include "live_peers.h"
#include "stan82_input.h"
#include "stan82_rtp.h"

namespace {

using namespace peers;

std::vector<uint8_t> sap_datagram(uint8_t flags, const std::string& sdp) {
  std::vector<uint8_t> b = {flags, 0, 0x12, 0x34, 127, 0, 0, 1};
  std::string type = "application/sdp";
  b.insert(b.end(), type.begin(), type.end());
  b.push_back(0);
  b.insert(b.end(), sdp.begin(), sdp.end());
  return b;
}

std::string sdp(int port, int w, int h, const std::string& extra = "") {
  return "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=t\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=video " + std::to_string(port) +
         " RTP/AVP 96\r\na=rtpmap:96 raw/90000\r\na=fmtp:96 sampling=YCbCr-4:2:2; width=" + std::to_string(w) +
         "; height=" + std::to_string(h) + "; depth=8" + extra + "\r\n";
}

TEST(Stan82Receiver, AnnouncementsDeletionsAndRefusals) {
  const int sap_port = free_udp_port();
  stan82_receiver r(0, sap_port);
  ASSERT_EQ(r.start(), 0);
  UdpSender s;
  auto announce = [&](uint8_t flags, const std::string& text) {
    auto d = sap_datagram(flags, text);
    s.send(d.data(), d.size(), sap_port);
  };
  const int p1 = free_udp_port(), p2 = free_udp_port();
  // The listener may not be bound yet: repeat like a sender does.
  ASSERT_TRUE(wait_until(
      [&] {
        announce(0x20, sdp(p1, 322, 240));
        return r.width() == 322;
      },
      10000, 50));
  EXPECT_EQ(r.height(), 240);
  EXPECT_EQ(r.video_port(), p1);
  EXPECT_EQ(r.video_ip(), 0x7F000001u);

  // Refused: interlaced, 10-bit, encrypted, garbage. Each keeps the values.
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    const char* reason;
  } cases[] = {
      {"interlaced", sap_datagram(0x20, sdp(p2, 640, 480, "; interlace")), "interlaced"},
      {"negative width", sap_datagram(0x20, sdp(p2, -1, 480)), "width"},
      {"encrypted", sap_datagram(0x22, sdp(p2, 640, 480)), "encrypted"},
      {"no NUL", {0x20, 0, 0, 0, 1, 2, 3, 4, 'a', 'b'}, "terminating zero"},
  };
  for (const Case& c : cases) {
    // Wait for this case's own reason: a repeat of the previous case may
    // still be queued and be refused after this case's first send.
    const uint64_t before = r.stats().refused_announcements;
    ASSERT_TRUE(wait_until(
        [&] {
          s.send(c.data.data(), c.data.size(), sap_port);
          return r.last_refusal().find(c.reason) != std::string::npos;
        },
        5000, 50))
        << c.name << ": " << r.last_refusal();
    EXPECT_GT(r.stats().refused_announcements, before) << c.name;
    EXPECT_EQ(r.width(), 322) << c.name;
    EXPECT_EQ(r.video_port(), p1) << c.name;
  }
  // A deletion keeps the last good values too.
  const uint64_t accepted = r.stats().announcements;
  announce(0x24, sdp(p2, 640, 480));
  announce(0x20, sdp(p1, 322, 240));  // marks the point where the deletion was read
  ASSERT_TRUE(wait_until([&] { return r.stats().announcements > accepted; }, 5000));
  EXPECT_EQ(r.width(), 322);
  EXPECT_EQ(r.video_port(), p1);

  // A new size and port: followed.
  ASSERT_TRUE(wait_until(
      [&] {
        announce(0x20, sdp(p2, 640, 480));
        return r.width() == 640;
      },
      5000, 50));
  EXPECT_EQ(r.video_port(), p2);
  int64_t t0 = now_ms();
  r.stop();
  EXPECT_LT(now_ms() - t0, 1500);
}

// 10-bit 4:2:2 from an independent packetiser: GStreamer's rtpvrawpay on
// its UYVP format (the RFC 4175 pixel groups as they are in memory). Every
// picture arrives whole and is, byte for byte, GStreamer's own picture.
TEST(Stan82Receiver, TenBitPixelGroupsFromGStreamer) {
  const int sap_port = free_udp_port(), port = free_rtp_port();
  const std::string dir = make_temp_dir("stan82uyvp");
  const std::string ref = dir + "/ref.uyvp";
  const std::string caps = "video/x-raw,format=UYVP,width=320,height=240,framerate=25/1";
  Proc make({"gst-launch-1.0", "-q", "videotestsrc", "num-buffers=1", "pattern=colors", "!", caps, "!", "filesink",
             "location=" + ref});
  ASSERT_TRUE(make.wait_exit(20000));
  const std::string want = read_file(ref);
  ASSERT_EQ(want.size(), (size_t)160 * 5 * 240) << "GStreamer's reference picture";

  stan82_receiver r(0, sap_port);
  block_fifo_t* q = block_FifoNew();
  r.connect(q);
  ASSERT_EQ(r.start(), 0);
  UdpSender s;
  auto d = sap_datagram(0x20, "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=t\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=video " +
                                  std::to_string(port) +
                                  " RTP/AVP 96\r\na=rtpmap:96 raw/90000\r\na=fmtp:96 sampling=YCbCr-4:2:2; "
                                  "width=320; height=240; depth=10\r\n");
  ASSERT_TRUE(wait_until(
      [&] {
        s.send(d.data(), d.size(), sap_port);
        return r.depth() == 10 && r.width() == 320;
      },
      10000, 50));
  Proc gst({"gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "pattern=colors", "!", caps, "!", "rtpvrawpay",
            "!", "udpsink", "host=127.0.0.1", "port=" + std::to_string(port)});
  int same = 0, seen = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        while (block_t* b = block_FifoGetTimeout(q, 0)) {
          seen++;
          if (b->user && std::string(reinterpret_cast<const char*>(b->p_buffer), (size_t)b->i_buffer) == want) same++;
          stan82_picture_block_free(b);
        }
        return same >= 5;
      },
      20000))
      << seen << " pictures, " << same << " equal to GStreamer's";
  EXPECT_EQ(r.stats().bad_segments, 0u);
  EXPECT_EQ(r.stats().refused, 0u);
  r.stop();
  r.disconnect(q);
  while (block_t* b = block_FifoGetTimeout(q, 0)) stan82_picture_block_free(b);
  block_FifoRelease(q);
}

std::vector<std::string> sap_sender(const std::string& size, int video_port, int sap_port) {
  return ffmpeg_args({"-re", "-f", "lavfi", "-i", "smptebars=size=" + size + ":rate=25", "-t", "60", "-pix_fmt",
                      "uyvy422", "-c:v", "rawvideo", "-f", "sap",
                      "sap://127.0.0.1:" + std::to_string(video_port) + "?announce_addr=127.0.0.1&announce_port=" +
                          std::to_string(sap_port) + "&same_port=1"});
}

// Two ffmpeg senders on one announcement port: a sender killed without a
// deletion is given up after the silence time; a preferred port is
// followed even when heard second.
TEST(Stan82Sessions, SilentSenderIsGivenUpAndPreferredPortWins) {
  const int sap_port = free_udp_port();
  const int port_a = free_rtp_port(), port_b = free_rtp_port();
  const int silence_ms = 1500;
  stan82_receiver r(0, sap_port, 0, 0, silence_ms);
  stan82_receiver pref(0, sap_port, 0, port_b, silence_ms);
  ASSERT_EQ(r.start(), 0);
  Proc a(sap_sender("160x120", port_a, sap_port));
  ASSERT_TRUE(wait_until([&] { return r.video_port() == port_a; }, 15000));
  Proc b(sap_sender("322x240", port_b, sap_port));
  ASSERT_TRUE(wait_until([&] { return r.stats().announcements >= 2; }, 15000));
  EXPECT_EQ(r.video_port(), port_a) << "jumped to the second sender";
  EXPECT_EQ(r.width(), 160);
  ASSERT_TRUE(wait_until([&] { return r.stats().pictures > 5; }, 15000));
  // No deletion: only the silence tells that the sender is gone.
  kill(a.pid(), SIGKILL);
  const int64_t killed = now_ms();
  ASSERT_TRUE(wait_until([&] { return r.video_port() == port_b; }, 15000));
  EXPECT_GE(now_ms() - killed, silence_ms - 200) << "given up before the silence time";
  EXPECT_EQ(r.width(), 322);
  const uint64_t pictures = r.stats().pictures;
  EXPECT_TRUE(wait_until([&] { return r.stats().pictures > pictures + 5; }, 15000));
  r.stop();
  b.stop();

  ASSERT_EQ(pref.start(), 0);
  Proc a2(sap_sender("160x120", port_a, sap_port));
  ASSERT_TRUE(wait_until([&] { return pref.video_port() == port_a; }, 15000));
  Proc b2(sap_sender("322x240", port_b, sap_port));
  ASSERT_TRUE(wait_until([&] { return pref.video_port() == port_b; }, 15000)) << "preferred port not followed";
  const uint64_t announcements = pref.stats().announcements;
  ASSERT_TRUE(wait_until([&] { return pref.stats().announcements > announcements; }, 15000));
  EXPECT_EQ(pref.video_port(), port_b);
  pref.stop();
}

// ffmpeg's datagrams for `frames` pictures of smptebars.
std::vector<std::vector<uint8_t>> ffmpeg_datagrams(const std::string& size, int frames) {
  int port = free_rtp_port();
  UdpReceiver rx(port);
  Proc p(ffmpeg_args({"-f", "lavfi", "-i", "smptebars=size=" + size + ":rate=25", "-frames:v", std::to_string(frames),
                      "-pix_fmt", "uyvy422", "-c:v", "rawvideo", "-f", "rtp",
                      "rtp://127.0.0.1:" + std::to_string(port)}));
  std::vector<std::vector<uint8_t>> out;
  int empty = 0;
  while (empty < 10) {
    auto d = rx.recv();
    if (d.empty()) {
      if (!out.empty() || !p.alive()) empty++;
      continue;
    }
    out.push_back(std::move(d));
  }
  return out;
}

TEST(Stan82Loss, OnePercentLossStillGivesEveryPictureWithBlackHoles) {
  const int frames = 8;
  auto dgrams = ffmpeg_datagrams("322x240", frames);
  ASSERT_GT(dgrams.size(), 100u) << "ffmpeg sent too little";

  auto run = [&](int drop_every, std::vector<stan82_picture_t>* pics) {
    stan82_assembler_t a;
    a.set_geometry(322, 240, 96);
    for (size_t i = 0; i < dgrams.size(); ++i) {
      if (drop_every && i % drop_every == (size_t)drop_every / 2) continue;
      a.push(dgrams[i].data(), dgrams[i].size());
      stan82_picture_t p;
      while (a.take(&p)) pics->push_back(p);
    }
    return a.stats();
  };
  std::vector<stan82_picture_t> clean, lossy;
  stan82_assembler_stats_t cs = run(0, &clean);
  stan82_assembler_stats_t ls = run(100, &lossy);
  EXPECT_EQ(cs.lost, 0u);
  EXPECT_EQ(cs.incomplete, 0u);
  EXPECT_EQ(clean.size(), (size_t)frames);
  // Every picture still comes out (a lost marker datagram is made up for
  // by the last line or the next time stamp).
  EXPECT_GE(lossy.size(), (size_t)frames - 1);
  EXPECT_GT(ls.lost, 0u);
  EXPECT_GT(ls.incomplete, 0u);
  size_t holes = 0;
  for (size_t k = 0; k < lossy.size() && k < clean.size(); ++k) {
    ASSERT_EQ(lossy[k].timestamp, clean[k].timestamp);
    ASSERT_EQ(lossy[k].size, clean[k].size);
    for (size_t i = 0; i < clean[k].size; ++i) {
      uint8_t got = lossy[k].data[i];
      if (got == clean[k].data[i]) continue;
      // Anything that differs is black: never stale memory.
      ASSERT_EQ(got, i % 2 ? 0x10 : 0x80) << "picture " << k << " byte " << i;
      holes++;
    }
  }
  EXPECT_GT(holes, 0u);
  for (auto& p : clean) stan82_picture_free(&p);
  for (auto& p : lossy) stan82_picture_free(&p);
}

}  // namespace
