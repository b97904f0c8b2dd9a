// The uncompressed RTP video input's readers of outside bytes: SAP
// datagrams, SDP texts, RTP headers and RFC 4175 segments, and the picture
// assembler they feed.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

extern "C" {
#include <libavutil/buffer.h>
}

#include "stan82_rtp.h"
#include "stan82_sap.h"

namespace {

using bytes = std::vector<uint8_t>;

// What ffmpeg's sap muxer announces (captured), with the size put in.
std::string ffmpeg_sdp(const std::string& fmtp_tail = "sampling=YCbCr-4:2:2; width=322; height=240; depth=8",
                       const std::string& c_line = "c=IN IP4 127.0.0.1") {
  // The c= line sits before the m= line, so a test can swap in another session-level address, or
  // pass an unrelated line such as "a=x" to leave the description without one. The fmtp tail goes
  // in whole, after the payload number.
  return "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=No Name\r\n" + c_line +
         "\r\nt=0 0\r\na=tool:libavformat LIBAVFORMAT_VERSION\r\nm=video 15008 RTP/AVP 96\r\nb=AS:30912\r\n"
         "a=rtpmap:96 raw/90000\r\na=fmtp:96 " +
         fmtp_tail + "\r\n";
}

// Builds a SAP datagram: flags, authentication length, a two-byte hash, the origin, the
// authentication data, then the payload. The payload goes in as given, so the caller decides
// whether a type string stands in front of the SDP text.
bytes sap(uint8_t flags, const std::string& payload, uint8_t auth_words = 0) {
  bytes b = {flags, auth_words, 0xEC, 0xE0};
  // Flag 0x10 means an IPv6 origin of 16 bytes instead of 4, which moves all that follows. With
  // the 4-byte origin the bytes 4 to 7 are 1, 2, 3, 4.
  size_t origin = (flags & 0x10) ? 16 : 4;
  for (size_t i = 0; i < origin; ++i) b.push_back((uint8_t)(i + 1));
  // The length field counts 32-bit words: 2 words put 8 bytes of 0xAA between the origin and the
  // payload, which the parser has to step over.
  for (size_t i = 0; i < auth_words * 4u; ++i) b.push_back(0xAA);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}
// The literal becomes a std::string before the NUL is added. Adding '\0' to a bare char pointer
// would be pointer arithmetic by zero, and the separator would be lost without an error.
std::string with_type(const std::string& sdp) { return std::string("application/sdp") + '\0' + sdp; }

// Flags 0x20 stand for SAP version 1; 0x04 adds deletion, 0x02 encryption and 0x01 compression.
// The short rows cover different ends: eight bytes are a full header with no payload, and an
// authentication length of 200 words would need 800 bytes in a datagram of 11.
TEST(Stan82Sap, DatagramTable) {
  const std::string sdp = ffmpeg_sdp();
  struct Case {
    const char* name;
    bytes data;
    int kind;
    // Expected length of the SDP text without the type string and its NUL. It is compared just for
    // kinds that carry a description, so the refused rows hold 0.
    size_t sdp_len;
  } cases[] = {
      {"ffmpeg announcement", sap(0x20, with_type(sdp)), kSapAnnouncement, sdp.size()},
      {"without payload type", sap(0x20, sdp), kSapAnnouncement, sdp.size()},
      {"ipv6 origin and auth data", sap(0x30, with_type(sdp), 2), kSapAnnouncement, sdp.size()},
      {"deletion", sap(0x24, with_type(sdp)), kSapDeletion, sdp.size()},
      {"encrypted", sap(0x22, with_type(sdp)), kSapEncrypted, 0},
      {"compressed", sap(0x21, with_type(sdp)), kSapCompressed, 0},
      {"version 0", sap(0x00, with_type(sdp)), kSapBadVersion, 0},
      {"type without NUL", sap(0x20, "application/sdp v=0"), kSapNoPayloadType, 0},
      {"other type", sap(0x20, std::string("text/plain") + '\0' + sdp), kSapNotSdp, 0},
      {"empty", {}, kSapShort, 0},
      {"header only", {0x20, 0, 0, 0, 1, 2, 3, 4}, kSapShort, 0},
      {"auth length past the end", {0x20, 200, 0, 0, 1, 2, 3, 4, 'v', '=', '0'}, kSapShort, 0},
      {"three bytes", {0x20, 0, 0}, kSapShort, 0},
  };
  for (const Case& c : cases) {
    const char* text = nullptr;
    size_t len = 0;
    EXPECT_EQ(stan82_sap_parse(c.data.data(), c.data.size(), &text, &len), c.kind) << c.name;
    // The kinds that carry a description, announcement and deletion, are not negative; for the
    // refused kinds the test makes no demand on text and len.
    if (c.kind >= 0) {
      EXPECT_EQ(len, c.sdp_len) << c.name;
      EXPECT_EQ(std::string(text, len), sdp) << c.name;
      // The text must point into the datagram itself and end within it. It is therefore valid no
      // longer than the datagram's buffer, and it has no terminator of its own.
      EXPECT_GE(text, reinterpret_cast<const char*>(c.data.data())) << c.name;
      EXPECT_LE(text + len, reinterpret_cast<const char*>(c.data.data() + c.data.size())) << c.name;
    }
    // Refused kinds need a readable text too, so a new kind added to this table also needs its
    // entry in stan82_sap_kind_text.
    EXPECT_STRNE(stan82_sap_kind_text(c.kind), "unknown") << c.name;
  }
}

// Descriptions that differ in line ends, parameter order, spacing and address form but must all be
// read. The largest, 7680 by 4320 at 10 bits, takes 7680 / 2 * 5 = 19,200 bytes a line and
// 82,944,000 bytes a picture, so the size limit must lie above that.
TEST(Stan82Sdp, AcceptedDescriptions) {
  struct Case {
    const char* name;
    std::string text;
    uint32_t ip;
    int port, pt, w, h;
    // The default lets the 8-bit rows leave the depth out; the 10-bit rows give it as their last
    // value.
    int depth = 8;
  } cases[] = {
      {"ffmpeg", ffmpeg_sdp(), 0x7F000001, 15008, 96, 322, 240},
      {"ffmpeg, 10 bits", ffmpeg_sdp("sampling=YCbCr-4:2:2; width=64; height=48; depth=10"), 0x7F000001, 15008, 96,
       64, 48, 10},
      {"10-bit 8K", ffmpeg_sdp("sampling=YCbCr-4:2:2; width=7680; height=4320; depth=10"), 0x7F000001, 15008, 96,
       7680, 4320, 10},
      {"multicast with ttl", ffmpeg_sdp(), 0x7F000001, 15008, 96, 322, 240},
      {"address with ttl suffix", ffmpeg_sdp("sampling=YCbCr-4:2:2; width=1920; height=1080; depth=8",
                                             "c=IN IP4 239.1.2.3/16"),
       0xEF010203, 15008, 96, 1920, 1080},
      {"address then space", ffmpeg_sdp("sampling=YCbCr-4:2:2;width=321;height=241;depth=8", "c=IN IP4 10.0.0.7 "),
       0x0A000007, 15008, 96, 321, 241},
      {"LF line ends, size last",
       "v=0\nc=IN IP4 239.9.9.9/1\nm=video 5004 RTP/AVP 112\na=rtpmap:112 raw/90000\n"
       "a=fmtp:112 sampling=YCbCr-4:2:2; depth=8; colorimetry=BT709-2; width=1280; height=720",
       0xEF090909, 5004, 112, 1280, 720},
      {"media-level address wins",
       "v=0\r\nc=IN IP4 10.1.1.1\r\nm=video 6000 RTP/AVP 96\r\nc=IN IP4 239.5.5.5/4\r\na=rtpmap:96 raw/90000\r\n"
       "a=fmtp:96 sampling=YCbCr-4:2:2; width=64; height=48; depth=8\r\n",
       0xEF050505, 6000, 96, 64, 48},
  };
  for (const Case& c : cases) {
    stan82_sdp_t d{};
    const char* why = nullptr;
    // A refusal ends the test here, because the fields compared below would then say nothing. The
    // reason may still be null on success, so it is replaced by an empty text before it is
    // streamed.
    ASSERT_EQ(stan82_sdp_parse(c.text.data(), c.text.size(), &d, &why), 0) << c.name << ": " << (why ? why : "");
    EXPECT_EQ(d.video_ip, c.ip) << c.name;
    EXPECT_EQ(d.video_port, c.port) << c.name;
    EXPECT_EQ(d.payload_type, c.pt) << c.name;
    EXPECT_EQ(d.width, c.w) << c.name;
    EXPECT_EQ(d.height, c.h) << c.name;
    EXPECT_EQ(d.depth, c.depth) << c.name;
  }
}

// The key that tells sessions apart must depend on both the hash and the origin, and must not
// depend on the message type. Otherwise a deletion could not be matched with the announcement it
// ends.
TEST(Stan82Sap, SessionKeyIsHashAndOrigin) {
  const std::string sdp = ffmpeg_sdp();
  bytes a = sap(0x20, with_type(sdp)), b = a, c = a;
  // Byte 2 is the first byte of the hash.
  b[2] ^= 1;       // another hash
  // Byte 7 is the last byte of the 4-byte origin; the hash stays the same, so a differing key can
  // come just from the origin.
  c[7] ^= 1;       // another origin
  uint64_t ka = 0, kb = 0, kc = 0, ka2 = 0;
  const char* text;
  size_t len;
  ASSERT_EQ(stan82_sap_parse(a.data(), a.size(), &text, &len, &ka), kSapAnnouncement);
  ASSERT_EQ(stan82_sap_parse(b.data(), b.size(), &text, &len, &kb), kSapAnnouncement);
  ASSERT_EQ(stan82_sap_parse(c.data(), c.size(), &text, &len, &kc), kSapAnnouncement);
  bytes del = a;
  // Sets the deletion flag alone. Hash, origin and payload stay equal, so a key that took in the
  // flags byte would fail the last check.
  del[0] |= 0x04;
  ASSERT_EQ(stan82_sap_parse(del.data(), del.size(), &text, &len, &ka2), kSapDeletion);
  EXPECT_NE(ka, kb);
  EXPECT_NE(ka, kc);
  EXPECT_EQ(ka, ka2) << "a deletion names the session it ends";
}

// Which session is followed when several are announced on one group.
TEST(Stan82Sessions, FollowsOneSessionUntilItIsDeletedOrSilent) {
  // Payload type 96, height 48 and depth 8 are fixed, so two descriptions differ in address, port
  // or width alone.
  auto desc = [](uint32_t ip, int port, int w) { return stan82_sdp_t{ip, port, 96, w, 48, 8}; };
  const uint32_t g1 = 0xEF000001, g2 = 0xEF000002;
  // In the same unit as the steps' clock. In the silence case the video was last seen at 900: at
  // 1800 that is 900 ago and the session is kept, at 1901 it is 1001 ago and the other session,
  // announced at 1500, takes over.
  const int64_t silence = 1000;
  struct Step {
    char what;        // a: announce, d: delete, t: tick
    // Ticks concern no particular session and pass 0 here.
    uint64_t session;
    // For a deletion, port 0 stands for a message without a description; the loop below then
    // passes a null pointer.
    stan82_sdp_t sdp;
    int64_t now, video;  // clock; for ticks the followed video's last datagram
    // What the call must return: true when there is a new description to act on. Deleting the last
    // session returns false although nothing is followed afterwards, so false does not mean that a
    // session is still followed.
    bool changed;
    int port;  // followed port afterwards (0: none followed)
  };
  struct Case {
    const char* name;
    // 0 in the address or the port means no preference for it. A preferred session displaces the
    // one followed so far when it is first heard, and repeats of the other do not take the place
    // back.
    uint32_t prefer_ip;
    int prefer_port;
    std::vector<Step> steps;
  } cases[] = {
      {"first heard, then no jumping",
       0, 0,
       {{'a', 1, desc(g1, 5000, 64), 0, 0, true, 5000},
        {'a', 2, desc(g1, 5002, 80), 10, 0, false, 5000},
        {'a', 1, desc(g1, 5000, 64), 20, 0, false, 5000},
        {'a', 2, desc(g1, 5002, 80), 30, 0, false, 5000}}},
      {"the followed session changes its size",
       0, 0,
       {{'a', 1, desc(g1, 5000, 64), 0, 0, true, 5000}, {'a', 1, desc(g1, 5000, 96), 10, 0, true, 5000}}},
      {"a new hash for the same video is the same session",
       0, 0,
       {{'a', 1, desc(g1, 5000, 64), 0, 0, true, 5000},
        {'a', 2, desc(g1, 5002, 80), 5, 0, false, 5000},
        {'a', 3, desc(g1, 5000, 64), 10, 0, false, 5000},
        {'d', 3, desc(g1, 5000, 64), 20, 0, true, 5002}}},
      {"deletion hands over; a deletion of another session does not",
       0, 0,
       {{'a', 1, desc(g1, 5000, 64), 0, 0, true, 5000},
        {'a', 2, desc(g1, 5002, 80), 10, 0, false, 5000},
        {'a', 3, desc(g1, 5004, 80), 20, 0, false, 5000},
        {'d', 3, desc(g1, 5004, 80), 30, 0, false, 5000},
        {'d', 1, desc(g1, 5000, 64), 40, 0, true, 5002}}},
      {"the last one deleted leaves the values",
       0, 0,
       {{'a', 1, desc(g1, 5000, 64), 0, 0, true, 5000}, {'d', 1, desc(g1, 5000, 64), 10, 0, false, 0}}},
      {"silence: neither announcement nor video",
       0, 0,
       {{'a', 1, desc(g1, 5000, 64), 0, 0, true, 5000},
        {'a', 2, desc(g1, 5002, 80), 10, 0, false, 5000},
        // The video still flows: not silent, announcements or not.
        {'t', 0, {}, 900, 900, false, 5000},
        {'a', 2, desc(g1, 5002, 80), 1500, 0, false, 5000},
        {'t', 0, {}, 1800, 900, false, 5000},
        {'t', 0, {}, 1901, 900, true, 5002}}},
      {"preferred port, heard second, takes over once",
       0, 5002,
       {{'a', 1, desc(g1, 5000, 64), 0, 0, true, 5000},
        {'a', 2, desc(g1, 5002, 80), 10, 0, true, 5002},
        {'a', 1, desc(g1, 5000, 64), 20, 0, false, 5002}}},
      {"preferred address",
       g2, 0,
       {{'a', 1, desc(g1, 5000, 64), 0, 0, true, 5000},
        {'a', 2, desc(g2, 5000, 80), 10, 0, true, 5000},
        {'d', 2, desc(g2, 5000, 80), 20, 0, true, 5000}}},
      {"deletion without a description",
       0, 0,
       {{'a', 1, desc(g1, 5000, 64), 0, 0, true, 5000},
        {'a', 2, desc(g1, 5002, 80), 10, 0, false, 5000},
        {'d', 1, stan82_sdp_t{}, 20, 0, true, 5002}}},
  };
  for (const Case& c : cases) {
    // A fresh tracker for each case, while the steps within a case build on one another: a step's
    // expected result depends on those before it.
    stan82_sessions_t s(c.prefer_ip, c.prefer_port, silence);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& st = c.steps[i];
      bool changed = false;
      if (st.what == 'a') changed = s.announce(st.session, st.sdp, st.now);
      // The session key alone has to be enough to find the session when the description is null.
      if (st.what == 'd') changed = s.remove(st.session, st.sdp.video_port ? &st.sdp : nullptr, st.now);
      if (st.what == 't') changed = s.tick(st.now, st.video);
      // In the preferred-address case both sessions use port 5000, so the returned flag is what
      // shows the handover there; the port check alone would pass without it.
      EXPECT_EQ(changed, st.changed) << c.name << ", step " << i;
      EXPECT_EQ(s.following() ? s.followed().video_port : 0, st.port) << c.name << ", step " << i;
    }
  }
}

// Each row breaks one thing, and the caller's description must come through unchanged. Some values
// would look valid if cut to fewer bits: port 70000 becomes 4464 in 16 bits, and width
// 4,000,000,000 does not fit a signed 32-bit integer.
TEST(Stan82Sdp, RefusedDescriptionsKeepTheCallersValues) {
  // A valid parameter list. Rows that use it are refused because of some other line, not because
  // of the size or the sampling.
  const std::string fmt = "sampling=YCbCr-4:2:2; width=322; height=240; depth=8";
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"width -1", ffmpeg_sdp("sampling=YCbCr-4:2:2; width=-1; height=240; depth=8")},
      {"huge width", ffmpeg_sdp("sampling=YCbCr-4:2:2; width=4000000000; height=240; depth=8")},
      {"width above the side limit", ffmpeg_sdp("sampling=YCbCr-4:2:2; width=8193; height=240; depth=8")},
      {"too many bytes", ffmpeg_sdp("sampling=YCbCr-4:2:2; width=8192; height=8192; depth=8")},
      {"no width", ffmpeg_sdp("sampling=YCbCr-4:2:2; height=240; depth=8")},
      {"height 0", ffmpeg_sdp("sampling=YCbCr-4:2:2; width=322; height=0; depth=8")},
      {"4:2:0", ffmpeg_sdp("sampling=YCbCr-4:2:0; width=322; height=240; depth=8")},
      {"RGB", ffmpeg_sdp("sampling=RGB; width=322; height=240; depth=8")},
      {"12 bit", ffmpeg_sdp("sampling=YCbCr-4:2:2; width=322; height=240; depth=12")},
      {"10 bit, too many bytes", ffmpeg_sdp("sampling=YCbCr-4:2:2; width=8192; height=4353; depth=10")},
      {"interlaced", ffmpeg_sdp("sampling=YCbCr-4:2:2; width=322; height=240; depth=8; interlace")},
      {"no c= line", ffmpeg_sdp(fmt, "a=x")},
      {"IPv6 address", ffmpeg_sdp(fmt, "c=IN IP6 ff0e::1")},
      {"bad address", ffmpeg_sdp(fmt, "c=IN IP4 300.1.1.1")},
      {"no m=video", "v=0\r\nc=IN IP4 1.2.3.4\r\nm=audio 5000 RTP/AVP 96\r\na=rtpmap:96 raw/90000\r\n"},
      {"port 0", "v=0\r\nc=IN IP4 1.2.3.4\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 raw/90000\r\na=fmtp:96 " + fmt},
      {"port past 65535",
       "v=0\r\nc=IN IP4 1.2.3.4\r\nm=video 70000 RTP/AVP 96\r\na=rtpmap:96 raw/90000\r\na=fmtp:96 " + fmt},
      {"not RTP", "v=0\r\nc=IN IP4 1.2.3.4\r\nm=video 5000 udp 96\r\na=rtpmap:96 raw/90000\r\na=fmtp:96 " + fmt},
      {"compressed video",
       "v=0\r\nc=IN IP4 1.2.3.4\r\nm=video 5000 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 " + fmt},
      {"fmtp of another payload",
       "v=0\r\nc=IN IP4 1.2.3.4\r\nm=video 5000 RTP/AVP 96\r\na=rtpmap:96 raw/90000\r\na=fmtp:97 " + fmt},
      {"no fmtp", "v=0\r\nc=IN IP4 1.2.3.4\r\nm=video 5000 RTP/AVP 96\r\na=rtpmap:96 raw/90000\r\n"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    // Starts from values that none of the rows contain, so a parser that stores fields while
    // reading and then fails halfway is noticed. A receiver can thus keep its current description
    // when a bad one arrives.
    stan82_sdp_t d{0x01020304, 1234, 96, 10, 20};
    const char* why = nullptr;
    EXPECT_EQ(stan82_sdp_parse(c.text.data(), c.text.size(), &d, &why), -1) << c.name;
    // A refusal must come with a reason, since that text is what can be reported.
    EXPECT_NE(why, nullptr) << c.name;
    EXPECT_EQ(d.video_ip, 0x01020304u) << c.name;
    EXPECT_EQ(d.width, 10) << c.name;
    EXPECT_EQ(d.height, 20) << c.name;
  }
}

TEST(Stan82Sdp, ReadsOnlyTheGivenBytes) {
  // The text is not terminated: the parser must stop at its length.
  std::string sdp = ffmpeg_sdp();
  // Holds exactly the text's bytes, without the NUL that std::string keeps behind its own, so
  // reading one byte too many leaves the vector's contents.
  std::vector<char> exact(sdp.begin(), sdp.end());
  stan82_sdp_t d{};
  // The reason pointer may be null for callers that do not want the text.
  EXPECT_EQ(stan82_sdp_parse(exact.data(), exact.size(), &d, nullptr), 0);
  // Cut in the middle of the fmtp line: the height is gone.
  size_t cut = sdp.find("height");
  // The bytes after the cut are still in memory and still name a valid height. A parser that
  // searched past its length would find them and return 0 instead of -1.
  EXPECT_EQ(stan82_sdp_parse(exact.data(), cut, &d, nullptr), -1);
}

// --- RTP and RFC 4175

struct Seg {
  int length, line, offset;
  // Not 0 marks the second field of an interlaced picture, sent as the top bit of the line word.
  int field = 0;
};

// A datagram as a standard sender lays it out: RTP header, extended
// sequence number, segment headers (continuation bit on all but the last),
// then the pixel data of each segment in order.
bytes rtp(uint16_t seq, uint32_t ts, bool marker, const std::vector<Seg>& segs, const std::vector<bytes>& data,
          uint8_t pt = 96) {
  // 0x80 is RTP version 2 without padding, extension or CSRCs. Bytes 8 to 11 are the SSRC, and the
  // last two zeros are the high half of the extended sequence number, which already belongs to the
  // payload. The first segment header thus starts at byte 14.
  bytes b = {0x80, (uint8_t)((marker ? 0x80 : 0) | pt), (uint8_t)(seq >> 8), (uint8_t)seq,
             (uint8_t)(ts >> 24), (uint8_t)(ts >> 16), (uint8_t)(ts >> 8), (uint8_t)ts, 1, 2, 3, 4, 0, 0};
  for (size_t i = 0; i < segs.size(); ++i) {
    const Seg& s = segs[i];
    // The field bit shares a 16-bit word with the line number, which leaves 15 bits for the line:
    // 0x7FFF is the largest that can be sent.
    int line = s.line | (s.field ? 0x8000 : 0);
    // The top bit of the offset word says that another segment header follows; without it the
    // pixel data begins right after this header.
    int off = s.offset | (i + 1 < segs.size() ? 0x8000 : 0);
    bytes h = {(uint8_t)(s.length >> 8), (uint8_t)s.length, (uint8_t)(line >> 8), (uint8_t)line,
               (uint8_t)(off >> 8), (uint8_t)off};
    b.insert(b.end(), h.begin(), h.end());
  }
  // Data is appended without comparing it to the lengths in the headers. Tests rely on this to
  // build datagrams whose data is shorter than announced.
  for (const bytes& d : data) b.insert(b.end(), d.begin(), d.end());
  return b;
}
bytes fill(size_t n, uint8_t v) { return bytes(n, v); }

TEST(Stan82Rtp, HeaderTable) {
  // 12 bytes of RTP header, 2 of extended sequence number, 6 of segment header and 4 of pixels: 24
  // bytes, of which the RTP parser must report 12 as payload.
  bytes plain = rtp(7, 90000, true, {{4, 0, 0}}, {fill(4, 1)});
  stan82_rtp_t r{};
  ASSERT_EQ(stan82_rtp_parse(plain.data(), plain.size(), &r), 0);
  EXPECT_EQ(r.marker, 1);
  EXPECT_EQ(r.payload_type, 96);
  EXPECT_EQ(r.seq, 7);
  EXPECT_EQ(r.timestamp, 90000u);
  EXPECT_EQ(r.payload_len, plain.size() - 12);

  // Two CSRCs and a one-word header extension move the payload.
  bytes csrc = plain;
  csrc[0] = 0x92;  // X=1, CC=2
  // Two CSRCs of 4 bytes, then the extension: a 16-bit profile value, a length of 1 word, and that
  // word. Together 16 bytes, so the payload moves from byte 12 to byte 28.
  bytes extra = {0, 0, 0, 1, 0, 0, 0, 2, 0xBE, 0xDE, 0, 1, 9, 9, 9, 9};
  csrc.insert(csrc.begin() + 12, extra.begin(), extra.end());
  ASSERT_EQ(stan82_rtp_parse(csrc.data(), csrc.size(), &r), 0);
  EXPECT_EQ(r.payload, csrc.data() + 28);
  EXPECT_EQ(r.payload_len, plain.size() - 12);

  // Padding is taken off the end.
  bytes padded = plain;
  padded[0] |= 0x20;
  // The last padding byte counts itself, so the value 3 removes exactly the three bytes added
  // here.
  padded.insert(padded.end(), {0, 0, 3});
  ASSERT_EQ(stan82_rtp_parse(padded.data(), padded.size(), &r), 0);
  EXPECT_EQ(r.payload_len, plain.size() - 12);

  // Lengths that the datagram cannot hold: 15 CSRCs need 60 bytes where 4 follow the header, and
  // an extension of 0xFF04 words runs far past the end. Padding 0 is invalid because the count
  // includes its own byte.
  struct Bad {
    const char* name;
    bytes data;
  } bad[] = {
      {"11 bytes", bytes(plain.begin(), plain.begin() + 11)},
      {"version 1", [&] { bytes b = plain; b[0] = 0x40; return b; }()},
      {"CSRCs past the end", [&] { bytes b(plain.begin(), plain.begin() + 16); b[0] = 0x8F; return b; }()},
      {"extension past the end", [&] { bytes b = plain; b[0] = 0x90; b[14] = 0xFF; return b; }()},
      {"padding larger than payload", [&] { bytes b = plain; b[0] |= 0x20; b.back() = 200; return b; }()},
      {"padding 0", [&] { bytes b = plain; b[0] |= 0x20; b.back() = 0; return b; }()},
  };
  for (const Bad& c : bad) EXPECT_EQ(stan82_rtp_parse(c.data.data(), c.data.size(), &r), -1) << c.name;
}

// Assembler over a small picture: 6 pixels (12 bytes a line) by 4 lines.
class Assembler : public ::testing::Test {
 protected:
  static constexpr int kW = 6, kH = 4, kStride = kW * 2;
  // Payload type 96 makes the assembler refuse others; the tests further down pass -1 and have
  // their datagrams accepted without naming a type.
  void SetUp() override { a_.set_geometry(kW, kH, 96); }
  // Pictures taken from the assembler belong to the taker and must be freed by it. pics_ keeps
  // them until here, so tests may read their data to the end.
  void TearDown() override {
    for (auto& p : pics_) stan82_picture_free(&p);
  }
  // Hands the datagram over and collects the pictures it finished, so that a test can look at
  // pics_ right away. The return value is the assembler's own: -1 refused, 0 taken, 1 a picture
  // was finished.
  int push(const bytes& d) {
    int r = a_.push(d.data(), d.size());
    stan82_picture_t p;
    while (a_.take(&p)) pics_.push_back(p);
    return r;
  }
  // Black in 8-bit 4:2:2 is chroma 0x80 on even bytes and luma 0x10 on odd ones, so p has to point
  // at the start of a pixel group.
  static bool is_black(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
      if (p[i] != (i % 2 ? 0x10 : 0x80)) return false;
    return true;
  }
  stan82_assembler_t a_;
  std::vector<stan82_picture_t> pics_;
};

TEST_F(Assembler, WholeLinesSplitLinesAndCompletionAtTheLastLine) {
  // Line 0 and the first half of line 1; then the rest of 1, line 2; then
  // line 3 in two datagrams, the last without a marker: the picture is
  // complete when its last line is filled, not at the first piece of it.
  EXPECT_EQ(push(rtp(1, 10, false, {{12, 0, 0}, {4, 1, 0}}, {fill(12, 1), fill(4, 2)})), 0);
  EXPECT_EQ(push(rtp(2, 10, false, {{8, 1, 2}, {12, 2, 0}}, {fill(8, 3), fill(12, 4)})), 0);
  EXPECT_EQ(push(rtp(3, 10, false, {{8, 3, 0}}, {fill(8, 5)})), 0);
  EXPECT_TRUE(pics_.empty()) << "the last line is not filled yet";
  EXPECT_EQ(push(rtp(4, 10, false, {{4, 3, 4}}, {fill(4, 6)})), 1);
  ASSERT_EQ(pics_.size(), 1u);
  const stan82_picture_t& p = pics_[0];
  EXPECT_EQ(p.width, kW);
  EXPECT_EQ(p.height, kH);
  EXPECT_EQ(p.stride, kStride);
  EXPECT_EQ(p.complete, 1);
  bytes want;
  // The runs follow the picture from top to bottom and add up to 48 bytes, 4 lines of 12.
  for (auto [n, v] : std::vector<std::pair<int, uint8_t>>{{12, 1}, {4, 2}, {8, 3}, {12, 4}, {8, 5}, {4, 6}})
    want.insert(want.end(), n, v);
  EXPECT_EQ(bytes(p.data, p.data + p.size), want);
  // The marker datagram of the same picture comes after: nothing new.
  EXPECT_EQ(push(rtp(5, 10, true, {{4, 3, 4}}, {fill(4, 9)})), 0);
  // A datagram for a timestamp whose picture has already been handed out must not begin a second
  // picture with the same time.
  EXPECT_EQ(pics_.size(), 1u);
  EXPECT_EQ(a_.stats().lost, 0u);
}

TEST_F(Assembler, MarkerEndsAPictureAndMissingPiecesAreBlack) {
  push(rtp(1, 10, false, {{12, 0, 0}}, {fill(12, 7)}));
  // Datagram 2 (line 1) is lost; line 2 arrives with the marker.
  EXPECT_EQ(push(rtp(3, 10, true, {{12, 2, 0}}, {fill(12, 8)})), 1);
  ASSERT_EQ(pics_.size(), 1u);
  const stan82_picture_t& p = pics_[0];
  EXPECT_EQ(p.complete, 0);
  EXPECT_EQ(p.data[0], 7);
  EXPECT_TRUE(is_black(p.data + kStride, kStride));
  EXPECT_EQ(p.data[2 * kStride], 8);
  EXPECT_TRUE(is_black(p.data + 3 * kStride, kStride));
  EXPECT_EQ(a_.stats().lost, 1u);
  EXPECT_EQ(a_.stats().incomplete, 1u);
}

TEST_F(Assembler, NewTimestampEndsAnUnfinishedPicture) {
  push(rtp(1, 10, false, {{12, 0, 0}}, {fill(12, 1)}));
  // The marker datagram of picture 10 never comes.
  EXPECT_EQ(push(rtp(3, 20, false, {{12, 0, 0}}, {fill(12, 2)})), 1);
  ASSERT_EQ(pics_.size(), 1u);
  // The datagram of time 20 finished the picture of time 10. The 1 that push() returned is about
  // the old picture, while the datagram's own line went into the new one.
  EXPECT_EQ(pics_[0].timestamp, 10u);
  EXPECT_EQ(pics_[0].complete, 0);
  // The new picture starts black, not with the old picture's bytes.
  EXPECT_EQ(push(rtp(4, 20, true, {{12, 3, 0}}, {fill(12, 3)})), 1);
  ASSERT_EQ(pics_.size(), 2u);
  // The line that arrived with the change of timestamp must be kept in the new picture, not
  // dropped while the old one was being closed.
  EXPECT_EQ(pics_[1].data[0], 2);
  EXPECT_TRUE(is_black(pics_[1].data + kStride, 2 * kStride));
}

TEST_F(Assembler, GeometryChangeTakesEffectAtTheNextPicture) {
  push(rtp(1, 10, false, {{12, 0, 0}}, {fill(12, 1)}));
  // Announced mid-picture: a larger size must not let this picture's
  // segments reach past its buffer, a smaller one must not cut it.
  a_.set_geometry(2, 2, 96);
  EXPECT_EQ(push(rtp(2, 10, false, {{12, 3, 0}}, {fill(12, 2)})), 1);
  ASSERT_EQ(pics_.size(), 1u);
  EXPECT_EQ(pics_[0].width, kW);
  EXPECT_EQ(pics_[0].height, kH);
  // Replaces the 2 by 2 size before a picture has begun with it, so no picture of that size
  // appears.
  a_.set_geometry(40, 30, 96);
  EXPECT_EQ(push(rtp(3, 20, false, {{12, 3, 0}}, {fill(12, 3)})), 0);
  // Line 29 of the new size is past the old picture; now it fits.
  EXPECT_EQ(push(rtp(4, 20, true, {{80, 29, 0}}, {fill(80, 4)})), 1);
  ASSERT_EQ(pics_.size(), 2u);
  EXPECT_EQ(pics_[1].width, 40);
  EXPECT_EQ(pics_[1].height, 30);
  EXPECT_EQ(pics_[1].data[29 * 80], 4);
}

// Separates damage that refuses the whole datagram (-1) from a bad segment inside a readable one
// (0, and counted). A single-segment datagram needs 12 + 2 + 6 = 20 bytes before its pixels, which
// is why 19 bytes are refused.
TEST_F(Assembler, BadInputTable) {
  struct Case {
    const char* name;
    bytes data;
    int result;            // push()
    // A segment cut short by the datagram's end is not counted as bad.
    uint64_t bad_segments;  // added by it
    // Whole pixel groups only: 6 bytes of data under a length of 12 place 4. In the "length 6" row
    // the valid second segment is not placed either, while in "good then bad" the first one stays.
    int placed;            // bytes of value 0x55 that reached the picture
  } cases[] = {
      {"19 bytes", [] { bytes b = rtp(1, 10, false, {{4, 0, 0}}, {fill(4, 0x55)}); b.resize(19); return b; }(), -1,
       0, 0},
      {"no segment header", rtp(1, 10, false, {}, {}), -1, 0, 0},
      {"continuation past the end", [] { bytes b = rtp(1, 10, false, {{4, 0, 0}}, {}); b[18] |= 0x80; return b; }(),
       -1, 0, 0},
      {"other payload type", rtp(1, 10, false, {{4, 0, 0}}, {fill(4, 0x55)}, 97), -1, 0, 0},
      {"length 6", rtp(1, 10, false, {{6, 0, 0}, {4, 1, 0}}, {fill(6, 0x55), fill(4, 0x55)}), 0, 1, 0},
      {"past the line", rtp(1, 10, false, {{8, 0, 4}}, {fill(8, 0x55)}), 0, 1, 0},
      {"past the picture", rtp(1, 10, false, {{4, 4, 0}}, {fill(4, 0x55)}), 0, 1, 0},
      {"line 32767", rtp(1, 10, false, {{4, 0x7FFF, 0}}, {fill(4, 0x55)}), 0, 1, 0},
      {"odd offset", rtp(1, 10, false, {{4, 0, 1}}, {fill(4, 0x55)}), 0, 1, 0},
      {"second field", rtp(1, 10, false, {{4, 0, 0, 1}}, {fill(4, 0x55)}), 0, 1, 0},
      {"good then bad", rtp(1, 10, false, {{4, 0, 0}, {4, 9, 0}}, {fill(4, 0x55), fill(4, 0x55)}), 0, 1, 4},
      {"data shorter than its length", rtp(1, 10, false, {{12, 1, 0}}, {fill(6, 0x55)}), 0, 0, 4},
      {"CSRCs and extension", [] {
         bytes b = rtp(1, 10, false, {{4, 0, 0}}, {fill(4, 0x55)});
         b[0] = 0x91;
         bytes extra = {0, 0, 0, 1, 0xBE, 0xDE, 0, 0};
         b.insert(b.begin() + 12, extra.begin(), extra.end());
         return b;
       }(),
       0, 0, 4},
  };
  for (const Case& c : cases) {
    stan82_assembler_t a;
    a.set_geometry(kW, kH, 96);
    const uint64_t bad_before = a.stats().bad_segments;
    EXPECT_EQ(a.push(c.data.data(), c.data.size()), c.result) << c.name;
    EXPECT_EQ(a.stats().bad_segments - bad_before, c.bad_segments) << c.name;
    // End the picture to look at it.
    bytes end = rtp(2, 10, true, {{4, 3, 4}}, {fill(4, 0x11)});
    a.push(end.data(), end.size());
    stan82_picture_t p;
    int placed = 0;
    while (a.take(&p)) {
      for (size_t i = 0; i < p.size; ++i) placed += p.data[i] == 0x55;
      stan82_picture_free(&p);
    }
    EXPECT_EQ(placed, c.placed) << c.name;
  }
}

TEST(Stan82AssemblerOdd, OddWidthLinesEndWithHalfAPixelGroup) {
  // 5 pixels: 10 bytes a line, as a standard sender packs it; a segment
  // of 10 bytes ends the line, one of 6 bytes elsewhere is refused.
  stan82_assembler_t a;
  a.set_geometry(5, 2, -1);
  bytes d = rtp(1, 1, false, {{10, 0, 0}, {6, 1, 0}}, {fill(10, 3), fill(6, 4)});
  EXPECT_EQ(a.push(d.data(), d.size()), 0);
  EXPECT_EQ(a.stats().bad_segments, 1u);
  // The same length of 6 is accepted at offset 2: it starts at byte 4 and 4 + 6 = 10 reaches the
  // end of the line, which completes the picture.
  d = rtp(2, 1, false, {{4, 1, 0}, {6, 1, 2}}, {fill(4, 5), fill(6, 6)});
  EXPECT_EQ(a.push(d.data(), d.size()), 1);
  stan82_picture_t p;
  ASSERT_TRUE(a.take(&p));
  EXPECT_EQ(p.stride, 10);
  EXPECT_EQ(p.data[9], 3);
  EXPECT_EQ(p.data[10], 5);
  EXPECT_EQ(p.data[19], 6);
  EXPECT_EQ(p.complete, 1);
  stan82_picture_free(&p);
}

// 10 bits: two pixels in five bytes, most significant bit first.
TEST(Stan82Assembler10, PixelGroupsOfFiveBytesAndTheirUnpacking) {
  // 4 pixels by 2 lines: 10 bytes a line.
  stan82_assembler_t a;
  // The fourth argument is the depth; calls without it give 8-bit pictures. At 10 bits a line of 4
  // pixels is 4 / 2 * 5 = 10 bytes.
  a.set_geometry(4, 2, -1, 10);
  // Cb=0x3FF Y=0x001 Cr=0x200 Y=0x155, and Cb=1 Y=2 Cr=3 Y=4.
  const bytes g1 = {0xFF, 0xC0, 0x18, 0x01, 0x55}, g2 = {0x00, 0x40, 0x20, 0x0C, 0x04};
  bytes line0 = g1;
  line0.insert(line0.end(), g2.begin(), g2.end());
  // A length that is no multiple of 5 is refused; one of 5 at offset 2 fits.
  bytes d = rtp(1, 1, false, {{10, 0, 0}, {4, 1, 0}}, {line0, fill(4, 9)});
  EXPECT_EQ(a.push(d.data(), d.size()), 0);
  EXPECT_EQ(a.stats().bad_segments, 1u);
  d = rtp(2, 1, false, {{5, 1, 0}, {5, 1, 2}}, {g2, g1});
  EXPECT_EQ(a.push(d.data(), d.size()), 1);
  stan82_picture_t p;
  ASSERT_TRUE(a.take(&p));
  EXPECT_EQ(p.depth, 10);
  EXPECT_EQ(p.stride, 10);
  EXPECT_EQ(p.size, 20u);
  EXPECT_EQ(bytes(p.data, p.data + 10), line0);
  uint16_t y[2][4], cb[2][2], cr[2][2];
  // The three output strides are in bytes, not samples: 4 luma samples of 16 bits are 8 bytes, 2
  // chroma samples are 4.
  stan82_unpack10(p.data, (size_t)p.stride, 4, 2, &y[0][0], 8, &cb[0][0], 4, &cr[0][0], 4);
  EXPECT_EQ(cb[0][0], 0x3FF);
  EXPECT_EQ(y[0][0], 0x001);
  EXPECT_EQ(cr[0][0], 0x200);
  EXPECT_EQ(y[0][1], 0x155);
  EXPECT_EQ(cb[0][1], 1);
  EXPECT_EQ(y[0][2], 2);
  EXPECT_EQ(cr[0][1], 3);
  EXPECT_EQ(y[0][3], 4);
  EXPECT_EQ(y[1][0], 2);
  EXPECT_EQ(y[1][3], 0x155);
  // Freed before p is filled again below, as the next take() overwrites the pointer to this
  // buffer.
  stan82_picture_free(&p);

  // Missing pieces are 10-bit black: Y 64, chroma 512.
  a.set_geometry(4, 2, -1, 10);
  d = rtp(3, 2, true, {{10, 1, 0}}, {line0});
  EXPECT_EQ(a.push(d.data(), d.size()), 1);
  ASSERT_TRUE(a.take(&p));
  stan82_unpack10(p.data, (size_t)p.stride, 4, 2, &y[0][0], 8, &cb[0][0], 4, &cr[0][0], 4);
  EXPECT_EQ(y[0][0], 64);
  EXPECT_EQ(y[0][3], 64);
  EXPECT_EQ(cb[0][1], 512);
  EXPECT_EQ(cr[0][0], 512);
  EXPECT_EQ(cb[1][0], 0x3FF);
  stan82_picture_free(&p);
}

TEST(Stan82AssemblerSeq, SequenceWrapAndReorderAreNotLoss) {
  stan82_assembler_t a;
  a.set_geometry(2, 100, -1);
  // Twelve datagrams run from 65530 to 65535 and on from 0 to 5, since the 16-bit counter wraps by
  // itself. After the loop seq is 6, the next number expected.
  uint16_t seq = 65530;
  for (int i = 0; i < 12; ++i, ++seq) {
    bytes d = rtp(seq, 1, false, {{4, i, 0}}, {fill(4, 1)});
    a.push(d.data(), d.size());
  }
  // A late duplicate of an old datagram.
  bytes late = rtp(65533, 1, false, {{4, 3, 0}}, {fill(4, 1)});
  a.push(late.data(), late.size());
  EXPECT_EQ(a.stats().lost, 0u);
  // A jump of 2 is a loss of 2.
  seq += 2;
  // Now 8, with 6 and 7 missing. The late 65533 must not have set the expected number back:
  // counted from there, ten would be missing instead of 2.
  bytes d = rtp(seq, 1, false, {{4, 20, 0}}, {fill(4, 1)});
  a.push(d.data(), d.size());
  EXPECT_EQ(a.stats().lost, 2u);
}

// Until set_geometry has been called there is no buffer size to place pixels in, so even a
// well-formed datagram with a marker must be refused and must not yield a picture.
TEST(Stan82AssemblerIdle, WithoutGeometryEverythingIsRefused) {
  stan82_assembler_t a;
  bytes d = rtp(1, 1, true, {{4, 0, 0}}, {fill(4, 1)});
  EXPECT_EQ(a.push(d.data(), d.size()), -1);
  stan82_picture_t p;
  EXPECT_FALSE(a.take(&p));
}

}  // namespace
