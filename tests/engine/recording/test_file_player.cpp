// The file player through the loaded engine: seeks, backward and fast play,
// loop, tags, play without an index, re-sending over UDP, a recording still
// being written, and bad files. The fixture's pictures show their own
// second in a gray tile, so the test reads where playback is.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <fstream>

#include "live_peers.h"
#include "media_judge.h"

namespace {

// make_fixture puts a key frame every 50 frames by default, which at 25 fps is every 2 s. Indexed
// seconds are therefore the even ones from 0 to 28, and the seek and backward tests rely on that
// spacing.
constexpr int kLong = 30;   // seconds, key frame every 2 s, with an index
constexpr int kShort = 6;   // seconds, no index
// Differs from the fixtures' 320 pixels, so the overlay callback can tell live pictures from file
// pictures by width alone.
constexpr int kLiveWidth = 160;

// Seconds shown, in order, as the overlay callback saw them.
struct Shown {
  // Guards secs, which the callback appends to while a test polls it. The live counter is atomic
  // and needs no lock.
  std::mutex m;
  std::vector<int> secs;
  std::atomic<int> live{0};  // pictures of the live sender (another size)
  static void on_picture(void* param, int32_t, uint32_t, int32_t w, int32_t h, int32_t stride, void* pixels, void*) {
    // The 64 pixels are the side of the gray tile. A smaller picture could not hold the sample
    // point below, so it is dropped without being counted.
    if (w < 64 || h < 64 || !pixels) return;
    Shown* s = static_cast<Shown*>(param);
    if (w == kLiveWidth) {
      s->live++;
      return;
    }
    // Row 32, column 32 at 4 bytes a pixel is the middle of the 64x64 tile, away from edges that
    // compression blurs. With a stride of 1280 this is byte 32 * 1280 + 128 = 41088.
    const uint8_t* px = static_cast<const uint8_t*>(pixels) + 32 * stride + 32 * 4;
    std::lock_guard<std::mutex> lk(s->m);
    // Byte 1 is green whether the pixel is stored RGBA or BGRA, and in a gray tile it equals red
    // and blue. Second 5 has luma 35, which becomes gray 22; second_of_gray turns that back into
    // 34.9 and rounds to 5.
    s->secs.push_back(judge::second_of_gray(px[1]));
  }
  size_t count() {
    std::lock_guard<std::mutex> lk(m);
    return secs.size();
  }
  // Returns a copy, so callers can walk it without holding the lock while the callback goes on
  // appending. An n at or past the end gives an empty vector, not an error.
  std::vector<int> since(size_t n) {
    std::lock_guard<std::mutex> lk(m);
    return n < secs.size() ? std::vector<int>(secs.begin() + n, secs.end()) : std::vector<int>();
  }
};

class FilePlayer : public ::testing::Test {
 protected:
  // Encoding the fixtures is slow, so it happens once for the suite. A failure is kept in ok_ and
  // reported by SetUp of each test.
  static void SetUpTestSuite() {
    dir_ = new std::string(peers::make_temp_dir("play"));
    long_ = new std::string(*dir_ + "/long.ts");
    short_ = new std::string(*dir_ + "/short.ts");
    rx_ = new std::string(*dir_ + "/longrx.ts");
    // The order matters: write_sdx_for probes a finished .ts, and the chain stops at the first
    // step that fails. The short file gets a key frame every second and no index. The link lets
    // the same bytes stand beside a second index whose offsets are counted differently. Tags 3 and
    // 7 are the ones TagsAreReadAndAdded expects.
    ok_ = judge::make_fixture(*long_, kLong) && judge::make_fixture(*short_, kShort, 25) &&
          judge::write_sdx_for(*long_, *dir_ + "/long.sdx", {3, 7}) &&
          symlink(long_->c_str(), rx_->c_str()) == 0 &&
          judge::write_sdx_for(*long_, *dir_ + "/longrx.sdx", {}, judge::offsets_t::received_bytes);
  }
  static void TearDownTestSuite() {
    delete long_;
    delete rx_;
    delete short_;
    delete dir_;
  }
  void SetUp() override {
    // Must come before open(), which calls through the api pointer without checking it.
    ASSERT_NE(eng_.api(), nullptr);
    ASSERT_TRUE(ok_) << "fixtures could not be made";
    eng_.open();
    api()->Corvano_register_user_overlay(eng_.h(), Shown::on_picture, &shown_);
  }
  // Closes the instance while shown_ still exists. Members are destroyed in reverse order, so
  // shown_ goes before eng_, and leaving the close to the Engine destructor would let the
  // callback's target die first.
  void TearDown() override { eng_.close(); }
  const corvano_t* api() { return eng_.api(); }

  // Configures one playback and starts it; the result is that of starting PLAYBACK_BIT, 0 on
  // success. A non-zero port also turns on re-sending to the loopback address. Trick mode is
  // requested in every case, so files without a usable index show how the player falls back.
  int play(const std::string& file, int dir = 0, int spd = 1, int loop = 0, int slow_on_end = 0, int play_type = 0,
           int port = 0) {
    playback_setup_t s{};
    snprintf(s.file_name, sizeof(s.file_name), "%s", file.c_str());
    s.is_trick_mode = 1;
    s.direction = dir;
    s.speed = spd;
    s.loop_playback = loop;
    s.play_slow_on_end = slow_on_end;
    s.play_type = play_type;
    s.ip = port ? (int32_t)INADDR_LOOPBACK : 0;
    s.port = port;
    api()->Corvano_set_playback_param(eng_.h(), s);
    // Re-sending is started before the playback itself, so it is already requested when the first
    // packets are read. ResendOverUdpIsFrameExact needs every packet from the beginning.
    if (port) api()->Corvano_start(eng_.h(), 1 << PLAYBACK_STREAMING_BIT);
    return api()->Corvano_start(eng_.h(), 1 << PLAYBACK_BIT);
  }
  player_sdx_status status() {
    player_sdx_status s{};
    api()->Corvano_get_plbck_status(eng_.h(), &s);
    return s;
  }
  // The fields are filled by position in the order type, second, direction, speed, loop. A seek
  // sets only the first two and a tag event only the type, leaving the rest at their defaults.
  void event(int type, int sec = 0, int dir = 0, int spd = 1, int loop = 0) {
    playback_event_t e{type, sec, dir, spd, loop};
    api()->Corvano_set_event(eng_.h(), e);
  }

  static std::string* dir_;
  static std::string* long_;
  static std::string* rx_;  // the same file, its index counting received bytes
  static std::string* short_;
  static bool ok_;
  peers::Engine eng_;
  Shown shown_;
};
std::string* FilePlayer::dir_;
std::string* FilePlayer::long_;
std::string* FilePlayer::rx_;
std::string* FilePlayer::short_;
bool FilePlayer::ok_;

// The first picture after a seek is the key picture at or just before the
// asked second (the fixture has one every 2 s), whether the index's offsets
// are file positions or counts of received bytes.
TEST_F(FilePlayer, SeekShowsThatSecond) {
  for (const std::string* file : {long_, rx_}) {
    SCOPED_TRACE(*file);
    // shown_ is not cleared between the two files, so progress is measured from the count at the
    // start of this round.
    const size_t start = shown_.count();
    ASSERT_EQ(play(*file), 0);
    ASSERT_TRUE(peers::wait_until([&] { return shown_.count() > start + 10; }, 20000));
    // Key frames fall on 0, 2, ... 28, and write_sdx_for stores the last entry's second as the
    // duration. The expected total is therefore 28 and not the 30 s the file lasts.
    EXPECT_TRUE(peers::wait_until([&] { return status().total_second == 28; }, 5000))  // newest key frame
        << status().total_second;
    // The targets jump both back and forth, far enough to be told from the old place. Even targets
    // have a key frame of their own; 5 should land on 4 and 13 on 12, which is why the checks
    // below accept s - 1 to s.
    for (int s : {20, 5, 13, 26}) {
      auto shown = shown_.since(0);
      const int old = shown.back();
      const size_t before = shown.size();
      event(SEEK_EVENT, s);
      // Pictures already on their way come first: they are near the old place.
      int landed = -1;
      // Each poll scans again from the count taken before the seek and keeps the first picture
      // more than 2 s from the old place, so later pictures cannot change the answer. On a
      // time-out landed stays -1 and fails the lower bound, so the wait's own result is not
      // needed.
      peers::wait_until(
          [&] {
            for (int x : shown_.since(before)) {
              if (std::abs(x - old) > 2) {
                landed = x;
                return true;
              }
            }
            return false;
          },
          15000);
      EXPECT_GE(landed, s - 1) << "seek to " << s;
      EXPECT_LE(landed, s) << "seek to " << s;
      // Playback runs on while the status is polled, hence the allowance of 3 s past the target.
      EXPECT_TRUE(peers::wait_until([&] { return status().second >= s - 1 && status().second <= s + 3; }, 5000))
          << "status second " << status().second << " after a seek to " << s;
    }
    api()->Corvano_stop(eng_.h(), 1 << PLAYBACK_BIT);
  }
}

TEST_F(FilePlayer, BackwardPlayStepsToTheStart) {
  ASSERT_EQ(play(*long_, PLAYER_DIR_PREVWARD), 0);
  std::vector<int> seen;
  bool sof = peers::wait_until(
      [&] {
        player_sdx_status s = status();
        // Only changes of second are recorded, and only while the state is playing. That makes the
        // strict decrease checked below meaningful, since repeated readings of one step are left
        // out.
        if (s.state == PLAYRE_STATUS_PLAYING && (seen.empty() || seen.back() != s.second)) seen.push_back(s.second);
        return s.state == PLAYRE_STATUS_SOF;
      },
      40000, 10);
  ASSERT_TRUE(sof) << "no start of file";
  EXPECT_EQ(status().second, 0);
  ASSERT_GE(seen.size(), 5u);
  // Backward play should begin at the newest key frame, 28. Accepting 26 allows for the first step
  // passing between two polls.
  EXPECT_GE(seen.front(), 26);
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i], seen[i - 1]) << "step " << i;
  // The pictures went backwards as well.
  auto pics = shown_.since(0);
  ASSERT_GE(pics.size(), 5u);
  EXPECT_GT(pics.front(), pics.back() + 10);
}

TEST_F(FilePlayer, FastForwardFallsBackToNormalAtTheEnd) {
  ASSERT_EQ(play(*long_, PLAYER_DIR_FORWARD, PLAYER_SPD_X4, 0, 1), 0);
  std::vector<int> seen;
  bool normal = peers::wait_until(
      [&] {
        player_sdx_status s = status();
        // Recorded before the speed is tested, so the last entry is the second at which the player
        // fell back to normal. The check for 26 or more then proves this happened near the end.
        if (seen.empty() || seen.back() != s.second) seen.push_back(s.second);
        return s.speed == PLAYER_SPD_NORMAL;
      },
      40000, 10);
  ASSERT_TRUE(normal);
  // Also catches a player that reports normal speed from the outset: the wait would end at once
  // with a single entry.
  ASSERT_GE(seen.size(), 5u);
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i], seen[i - 1]) << "step " << i;
  EXPECT_GE(seen.back(), 26);
}

TEST_F(FilePlayer, FastForwardWithoutSlowEndGoesOnFromTheStart) {
  ASSERT_EQ(play(*long_, PLAYER_DIR_FORWARD, PLAYER_SPD_FAST), 0);
  int high = 0;
  bool wrapped = peers::wait_until(
      [&] {
        int s = status().second;
        // The highest second is remembered across polls, so a low reading counts as a wrap only
        // after the end region was reached. A reading of 2 at the start does not end the wait; 2
        // after 28 does.
        high = std::max(high, s);
        return high >= 26 && s <= 3;
      },
      40000, 10);
  EXPECT_TRUE(wrapped) << "highest second " << high;
  EXPECT_EQ(status().speed, PLAYER_SPD_FAST);
}

TEST_F(FilePlayer, LoopRestarts) {
  ASSERT_EQ(play(*short_, 0, 1, 1), 0);
  bool again = peers::wait_until(
      [&] {
        auto v = shown_.since(0);
        bool late = false;
        for (int x : v) {
          // A picture of second 0 counts as a restart only after one of second 4 or later. The
          // whole list is scanned on each poll, so the flag can start afresh every time.
          if (x >= kShort - 2) late = true;
          if (late && x == 0) return true;
        }
        return false;
      },
      30000);
  EXPECT_TRUE(again);
}

TEST_F(FilePlayer, WithoutIndexPlaysForwardAtNormalSpeed) {
  // Backward and fast are requested on purpose. With no index beside the file, the player is
  // expected to override both, and the status below must report forward at normal speed.
  ASSERT_EQ(play(*short_, PLAYER_DIR_PREVWARD, PLAYER_SPD_FAST), 0);
  ASSERT_TRUE(peers::wait_until([&] { return shown_.count() > 10; }, 20000));
  player_sdx_status s = status();
  EXPECT_EQ(s.direction, PLAYER_DIR_FORWARD);
  EXPECT_EQ(s.speed, PLAYER_SPD_NORMAL);
  EXPECT_EQ(api()->Corvano_get_tag_by_i(eng_.h(), 0), -1);
  auto v = shown_.since(0);
  // Starting near second 0 shows that the backward request did not move the starting point to the
  // end either.
  EXPECT_LE(v.front(), 1);
  // Seeks are ignored without an index; playback reaches its end.
  event(SEEK_EVENT, 4);
  EXPECT_TRUE(peers::wait_until([&] { return status().state == PLAYRE_STATUS_EOF; }, 20000));
}

TEST_F(FilePlayer, TagsAreReadAndAdded) {
  std::string copy = *dir_ + "/tags.ts";
  // Works on copies because adding a tag changes the index file, and the other tests share
  // long.sdx with its two tags.
  ASSERT_EQ(system(("cp " + judge::quote(*long_) + " " + judge::quote(copy) + " && cp " +
                    judge::quote(*dir_ + "/long.sdx") + " " + judge::quote(*dir_ + "/tags.sdx"))
                       .c_str()),
            0);
  ASSERT_EQ(play(copy), 0);
  EXPECT_EQ(api()->Corvano_get_tag_by_i(eng_.h(), 0), 3);
  EXPECT_EQ(api()->Corvano_get_tag_by_i(eng_.h(), 1), 7);
  EXPECT_EQ(api()->Corvano_get_tag_by_i(eng_.h(), 2), -1);
  ASSERT_TRUE(peers::wait_until([&] { return status().second >= 3; }, 20000));
  event(PLAYBACK_TAG_EVENT);
  // The slot reads -1 until the tag exists, so this waits for the tag event to take effect. The
  // event was sent at second 3 or later; 2 leaves a second of slack.
  ASSERT_TRUE(peers::wait_until([&] { return api()->Corvano_get_tag_by_i(eng_.h(), 2) >= 2; }, 5000))
      << api()->Corvano_get_tag_by_i(eng_.h(), 0) << " " << api()->Corvano_get_tag_by_i(eng_.h(), 1) << " "
      << api()->Corvano_get_tag_by_i(eng_.h(), 2) << " status " << status().second;
  int tag = api()->Corvano_get_tag_by_i(eng_.h(), 2);
  // The index is read back only after the stop. read_sdx checks the byte sum and the size against
  // the entry count, so the new tag must have been stored with a consistent header.
  api()->Corvano_stop(eng_.h(), 1 << PLAYBACK_BIT);
  judge::sdx_t x = judge::read_sdx(*dir_ + "/tags.sdx");
  ASSERT_TRUE(x.ok);
  ASSERT_EQ(x.tags, 3);
  EXPECT_EQ(x.tag_secs[2], tag);
}

// Re-sent as MPEG-TS over UDP only: every video packet of the file arrives,
// in order, at the file's speed.
TEST_F(FilePlayer, ResendOverUdpIsFrameExact) {
  int port = peers::free_udp_port();
  // Bound before playback starts, because UDP datagrams sent to a port without a receiver are lost
  // and the comparison needs every packet.
  peers::UdpReceiver rx(port);
  ASSERT_TRUE(rx.bound());
  std::string out = *dir_ + "/resent.ts";
  std::ofstream f(out, std::ios::binary);
  ASSERT_EQ(play(*short_, 0, 1, 0, 0, STREAM, port), 0);
  int64_t first = 0, last = 0;
  peers::wait_until(
      [&] {
        auto d = rx.recv();
        if (!d.empty()) {
          if (!first) first = peers::now_ms();
          last = peers::now_ms();
          f.write((const char*)d.data(), (std::streamsize)d.size());
        }
        // UDP carries no end marker, so 1.5 s of silence after the last datagram counts as the
        // end. Until the first one arrives the wait goes on. The poll step is 0 because recv
        // itself blocks for up to 200 ms, and sleeping would let the socket buffer fill.
        return first && peers::now_ms() - last > 1500;
      },
      40000, 0);
  // Flushes the stream, so that ffmpeg below reads the complete file.
  f.close();
  EXPECT_EQ(shown_.count(), 0u);  // nothing decoded or shown
  auto src = judge::of_stream(judge::framemd5(*short_), 0);
  auto got = judge::of_stream(judge::framemd5(out), 0);
  // Equal counts are required first, which also keeps got[i] in range. Together with the hashes in
  // order this exposes lost, repeated and reordered packets.
  ASSERT_EQ(got.size(), src.size());
  for (size_t i = 0; i < src.size(); ++i) ASSERT_EQ(got[i].hash, src[i].hash) << "video packet " << i;
  double secs = (last - first) / 1000.0;
  // For the 6 s file the accepted span is 4.8 s to 9 s. Sending as fast as the file can be read
  // would fall below it.
  EXPECT_GT(secs, kShort * 0.8);
  EXPECT_LT(secs, kShort * 1.5);
  EXPECT_NEAR(judge::duration_s(out), kShort, 0.6);
}

// Bad files: playback refuses them or plays them without trick mode;
// nothing crashes or hangs.
TEST_F(FilePlayer, BadInputTable) {
  std::string d = peers::make_temp_dir("badplay");
  std::string good_sdx = peers::read_file(*dir_ + "/long.sdx");
  auto write = [](const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), (std::streamsize)bytes.size());
  };
  // Gives the long recording a new name beside the index under test, without copying it.
  auto link_ts = [&](const std::string& name) {
    std::string ts = d + "/" + name + ".ts";
    EXPECT_EQ(symlink(long_->c_str(), ts.c_str()), 0);
    return ts;
  };
  std::string flipped = good_sdx;
  // Entries start at byte 1536 and their offset takes 8 bytes, so 1540 is the lowest byte of the
  // first offset's upper half. It is 0 in this small file; making it 1 changes the byte sum by one
  // while the size stays right, so only the checksum gives the damage away.
  flipped[1540] ^= 1;
  // Each file is built by a function that runs just before its case. The trick field matters only
  // when start is 0, since refused files are not played further.
  struct Case {
    std::string what;
    std::function<std::string()> make;  // the file to play
    int start;                          // Corvano_start's result
    bool trick;                         // seek works
  };
  std::vector<Case> cases = {
      {"truncated index", [&] { write(d + "/a.sdx", good_sdx.substr(0, good_sdx.size() - 7)); return link_ts("a"); }, 0, false},
      {"bit-flipped index", [&] { write(d + "/b.sdx", flipped); return link_ts("b"); }, 0, false},
      {"index is a directory", [&] { mkdir((d + "/c.sdx").c_str(), 0755); return link_ts("c"); }, 0, false},
      {"index is a FIFO", [&] { mkfifo((d + "/e.sdx").c_str(), 0644); return link_ts("e"); }, 0, false},
      {"good index", [&] { write(d + "/g.sdx", good_sdx); return link_ts("g"); }, 0, true},
      {"garbage before the stream",
       [&] {
         std::string g(50000, '\0');
         // Repeatable filler with a period of 251 bytes. No two bytes 188 apart are equal, so it
         // can never look like a run of transport stream sync bytes.
         for (size_t i = 0; i < g.size(); ++i) g[i] = (char)(i * 7919 % 251);
         write(d + "/h.ts", g + peers::read_file(*short_));
         return d + "/h.ts";
       },
       0, false},
      {"all garbage",
       [&] {
         std::string g(200000, '\0');
         // The modulus 253 gives the same property as in the previous case, here with no real
         // stream following, so the player must refuse the file.
         for (size_t i = 0; i < g.size(); ++i) g[i] = (char)(i * 7919 % 253);
         write(d + "/i.ts", g);
         return d + "/i.ts";
       },
       -1, false},
      {"missing file", [&] { return d + "/missing.ts"; }, -1, false},
      {"not a .ts name", [&] { return *dir_ + "/long.sdx"; }, -1, false},
      {"a directory named .ts", [&] { mkdir((d + "/j.ts").c_str(), 0755); return d + "/j.ts"; }, -1, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string file = c.make();
    size_t before = shown_.count();
    ASSERT_EQ(play(file), c.start);
    if (c.start == 0) {
      EXPECT_TRUE(peers::wait_until([&] { return shown_.count() > before + 5; }, 20000)) << "no pictures";
      event(SEEK_EVENT, 20);
      // Where seeking must not work, the wait is only 1.5 s: normal play from the start cannot
      // reach second 20 by then, so a true result could only come from the seek.
      bool moved = peers::wait_until([&] { return status().second >= 20; }, c.trick ? 10000 : 1500);
      EXPECT_EQ(moved, c.trick);
    }
    api()->Corvano_stop(eng_.h(), 1 << PLAYBACK_BIT);
  }
}

TEST_F(FilePlayer, FileDeletedWhilePlaying) {
  std::string d = peers::make_temp_dir("delplay");
  std::string ts = d + "/x.ts";
  ASSERT_EQ(system(("cp " + judge::quote(*short_) + " " + judge::quote(ts)).c_str()), 0);
  ASSERT_EQ(play(ts), 0);
  ASSERT_TRUE(peers::wait_until([&] { return shown_.count() > 5; }, 20000));
  // Emptied first: an unlinked file that is still open would read on.
  ASSERT_EQ(truncate(ts.c_str(), 0), 0);
  unlink(ts.c_str());
  // The player has to treat the vanished data as the end of the file instead of waiting for more.
  EXPECT_TRUE(peers::wait_until([&] { return status().state == PLAYRE_STATUS_EOF; }, 20000));
  int64_t t0 = peers::now_ms();
  api()->Corvano_stop(eng_.h(), 1 << PLAYBACK_BIT);
  EXPECT_LT(peers::now_ms() - t0, 5000);
}

// A recording still being written: the player shares the recorder's index,
// sees it growing and reads on past the end it found at the start.
TEST_F(FilePlayer, WatchesAGrowingRecording) {
  std::string d = peers::make_temp_dir("shift");
  int port = peers::free_udp_port();
  // A second instance in the same process does the recording, while eng_ plays the file it writes.
  peers::Engine rec;
  rec.open();
  record_setup_t r{};
  snprintf(r.directory_path, sizeof(r.directory_path), "%s", d.c_str());
  r.file_name = "live";
  r.is_trick_mode = 1;
  rec.api()->Corvano_set_record_param(rec.h(), r);
  streaming_setup_t s{};
  s.protocol = Protocol_UDPTS;
  s.port = port;
  s.src_app = STREAMING_APP;
  rec.api()->Corvano_set_streaming_param(rec.h(), s);
  ASSERT_EQ(rec.api()->Corvano_start(rec.h(), 1 << STREAMING_BIT | 1 << RECORD_BIT), 0);
  // Started after the recorder is listening, so the beginning is not lost. The -re flag sends at
  // the file's own speed, which makes the recording grow in real time while it is played.
  peers::Proc sender(peers::ffmpeg_args({"-re", "-i", *long_, "-c", "copy", "-f", "mpegts",
                                         "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316"}));
  std::string ts = d + "/live.ts";
  struct stat st;
  // At the fixture's nominal 400 + 64 kbit/s, 200000 bytes are roughly three and a half seconds,
  // enough to start playing while most of the stream is still to come.
  ASSERT_TRUE(peers::wait_until([&] { return stat(ts.c_str(), &st) == 0 && st.st_size > 200000; }, 30000));
  ASSERT_EQ(play(ts), 0);
  ASSERT_TRUE(peers::wait_until([&] { return status().is_recording == 1; }, 10000));
  int total0 = status().total_second;
  // Playback goes beyond what existed when it started.
  EXPECT_TRUE(peers::wait_until(
      [&] {
        auto v = shown_.since(0);
        // Compares the second read from the pictures, not the reported one, so newly written data
        // must really have been decoded. If 4 s were known at the start, a picture of second 8 is
        // needed.
        return !v.empty() && v.back() >= total0 + 4;
      },
      40000))
      << "started with " << total0 << " s";
  EXPECT_GT(status().total_second, total0);
  rec.api()->Corvano_stop(rec.h(), 1 << STREAMING_BIT | 1 << RECORD_BIT);
  EXPECT_TRUE(peers::wait_until([&] { return status().is_recording == 0; }, 5000));
  api()->Corvano_stop(eng_.h(), 1 << PLAYBACK_BIT);
}

// The Stream button during a playback that only displays: the re-sent
// stream starts from that moment, and the pictures go on.
TEST_F(FilePlayer, ResendStartsDuringADisplayOnlyPlayback) {
  int port = peers::free_udp_port();
  peers::UdpReceiver rx(port);
  ASSERT_TRUE(rx.bound());
  // Filled in by hand because play() would start re-sending as soon as it is given a port. Here
  // the address is set in advance, but the streaming bit follows later.
  playback_setup_t s{};
  snprintf(s.file_name, sizeof(s.file_name), "%s", long_->c_str());
  s.is_trick_mode = 1;
  s.speed = PLAYER_SPD_NORMAL;
  s.play_type = DISPLAY;
  s.ip = (int32_t)INADDR_LOOPBACK;
  s.port = port;
  api()->Corvano_set_playback_param(eng_.h(), s);
  ASSERT_EQ(api()->Corvano_start(eng_.h(), 1 << PLAYBACK_BIT), 0);
  ASSERT_TRUE(peers::wait_until([&] { return shown_.count() > 10; }, 20000));
  EXPECT_TRUE(rx.recv().empty()) << "sent before the button";
  ASSERT_EQ(api()->Corvano_start(eng_.h(), 1 << PLAYBACK_STREAMING_BIT), 0);
  EXPECT_EQ(eng_.info().action_bit & 3, 3);
  size_t bytes = 0;
  peers::wait_until(
      [&] {
        bytes += rx.recv().size();
        // Twenty transport stream packets of 188 bytes, 3760 bytes in all, so a single stray
        // packet does not pass for a stream.
        return bytes > 20 * 188;
      },
      10000, 0);
  EXPECT_GT(bytes, 20u * 188) << "nothing re-sent";
  // Counted after re-sending has been seen to work, so the ten further pictures prove that display
  // goes on beside it.
  size_t before = shown_.count();
  EXPECT_TRUE(peers::wait_until([&] { return shown_.count() > before + 10; }, 10000)) << "pictures stopped";
  api()->Corvano_stop(eng_.h(), 1 << PLAYBACK_BIT | 1 << PLAYBACK_STREAMING_BIT);
}

// A live input beside a playback in one instance: the shown source
// decodes, the live one comes back when the playback stops, and switching
// the shown source goes both ways. Each keeps its own demuxer context, so
// stopping the playback leaves the live input's alone.
TEST_F(FilePlayer, LiveInputBesidePlayback) {
  int port = peers::free_udp_port();
  streaming_setup_t st{};
  st.protocol = Protocol_UDPTS;
  st.port = port;
  st.src_app = STREAMING_APP;
  api()->Corvano_set_streaming_param(eng_.h(), st);
  ASSERT_EQ(api()->Corvano_start(eng_.h(), 1 << STREAMING_BIT), 0);
  peers::Proc sender(peers::concat(peers::ffmpeg_args({}),
                                   peers::concat(peers::live_video_args(std::to_string(kLiveWidth) + "x120", 120),
                                                 {"-f", "mpegts", "udp://127.0.0.1:" + std::to_string(port) +
                                                                      "?pkt_size=1316"})));
  ASSERT_TRUE(peers::wait_until([&] { return shown_.live.load() > 25; }, 20000)) << "no live pictures";
  // The second round repeats everything on the same live input, so it also shows that a stopped
  // playback can be started again beside it.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(play(*long_), 0);
    size_t file0 = shown_.count();
    ASSERT_TRUE(peers::wait_until([&] { return shown_.count() > file0 + 10; }, 20000)) << "no file pictures";
    // Shown: the live source, then the file again.
    api()->Corvano_switch_dispatch(eng_.h(), STREAMING_APP);
    // Read after the switch, so live pictures shown earlier do not count. The file counter is
    // taken again in the same way after switching back.
    int live0 = shown_.live.load();
    EXPECT_TRUE(peers::wait_until([&] { return shown_.live.load() > live0 + 25; }, 15000)) << "live not shown";
    api()->Corvano_switch_dispatch(eng_.h(), PLAYBACK_APP);
    file0 = shown_.count();
    EXPECT_TRUE(peers::wait_until([&] { return shown_.count() > file0 + 10; }, 15000)) << "file not shown again";
    api()->Corvano_stop(eng_.h(), 1 << PLAYBACK_BIT | 1 << PLAYBACK_STREAMING_BIT);
    live0 = shown_.live.load();
    // No switch is requested here: the live source must return on its own once the playback stops.
    // Fifty pictures are two seconds at 25 fps.
    EXPECT_TRUE(peers::wait_until([&] { return shown_.live.load() > live0 + 50; }, 15000))
        << "the live input froze after the playback stopped";
  }
  // An exact comparison, so the playback bits must be cleared as well as the streaming bit still
  // set.
  EXPECT_EQ(eng_.info().action_bit, 1 << STREAMING_BIT);
  api()->Corvano_stop(eng_.h(), 1 << STREAMING_BIT);
}

// A recording without pictures is paced by its audio: it takes its own
// length to play, not the time to read the file.
TEST_F(FilePlayer, AudioOnlyPlaysAtItsOwnPace) {
  constexpr int kSeconds = 4;
  std::string d = peers::make_temp_dir("audioplay");
  std::string ts = d + "/sound.ts";
  // With -v error and stderr merged into the output, an empty result means ffmpeg had nothing to
  // complain about.
  ASSERT_TRUE(judge::run("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000 -t " +
                             std::to_string(kSeconds) + " -c:a aac -b:a 64k -f mpegts " + judge::quote(ts),
                         true)
                  .empty());
  int64_t t0 = peers::now_ms();
  ASSERT_EQ(play(ts), 0);
  int high = 0;
  ASSERT_TRUE(peers::wait_until(
      [&] {
        player_sdx_status s = status();
        // There is no gray tile to read, so the reported second is the only sign of position. The
        // maximum is kept in case the value changes when the end is reached.
        high = std::max(high, s.second);
        return s.state == PLAYRE_STATUS_EOF;
      },
      30000));
  double took = (peers::now_ms() - t0) / 1000.0;
  // For 4 s of sound the accepted time is 3 s to 12 s. The clock starts before play(), so start-up
  // counts too, which the wide upper bound allows for.
  EXPECT_GT(took, kSeconds * 0.75) << "played faster than its time";
  EXPECT_LT(took, kSeconds * 3.0);
  EXPECT_GE(high, kSeconds - 2);  // the seconds came from the audio
  api()->Corvano_stop(eng_.h(), 1 << PLAYBACK_BIT);
}

}  // namespace
