// The RTP receiver's wire readers: the RTP header, the sequence window,
// the H.264/H.265 depacketiser with its picture ends, and the SDP reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtp_h26x.h"
#include "rtp_header.h"
#include "rtp_packets.h"
#include "rtp_sdp.h"
#include "rtp_sequence.h"

namespace {

using namespace rtp_craft;

// --- header

struct HeaderCase {
  const char* name;
  // The table fills this by position: marker, payload type, sequence number, time stamp, SSRC,
  // CSRC count, extension words, padding bytes. An extension count of -1 leaves the extension out,
  // while 0 writes its four-byte head with no body.
  header_opts opts;
  size_t payload;
};

TEST(RtpHeader, OptionalPartsAreSkippedToThePayload) {
  const HeaderCase cases[] = {
      {"plain", {}, 5},
      {"two csrcs", {false, 96, 1, 2, 3, 2, -1, 0}, 5},
      {"fifteen csrcs", {false, 96, 1, 2, 3, 15, -1, 0}, 5},
      {"extension", {false, 96, 1, 2, 3, 0, 3, 0}, 5},
      {"empty extension", {false, 96, 1, 2, 3, 0, 0, 0}, 5},
      {"padding", {true, 100, 65535, 0xFFFFFFFF, 3, 0, -1, 4}, 5},
      {"everything", {true, 127, 7, 8, 9, 3, 2, 1}, 0},
  };
  for (const auto& c : cases) {
    bytes payload(c.payload, 0xAB);
    bytes d = datagram(c.opts, payload);
    rtp_header_t h;
    ASSERT_TRUE(rtp_parse_header(d.data(), d.size(), &h)) << c.name;
    EXPECT_EQ(h.marker, c.opts.marker) << c.name;
    EXPECT_EQ(h.payload_type, c.opts.pt) << c.name;
    EXPECT_EQ(h.seq, c.opts.seq) << c.name;
    EXPECT_EQ(h.timestamp, c.opts.ts) << c.name;
    EXPECT_EQ(h.ssrc, c.opts.ssrc) << c.name;
    EXPECT_EQ(h.csrc_count, c.opts.csrcs) << c.name;
    if (c.opts.csrcs) {
      // datagram() numbers the CSRCs upward from 0xC0000000, so checking the last one shows the
      // whole list was walked: with fifteen entries it is 0xC000000E.
      EXPECT_EQ(h.csrc[c.opts.csrcs - 1], 0xC0000000u + (uint32_t)c.opts.csrcs - 1) << c.name;
    }
    EXPECT_EQ(h.has_extension, c.opts.ext_words >= 0) << c.name;
    if (c.opts.ext_words >= 0) {
      // The header counts the extension in 32-bit words and the parser reports bytes without the
      // extension's own head, so 3 words give 12.
      EXPECT_EQ(h.extension_size, (size_t)c.opts.ext_words * 4) << c.name;
    }
    EXPECT_EQ(h.payload_size, c.payload) << c.name;
    // Payload and padding together must end exactly where the datagram ends. In the "padding" case
    // that is 5 + 4 bytes after the payload pointer, which also catches a pointer that skipped too
    // little or too much.
    EXPECT_EQ(h.payload + h.payload_size + c.opts.padding, d.data() + d.size()) << c.name;
  }
}

TEST(RtpHeader, PartsThatRunPastTheDatagramAreRefused) {
  rtp_header_t h;
  bytes ok = datagram({}, {1, 2, 3});
  EXPECT_FALSE(rtp_parse_header(ok.data(), 11, &h)) << "shorter than the fixed header";
  bytes v1 = ok;
  // The version sits in the top two bits of the first byte: 0x80 is version 2, 0x40 is version 1.
  v1[0] = 0x40;
  EXPECT_FALSE(rtp_parse_header(v1.data(), v1.size(), &h)) << "version 1";
  bytes rtcp = ok;
  // RTCP shares the version bits with RTP, so the second byte has to tell them apart. Read as RTP,
  // 200 would be a set marker with payload type 72.
  rtcp[1] = 200;
  EXPECT_FALSE(rtp_parse_header(rtcp.data(), rtcp.size(), &h)) << "a sender report";
  header_opts o;
  o.csrcs = 4;
  bytes csrc = datagram(o, {});
  // The payload is empty, so the CSRC list is the last thing in the datagram and one byte less
  // cuts its fourth entry.
  EXPECT_FALSE(rtp_parse_header(csrc.data(), csrc.size() - 1, &h)) << "CSRC list cut";
  o = {};
  o.ext_words = 2;
  bytes ext = datagram(o, {});
  EXPECT_FALSE(rtp_parse_header(ext.data(), ext.size() - 1, &h)) << "extension cut";
  // Three bytes after the fixed header are one short of the extension head, so its length cannot
  // be read whole.
  EXPECT_FALSE(rtp_parse_header(ext.data(), kRtpHeaderBytes + 3, &h)) << "extension head cut";
  bytes pad = ok;
  // This sets the padding bit without adding bytes. The last payload byte then becomes the padding
  // count, which includes itself, so for the payload of three bytes a count from 1 to 3 is
  // possible.
  pad[0] |= 0x20;
  pad.back() = 0;
  EXPECT_FALSE(rtp_parse_header(pad.data(), pad.size(), &h)) << "zero padding count";
  pad.back() = 4;
  EXPECT_FALSE(rtp_parse_header(pad.data(), pad.size(), &h)) << "padding beyond the payload";
  pad.back() = 3;
  ASSERT_TRUE(rtp_parse_header(pad.data(), pad.size(), &h));
  // A count of 3 takes the whole payload. That is accepted and leaves an empty payload, not an
  // error.
  EXPECT_EQ(h.payload_size, 0u);
}

// --- sequence window

struct SeqRun {
  rtp_sequence_t seq;
  // Grows over the whole test, as push and tick append to it. Indexes in the tests therefore count
  // from the first packet released.
  std::vector<rtp_ordered_t> out;
  void push(const bytes& d, int64_t now_us) { seq.push(d.data(), d.size(), now_us, &out); }
  std::vector<int> seqs() const {
    std::vector<int> s;
    for (const auto& p : out) s.push_back(p.seq);
    return s;
  }
};

TEST(RtpSequence, ReorderedPacketsLeaveInOrderWithoutLoss) {
  SeqRun r;
  // 12 waits for 11 and 16 waits for 14 and 15. The clock stays at 0, so what is held leaves
  // because the hole was filled, not because the wait ran out.
  for (int s : {10, 12, 11, 13, 16, 14, 15}) r.push(seq_packet((uint16_t)s), 0);
  EXPECT_EQ(r.seqs(), (std::vector<int>{10, 11, 12, 13, 14, 15, 16}));
  EXPECT_EQ(r.out[0].events, kRtpRestart | kRtpNewSource);
  for (size_t i = 1; i < r.out.size(); ++i) EXPECT_EQ(r.out[i].events, 0u);
  EXPECT_EQ(r.seq.stats().lost, 0u);
  // With nothing held there is no moment to wake up for, and INT64_MAX stands for that.
  EXPECT_EQ(r.seq.deadline(), INT64_MAX);
}

TEST(RtpSequence, AGapIsGivenUpAfterTheWaitOrWhenTheWindowIsFull) {
  SeqRun r;
  r.push(seq_packet(65534), 0);
  r.push(seq_packet(1), 1000);  // 65535 and 0 missing, across the wrap
  EXPECT_EQ(r.seqs(), (std::vector<int>{65534}));
  // The wait runs from the arrival of the packet behind the hole, at 1000, not from the last
  // packet delivered, at 0.
  EXPECT_EQ(r.seq.deadline(), 1000 + rtp_sequence_t::kMaxWaitUs);
  r.seq.tick(1000 + rtp_sequence_t::kMaxWaitUs - 1, &r.out);
  EXPECT_EQ(r.out.size(), 1u);
  r.seq.tick(1000 + rtp_sequence_t::kMaxWaitUs, &r.out);
  ASSERT_EQ(r.seqs(), (std::vector<int>{65534, 1}));
  // The gap is reported on the first packet after the hole, which is how the depacketiser learns
  // where data is missing.
  EXPECT_EQ(r.out[1].events, kRtpGap);
  EXPECT_EQ(r.seq.stats().lost, 2u);
  // The given-up packet arrives after all: too late, dropped.
  r.push(seq_packet(0), 7000);
  EXPECT_EQ(r.out.size(), 2u);
  EXPECT_EQ(r.seq.stats().late, 1u);

  // A full window gives the gap up at once.
  for (int s = 3; s <= 3 + (int)rtp_sequence_t::kMaxHeld; ++s) r.push(seq_packet((uint16_t)s), 8000);
  // The loop sends kMaxHeld + 1 packets behind the missing 2, one more than the window holds. They
  // share one time and no tick follows, so it is the count that releases them.
  EXPECT_EQ(r.out.back().seq, 3 + (int)rtp_sequence_t::kMaxHeld);
  EXPECT_EQ(r.out[2].seq, 3);
  EXPECT_EQ(r.out[2].events, kRtpGap);
  // Two from the first hole and one for packet 2. The late arrival of packet 0 did not take
  // anything back from the count.
  EXPECT_EQ(r.seq.stats().lost, 3u);
}

TEST(RtpSequence, DuplicatesAreDroppedHeldOrNot) {
  SeqRun r;
  // The second 1 and the second 2 repeat packets already delivered, and the second 3 repeats one
  // still held behind the missing 2. The three count as late alike.
  for (int s : {1, 1, 3, 3, 2, 2}) r.push(seq_packet((uint16_t)s), 0);
  EXPECT_EQ(r.seqs(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(r.seq.stats().late, 3u);
}

TEST(RtpSequence, AStraySourceIsDroppedAPersistentOneTakesOver) {
  SeqRun r;
  r.push(seq_packet(100, 0, false, 1), 0);
  r.push(seq_packet(500, 0, false, 2), 1000);  // a stray datagram
  r.push(seq_packet(101, 0, false, 1), 2000);
  r.push(seq_packet(9, 0, false, 3), 3000);  // a new sender, three in a row
  r.push(seq_packet(10, 0, false, 3), 4000);
  r.push(seq_packet(102, 0, false, 1), 5000);
  r.push(seq_packet(11, 0, false, 3), 6000);
  r.push(seq_packet(12, 0, false, 3), 7000);
  r.push(seq_packet(103, 0, false, 1), 8000);  // the old one is now stray
  // Source 3 takes over with its third packet, 11. The earlier 9 and 10 are not delivered
  // afterwards, and packet 102 of the followed source between them does not break the run.
  EXPECT_EQ(r.seqs(), (std::vector<int>{100, 101, 102, 11, 12}));
  EXPECT_EQ(r.out[3].events, kRtpRestart | kRtpNewSource);
  EXPECT_EQ(r.out[3].ssrc, 3u);
  // The takeover counts as a restart; the first packet of the test, though it starts a sequence,
  // does not.
  EXPECT_EQ(r.seq.stats().restarts, 1u);
  // After the followed source has been quiet, a new one takes over at once.
  r.push(seq_packet(7, 0, false, 4), 8000 + rtp_sequence_t::kSourceSilentUs + 1);
  // One packet is enough here, where the takeover above needed three, because the followed source
  // was last heard at 7000 and its silence has passed kSourceSilentUs.
  EXPECT_EQ(r.out.back().ssrc, 4u);
}

TEST(RtpSequence, AJumpRestartsTheSequenceOnlyWhenItIsFollowed) {
  SeqRun r;
  r.push(seq_packet(1000), 0);
  r.push(seq_packet(40000), 0);  // alone: dropped
  r.push(seq_packet(1001), 0);
  r.push(seq_packet(20000), 0);  // a restart: two in a row
  r.push(seq_packet(20001), 0);
  r.push(seq_packet(20002), 0);
  // Unlike the packets that announce a new source, the first one of a jump is kept until the next
  // number confirms it, so 20000 is delivered too. 40000 was followed by 1001 and is gone.
  EXPECT_EQ(r.seqs(), (std::vector<int>{1000, 1001, 20000, 20001, 20002}));
  EXPECT_EQ(r.out[2].events, kRtpRestart);
  EXPECT_EQ(r.out[3].events, 0u);
  // A restart is not a hole: the 18998 numbers between 1001 and 20000 must not be counted as lost.
  EXPECT_EQ(r.seq.stats().lost, 0u);
}

TEST(RtpSequence, OtherPayloadTypesAndNonRtpAreRefused) {
  rtp_sequence_t s(96);
  std::vector<rtp_ordered_t> out;
  header_opts o;
  o.pt = 97;
  bytes other = datagram(o, {1});
  s.push(other.data(), other.size(), 0, &out);
  // Three bytes are too few for a header, so this one is refused before its payload type matters.
  s.push(other.data(), 3, 0, &out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(s.stats().refused, 2u);
}

// --- depacketiser

struct Depack {
  explicit Depack(bool h265) : h265(h265), d(h265 ? rtp_video_codec_t::h265 : rtp_video_codec_t::h264) {}
  void push(const bytes& payload, uint32_t ts, bool marker, unsigned events = 0) {
    d.push(payload.data(), payload.size(), ts, marker, events, &out);
  }
  bool h265;
  rtp_h26x_depacketizer_t d;
  std::vector<rtp_picture_t> out;
};

class RtpDepacketizer : public ::testing::TestWithParam<bool> {
 protected:
  bool h265() const { return GetParam(); }
  // The NAL unit types of an IDR picture: 19 in H.265, 5 in H.264. Type 1 below is an ordinary,
  // non-key slice in both.
  int idr() const { return h265() ? 19 : 5; }
  int slice() const { return 1; }
  // VPS, SPS and PPS for H.265, SPS and PPS for H.264, in the order a decoder needs them.
  std::vector<bytes> sets() const {
    return h265() ? std::vector<bytes>{nal(true, 32, 3), nal(true, 33, 6), nal(true, 34, 2)}
                  : std::vector<bytes>{nal(false, 7, 6), nal(false, 8, 2)};
  }
};

TEST_P(RtpDepacketizer, EveryModeGivesBackTheNalUnitsAndThePictureEndsAtTheMarker) {
  Depack t(h265());
  const bytes big = nal(h265(), idr(), 3000);
  const bytes small = nal(h265(), idr(), 7, 0x70);
  t.push(aggregate(h265(), sets()), 3000, false);
  auto frags = fragments(h265(), big, 1000);
  // Three pieces give a start, a middle and an end fragment, so the three kinds are put together
  // again.
  ASSERT_EQ(frags.size(), 3u);
  for (const auto& f : frags) t.push(f, 3000, false);
  EXPECT_TRUE(t.out.empty()) << "no marker yet";
  t.push(small, 3000, true);
  ASSERT_EQ(t.out.size(), 1u) << "the marker ends the picture";
  std::vector<bytes> all = sets();
  all.push_back(big);
  all.push_back(small);
  EXPECT_EQ(t.out[0].data, annexb(all));
  EXPECT_EQ(t.out[0].timestamp, 3000u);
  EXPECT_TRUE(t.out[0].key);
  EXPECT_TRUE(t.out[0].parameter_sets);
  EXPECT_FALSE(t.out[0].damaged);

  t.push(nal(h265(), slice(), 50), 6600, true);
  ASSERT_EQ(t.out.size(), 2u);
  EXPECT_FALSE(t.out[1].key);
  // Two marked pictures with different time stamps are normal use and must not look like a marker
  // on every NAL unit.
  EXPECT_FALSE(t.d.nal_markers());
}

TEST_P(RtpDepacketizer, ALostMarkerEndsThePictureAtTheNextTimeStamp) {
  Depack t(h265());
  t.push(nal(h265(), slice(), 10), 100, false);
  t.push(nal(h265(), slice(), 10, 0x30), 100, false);
  EXPECT_TRUE(t.out.empty());
  t.push(nal(h265(), slice(), 10), 3700, false);
  ASSERT_EQ(t.out.size(), 1u);
  EXPECT_EQ(t.out[0].timestamp, 100u);
  EXPECT_FALSE(t.out[0].damaged);
  // The last picture has neither a marker nor a successor to end it, so flush has to hand it on.
  t.d.flush(&t.out);
  EXPECT_EQ(t.out.size(), 2u);
}

TEST_P(RtpDepacketizer, MarkersOnEveryNalUnitSwitchToTimeStampEnds) {
  Depack t(h265());
  // Two slices per picture, each marked.
  t.push(nal(h265(), slice(), 10), 0, true);
  t.push(nal(h265(), slice(), 10, 0x40), 0, true);
  // A second marked packet with the time stamp of a picture already ended is what gives such a
  // sender away. From then on the marker is ignored and a change of time stamp ends the picture.
  EXPECT_TRUE(t.d.nal_markers());
  EXPECT_EQ(t.out.size(), 1u) << "the first picture was cut before it was seen";
  t.push(nal(h265(), slice(), 10), 3600, true);
  t.push(nal(h265(), slice(), 10, 0x40), 3600, true);
  // These two are the halves of the first picture: its first slice, cut off by the marker, and its
  // second, released when 3600 began. The picture at 3600 is still open.
  EXPECT_EQ(t.out.size(), 2u);
  t.push(nal(h265(), slice(), 10), 7200, true);
  ASSERT_EQ(t.out.size(), 3u);
  EXPECT_EQ(t.out[2].data, annexb({nal(h265(), slice(), 10), nal(h265(), slice(), 10, 0x40)}));
  EXPECT_EQ(t.out[2].timestamp, 3600u);
  // A new sender may mark pictures again.
  t.push(nal(h265(), slice(), 10), 99, true, kRtpRestart | kRtpNewSource);
  EXPECT_FALSE(t.d.nal_markers());
}

TEST_P(RtpDepacketizer, HolesMarkThePicturesTheyMayBelongTo) {
  Depack t(h265());
  const bytes big = nal(h265(), idr(), 3000);
  auto frags = fragments(h265(), big, 1000);
  t.push(frags[0], 0, false);
  t.push(frags[2], 0, true, kRtpGap);  // the middle fragment lost
  ASSERT_EQ(t.out.size(), 1u);
  EXPECT_TRUE(t.out[0].damaged);
  // A loss between pictures marks the one that follows.
  t.push(nal(h265(), slice(), 10), 3600, true, kRtpGap);
  ASSERT_EQ(t.out.size(), 2u);
  // The lost packets could have been the end of the last picture or the start of this one. The
  // last is already handed on, so this one carries the mark, and the next is clean again.
  EXPECT_TRUE(t.out[1].damaged);
  t.push(nal(h265(), slice(), 10), 7200, true);
  ASSERT_EQ(t.out.size(), 3u);
  EXPECT_FALSE(t.out[2].damaged);
  // Fragments without their start, and a fragment never ended.
  // (nothing is left of that picture to decode: it is counted, not handed on)
  const uint64_t damaged = t.d.stats().damaged;
  t.push(frags[1], 10800, false);
  t.push(frags[2], 10800, true);
  // Without the start fragment the NAL unit cannot be rebuilt, so the picture has no data and
  // shows up in the damaged count instead of the output.
  EXPECT_EQ(t.out.size(), 3u);
  EXPECT_EQ(t.d.stats().damaged, damaged + 1);
  t.push(frags[0], 14400, false);
  t.push(nal(h265(), slice(), 10), 14400, true);
  ASSERT_EQ(t.out.size(), 4u);
  // Here the unfinished unit is followed by a whole slice, so there is something to decode and the
  // picture is handed on, marked damaged.
  EXPECT_TRUE(t.out[3].damaged);
  // A restart ends what was open, damaged.
  t.push(nal(h265(), slice(), 10), 18000, false);
  t.push(nal(h265(), slice(), 10), 18000, true, kRtpRestart);
  // Both packets carry time stamp 18000, yet they make two pictures: the restart separates them
  // whatever the time stamps say.
  ASSERT_EQ(t.out.size(), 6u);
  EXPECT_TRUE(t.out[4].damaged);
  EXPECT_FALSE(t.out[5].damaged);
}

TEST_P(RtpDepacketizer, BadPayloadsAreCountedAndMarked) {
  Depack t(h265());
  bytes agg = aggregate(h265(), sets());
  // These two bytes read as a 16-bit unit size of 64 with nothing behind it, after parameter sets
  // that are themselves intact.
  agg.push_back(0x00);
  agg.push_back(0x40);  // a size past the end
  t.push(agg, 0, true);
  bytes empty_agg = aggregate(h265(), {});
  t.push(empty_agg, 1, true);
  t.push(h265() ? bytes{50 << 1, 1, 0} : bytes{0x7A, 0, 0}, 2, true);  // PACI / FU-B
  t.push({}, 3, true);
  EXPECT_EQ(t.d.stats().refused, 4u);
  // How many pictures come out is left open, since a refused payload may leave nothing to hand on.
  // Those that do come out must be marked.
  ASSERT_GE(t.out.size(), 1u);
  for (const auto& p : t.out) EXPECT_TRUE(p.damaged);
}

TEST_P(RtpDepacketizer, AnnouncedParameterSetsLeadKeyPicturesWithoutTheirOwn) {
  Depack t(h265());
  const bytes ps = annexb(sets());
  t.d.set_parameter_sets(ps);
  const bytes key = nal(h265(), idr(), 20);
  t.push(key, 0, true);
  ASSERT_EQ(t.out.size(), 1u);
  bytes want = ps;
  bytes k = annexb({key});
  want.insert(want.end(), k.begin(), k.end());
  // The announced sets go in front of the key picture as they were given, already in Annex B form
  // with start codes.
  EXPECT_EQ(t.out[0].data, want);
  t.push(nal(h265(), slice(), 20), 3600, true);
  EXPECT_EQ(t.out[1].data, annexb({nal(h265(), slice(), 20)}));
  t.push(aggregate(h265(), sets()), 7200, false);
  t.push(key, 7200, true);
  std::vector<bytes> inband = sets();
  inband.push_back(key);
  EXPECT_EQ(t.out[2].data, annexb(inband)) << "in-band sets are not doubled";
}

INSTANTIATE_TEST_SUITE_P(Codecs, RtpDepacketizer, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "H265" : "H264"; });

// --- SDP

TEST(RtpSdp, TheEnginesOwnTemplateIsReceivable) {
  const std::string sdp =
      "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=No Name\nc=IN IP4  127.0.0.1\nt=0 0\na=tool:libavformat 54.62.100\n"
      "m=video 27004 RTP/AVP 96\na=rtpmap:96 H264/90000\na=fmtp:96 packetization-mode=1\n";
  rtp_sdp_video_t v;
  ASSERT_TRUE(rtp_sdp_parse_video(sdp, &v));
  EXPECT_EQ(v.port, 27004);
  EXPECT_EQ(v.payload_type, 96);
  EXPECT_EQ(v.encoding, "H264");
  EXPECT_EQ(v.clock_rate, 90000);
  EXPECT_EQ(v.packetization_mode, 1);
  EXPECT_EQ(v.other_media, 0);
  rtp_video_codec_t c;
  ASSERT_TRUE(rtp_sdp_receivable(v, &c));
  EXPECT_EQ(c, rtp_video_codec_t::h264);
}

TEST(RtpSdp, ParameterSetsAreDecodedIntoAnnexB) {
  rtp_sdp_video_t v;
  ASSERT_TRUE(rtp_sdp_parse_video("m=video 5000 RTP/AVP 97 96\r\na=rtpmap:96 H264/90000\r\n"
                                  "a=fmtp:96 packetization-mode=0\r\n"
                                  "a=rtpmap:97 H264/90000\r\n"
                                  "a=fmtp:97 profile-level-id=42001e; sprop-parameter-sets=Z0IAHg==,aM48gA==\r\n"
                                  "m=audio 5002 RTP/AVP 8\r\n",
                                  &v));
  // The first payload type on the m= line is the one used, so the rtpmap and fmtp lines of 96 must
  // not leak into the result.
  EXPECT_EQ(v.payload_type, 97);
  EXPECT_EQ(v.packetization_mode, 0);
  // Each base64 set is decoded and given a four-byte start code; 0x67 and 0x68 are the SPS and PPS
  // headers.
  EXPECT_EQ(v.parameter_sets, (bytes{0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1e, 0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80}));
  EXPECT_EQ(v.other_media, 1);

  // The same struct is parsed into again, so results of the first text, its parameter sets among
  // them, must not survive.
  ASSERT_TRUE(rtp_sdp_parse_video("m=audio 4000 RTP/AVP 0\nm=video 6000 RTP/AVP 96\n"
                                  "a=rtpmap:96 H265/90000\n"
                                  "a=fmtp:96 sprop-pps=RAHB; sprop-sps=QgEB; sprop-vps=QAEM\n",
                                  &v));
  // The fmtp line names PPS, SPS, VPS; the output is VPS, SPS, PPS (0x40, 0x42, 0x44), whatever
  // order the sender wrote.
  EXPECT_EQ(v.parameter_sets, (bytes{0, 0, 0, 1, 0x40, 0x01, 0x0c, 0, 0, 0, 1, 0x42, 0x01, 0x01, 0, 0, 0, 1, 0x44, 0x01, 0xc1}));
  rtp_video_codec_t c;
  ASSERT_TRUE(rtp_sdp_receivable(v, &c));
  EXPECT_EQ(c, rtp_video_codec_t::h265);
}

TEST(RtpSdp, TheOtherMediaKeepTheirSectionsWithoutTheVideo) {
  const std::string head = "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=No Name\nc=IN IP4 127.0.0.1\nt=0 0\n";
  const std::string audio = "m=audio 6002 RTP/AVP 97\na=rtpmap:97 PCMA/8000\n";
  const std::string data = "m=application RTP/AVP 98\na=rtpmap:98 X-DATA/90000\n";
  const std::string video = "m=video 6000 RTP/AVP 96\na=rtpmap:96 H264/90000\na=fmtp:96 packetization-mode=1\n";
  // The video section reaches from its m= line to the next one, so its rtpmap and fmtp lines go
  // with it and the neighbours stay byte for byte.
  EXPECT_EQ(rtp_sdp_without_video(head + video + audio + data), head + audio + data);
  EXPECT_EQ(rtp_sdp_without_video(head + audio + video), head + audio);
  EXPECT_EQ(rtp_sdp_without_video(head + video), head);
}

TEST(RtpSdp, WhatTheReceiverDoesNotReadIsLeftToTheDemuxer) {
  struct Case {
    const char* sdp;
    // Two separate answers: whether a video section could be read, and whether this receiver can
    // take it. Interleaved H.264 (mode 2), for example, reads well but is not receivable.
    bool parsed, receivable;
  } cases[] = {
      {"m=video 5000 RTP/AVP 96\na=rtpmap:96 H264/90000\na=fmtp:96 packetization-mode=2\n", true, false},
      {"m=video 5000 RTP/AVP 96\na=rtpmap:96 H265/90000\na=fmtp:96 sprop-max-don-diff=2\n", true, false},
      {"m=video 5000 RTP/AVP 96\na=rtpmap:96 MP4V-ES/90000\n", true, false},
      {"m=video 5000 RTP/AVP 96\na=rtpmap:96 H264/1000\n", true, false},
      {"m=video 5000 RTP/AVP 96\n", true, false},
      {"m=video 70000 RTP/AVP 96\na=rtpmap:96 H264/90000\n", false, false},
      {"m=video x RTP/AVP 96\n", false, false},
      {"m=audio 5000 RTP/AVP 8\n", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    rtp_sdp_video_t v;
    EXPECT_EQ(rtp_sdp_parse_video(c.sdp, &v), c.parsed) << c.sdp;
    rtp_video_codec_t codec;
    // After a failed parse there is no description to judge, so the second question is not asked.
    if (c.parsed) {
      EXPECT_EQ(rtp_sdp_receivable(v, &codec), c.receivable) << c.sdp;
    }
  }
}

}  // namespace
