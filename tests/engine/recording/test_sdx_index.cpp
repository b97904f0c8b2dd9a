// Tag index files: layout, sharing with a running recording, and damaged or
// odd files on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "live_peers.h"
#include "sdx_index.h"

namespace {

// Exercises the tag index functions against real files in a temporary folder, checking both return
// values and the bytes on disk. An index is built through a recording handle: opened, fed one
// entry per key frame, optionally tagged, then closed, which writes the file. Later opens for
// playback either load that file or, while its recorder is still running, join the recorder's
// handle. Each open needs a close with the same mode, since users are counted and the last one to
// leave saves added tags.
sdx_param param(int type, const std::string& path, int capacity = 1000) {
  sdx_param p{};
  p.type = type;
  snprintf(p.sdx_file_name, sizeof(p.sdx_file_name), "%s", path.c_str());
  p.index_count = capacity;
  return p;
}

// Reads a little-endian 32-bit field; at + 3 must lie inside the string. The uint8_t casts stop
// bytes above 0x7f from being sign-extended over the others, and the top byte is widened to
// unsigned before its shift by 24.
uint32_t le32(const std::string& s, size_t at) {
  return (uint8_t)s[at] | (uint8_t)s[at + 1] << 8 | (uint8_t)s[at + 2] << 16 | (uint32_t)(uint8_t)s[at + 3] << 24;
}

// Replaces the file's whole content, so one path can serve several cases; empty bytes leave an
// empty file. A failed ASSERT here ends only this helper, not the calling test.
void write_bytes(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_TRUE(f);
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

// SetUp runs before every test, so each one gets its own folder and file names may repeat between
// tests.
class SdxTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = peers::make_temp_dir("sdx"); }
  // A finished recording of n key frames, one a second, and `tags` tags.
  std::string make_index(const std::string& name, int n, int tags = 0) {
    std::string path = dir_ + "/" + name;
    sdx_handle_t h = SdxOpen(param(RECORDING_OPEN, path));
    // EXPECT rather than ASSERT, because the fatal form can't be used in a function that returns a
    // value.
    EXPECT_NE(h, nullptr);
    for (int i = 0; i < n; ++i) EXPECT_EQ(SdxWriteIndex(h, (int64_t)i * 1000, i, 0), 0);
    for (int t = 0; t < tags; ++t) SdxSetTag(h, (unsigned)(t * 2));
    // A result of 0 means no other user holds the handle, so the file is complete when the path is
    // returned.
    EXPECT_EQ(SdxClose(h, RECORDING_OPEN), 0);
    return path;
  }
  std::string dir_;
};

TEST_F(SdxTest, ClosedRecordingHasExactLayoutAndChecksum) {
  std::string path = make_index("a.sdx", 7, 3);
  std::string img = peers::read_file(path);
  // The header is 1024 bytes plus 128 tag slots of 4 bytes, 1536 in all; each entry adds 12. Seven
  // entries give 1620 bytes, with no space kept for the unused capacity of 1000.
  ASSERT_EQ(img.size(), 1536u + 12u * 7u);
  uint32_t sum = 0;
  // The sum starts at byte 4 because bytes 0 to 3 hold the checksum itself.
  for (size_t i = 4; i < img.size(); ++i) sum += (uint8_t)img[i];
  EXPECT_EQ(le32(img, 0), sum);
  EXPECT_EQ(le32(img, 4), 0u);   // revision
  EXPECT_EQ(le32(img, 8), 3u);   // tags
  EXPECT_EQ(le32(img, 12), 7u);  // entries
  EXPECT_EQ(le32(img, 104), 6u); // duration = newest entry's second
  // Tags follow each other from byte 1024, so this is tag 1, which make_index set to 1 * 2.
  EXPECT_EQ(le32(img, 1024 + 4), 2u);
  // Entry 3: offset 3000 (64-bit), block 0, second 3.
  size_t e = 1536 + 3 * 12;
  EXPECT_EQ(le32(img, e), 3000u);
  EXPECT_EQ(le32(img, e + 4), 0u);
  EXPECT_EQ((uint8_t)img[e + 8], 0);
  // Block and second share one 32-bit word: the low byte is the block, the upper 24 bits the
  // second. Here the word is 768, and 768 >> 8 is 3.
  EXPECT_EQ(le32(img, e + 8) >> 8, 3u);
  EXPECT_EQ(is_valid_file(path.c_str()), 1);
  // No temporary file is left behind.
  EXPECT_TRUE(peers::list_dir(dir_, ".tmp").empty());
}

TEST_F(SdxTest, OffsetsAboveFourGigabytesAndLargeSecondsKeepTheirBits) {
  std::string path = dir_ + "/big.sdx";
  sdx_handle_t h = SdxOpen(param(RECORDING_OPEN, path));
  // The offset needs more than 32 bits, while the second is one that 24 bits can't hold: 16777221
  // comes back as 5. The tag below is cut the same way, from 16777225 to 9.
  ASSERT_EQ(SdxWriteIndex(h, 5LL << 32 | 7, (1 << 24) + 5, 0), 0);
  SdxSetTag(h, (1u << 24) + 9);
  uint64_t off = 0;
  int sec = 0;
  ASSERT_EQ(SdxGetEntry(h, 0, &off, &sec), 0);
  EXPECT_EQ(off, 5ULL << 32 | 7);
  EXPECT_EQ(sec, 5);
  EXPECT_EQ(SdxGetTag(h, 0), 9);
  SdxClose(h, RECORDING_OPEN);
}

TEST_F(SdxTest, TagTableHoldsAtMost128) {
  std::string path = make_index("t.sdx", 1, 0);
  sdx_handle_t h = SdxOpen(param(PLAYBACK_OPEN, path));
  ASSERT_NE(h, nullptr);
  // Adding to a full table still returns 0; tags 128 and 129 are dropped, so callers can't detect
  // the limit from the result.
  for (int i = 0; i < 130; ++i) EXPECT_EQ(SdxSetTag(h, (unsigned)i), 0);
  EXPECT_EQ(SdxGetTag(h, 127), 127);
  EXPECT_EQ(SdxGetTag(h, 128), -1);
  EXPECT_EQ(SdxGetTag(h, -1), -1);
  EXPECT_EQ(SdxClose(h, PLAYBACK_OPEN), 0);
  // Written back by the last user because tags were added.
  EXPECT_EQ(le32(peers::read_file(path), 8), 128u);
  EXPECT_EQ(is_valid_file(path.c_str()), 1);
}

TEST_F(SdxTest, UnchangedPlaybackDoesNotRewrite) {
  std::string path = make_index("u.sdx", 2);
  struct stat before, after;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  sdx_handle_t h = SdxOpen(param(PLAYBACK_OPEN, path));
  ASSERT_NE(h, nullptr);
  // The index has no tags, so slot 0 gives -1. Reading must not mark the index as changed, or the
  // close would replace the file.
  EXPECT_EQ(SdxGetTag(h, 0), -1);
  SdxClose(h, PLAYBACK_OPEN);
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // a rewrite renames a new file in
}

TEST_F(SdxTest, PlayerSharesTheRunningRecording) {
  std::string path = dir_ + "/live.sdx";
  sdx_handle_t rec = SdxOpen(param(RECORDING_OPEN, path));
  SdxWriteIndex(rec, 0, 0, 0);
  sdx_handle_t play = SdxOpen(param(PLAYBACK_OPEN, path));
  // Opening the path of a running recording returns the very same handle, which is why an entry
  // written through rec is visible through play without a reload.
  ASSERT_EQ(play, rec);
  EXPECT_EQ(SdxIsRecording(play), 1);
  SdxWriteIndex(rec, 100, 4, 0);
  int total = -1;
  SdxGetTotalSec(play, &total);
  EXPECT_EQ(total, 4);
  // A different file is loaded from disk, never the recorder's image.
  std::string other = make_index("other.sdx", 3);
  sdx_handle_t o = SdxOpen(param(PLAYBACK_OPEN, other));
  ASSERT_NE(o, nullptr);
  EXPECT_NE(o, rec);
  EXPECT_EQ(SdxIsRecording(o), 0);
  SdxClose(o, PLAYBACK_OPEN);

  // The result tells whether users remain: 1 here, 0 at the player's close. The recorder's close
  // saves the file even so, and the shared handle stays usable with its recording state cleared.
  EXPECT_EQ(SdxClose(rec, RECORDING_OPEN), 1);  // the player still holds it
  EXPECT_EQ(is_valid_file(path.c_str()), 1);
  EXPECT_EQ(SdxIsRecording(play), 0);
  EXPECT_EQ(SdxClose(play, PLAYBACK_OPEN), 0);
}

TEST_F(SdxTest, FullIndexRefusesEntries) {
  sdx_handle_t h = SdxOpen(param(RECORDING_OPEN, dir_ + "/f.sdx", 2));
  EXPECT_EQ(SdxWriteIndex(h, 0, 0, 0), 0);
  EXPECT_EQ(SdxWriteIndex(h, 1, 1, 0), 0);
  // The capacity is fixed at open: with room for 2, the third entry is refused and the index
  // doesn't grow.
  EXPECT_EQ(SdxWriteIndex(h, 2, 2, 0), -1);
  SdxClose(h, RECORDING_OPEN);
  EXPECT_EQ(SdxWriteIndex(nullptr, 0, 0, 0), -1);
  EXPECT_EQ(SdxSetTag(nullptr, 0), -1);
  EXPECT_EQ(SdxClose(nullptr, 0), -1);
}

// Damaged or odd files named .sdx: none opens, none crashes.
TEST_F(SdxTest, BadFilesAreRefused) {
  std::string good = peers::read_file(make_index("g.sdx", 5, 2));
  // Overwrites four bytes of a copy in little-endian order; the stored checksum stays that of the
  // good file.
  auto with = [&](size_t at, uint32_t v) {
    std::string s = good;
    for (int i = 0; i < 4; ++i) s[at + i] = (char)(v >> (8 * i));
    return s;
  };
  struct Case {
    const char* what;
    std::string bytes;
    // Expected result of is_valid_file: 0 when a full header is there but the content fails the
    // checks, -1 when no header can be read, as for files under 1536 bytes.
    int valid;
  };
  std::string flipped = good;
  // Byte 1540 is in the first entry, in the upper half of its offset; flipping one bit shifts the
  // byte sum by 16.
  flipped[1540] ^= 0x10;
  // The good file has 1536 + 5 * 12 = 1596 bytes, so a count of 6 would need 1608. The huge count
  // times 12 wraps to -12 in 32 bits, which would seem to fit unless the size is computed more
  // widely.
  std::vector<Case> cases = {
      {"truncated in the entries", good.substr(0, good.size() - 5), 0},
      {"truncated in the header", good.substr(0, 1200), -1},
      {"empty", "", -1},
      {"bit flipped", flipped, 0},
      {"tag count 129", with(8, 129), 0},
      {"negative tag count", with(8, 0xffffffffu), 0},
      {"index count beyond the length", with(12, 6), 0},
      {"huge index count", with(12, 0x7fffffff), 0},
  };
  for (const auto& c : cases) {
    std::string path = dir_ + "/bad.sdx";
    write_bytes(path, c.bytes);
    EXPECT_EQ(is_valid_file(path.c_str()), c.valid) << c.what;
    sdx_handle_t h = SdxOpen(param(PLAYBACK_OPEN, path));
    EXPECT_EQ(h, nullptr) << c.what;
    if (h) SdxClose(h, PLAYBACK_OPEN);
    // The in-memory check has no separate code for a short image: it gives 0 even where
    // is_valid_file gives -1.
    EXPECT_EQ(sdx_check_image((const uint8_t*)c.bytes.data(), c.bytes.size()), 0) << c.what;
  }
  std::string d = dir_ + "/dir.sdx";
  mkdir(d.c_str(), 0755);
  EXPECT_EQ(is_valid_file(d.c_str()), -1);
  EXPECT_EQ(SdxOpen(param(PLAYBACK_OPEN, d)), nullptr);
  std::string fifo = dir_ + "/fifo.sdx";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_EQ(is_valid_file(fifo.c_str()), -1);  // and does not block on the open
  EXPECT_EQ(SdxOpen(param(PLAYBACK_OPEN, fifo)), nullptr);
  EXPECT_EQ(is_valid_file((dir_ + "/missing.sdx").c_str()), -1);
}

TEST_F(SdxTest, SdxPathOfARecording) {
  std::string folder = dir_ + "/clips.ts.d/Überfahrt";
  ASSERT_EQ(mkdir((dir_ + "/clips.ts.d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  // A long name with a folder that contains ".ts": only the file's own
  // extension is replaced, nothing is cut at 80 bytes.
  std::string name(120, 'n');
  // Both folders must exist by now, as opening an index for recording doesn't create them.
  std::string sdx = make_index("clips.ts.d/Überfahrt/" + name + ".sdx", 2);
  char out[200];
  EXPECT_EQ(SdxCreateSdxFile((folder + "/" + name + ".ts").c_str(), out, sizeof(out)), 0);
  EXPECT_EQ(std::string(out), sdx);
  sdx_handle_t h = SdxOpen(param(PLAYBACK_OPEN, out));
  EXPECT_NE(h, nullptr);
  SdxClose(h, PLAYBACK_OPEN);
  EXPECT_EQ(SdxCreateSdxFile((folder + "/x.mkv").c_str(), out, sizeof(out)), -1);
  EXPECT_EQ(SdxCreateSdxFile((folder + "/other.ts").c_str(), out, sizeof(out)), -1);  // no index there
}

TEST_F(SdxTest, RecordSizeIsTheRecordingsSize) {
  // The recording shares the index's folder and base name, and is written before the index is made
  // so that its size can be picked up.
  write_bytes(dir_ + "/r.ts", std::string(4321, 'x'));
  std::string path = make_index("r.sdx", 1);
  EXPECT_EQ(le32(peers::read_file(path), 100), 4321u);
}

// A folder nobody may write into, root included: an immutable directory.
TEST_F(SdxTest, UnwritableFolderLeavesNoPartialFile) {
  std::string ro = dir_ + "/ro";
  ASSERT_EQ(mkdir(ro.c_str(), 0755), 0);
  int fd = open(ro.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  int flags = 0;
  bool immutable = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                   (flags |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  if (!immutable) {
    close(fd);
    GTEST_SKIP() << "this file system cannot make a folder immutable";
  }
  // The folder really refuses new files, also to this process.
  int probe = open((ro + "/probe").c_str(), O_WRONLY | O_CREAT, 0644);
  EXPECT_LT(probe, 0);
  if (probe >= 0) close(probe);
  sdx_handle_t h = SdxOpen(param(RECORDING_OPEN, ro + "/x.sdx"));
  SdxWriteIndex(h, 0, 0, 0);
  EXPECT_EQ(SdxSave(h), -1);
  SdxWriteIndex(h, 10, 1, 0);
  EXPECT_EQ(SdxClose(h, RECORDING_OPEN), 0);
  flags &= ~FS_IMMUTABLE_FL;
  ioctl(fd, FS_IOC_SETFLAGS, &flags);
  close(fd);
  EXPECT_TRUE(peers::list_dir(ro, ".sdx").empty());
  EXPECT_TRUE(peers::list_dir(ro, ".tmp").empty());
}

// Two players share a finished index: the one that closes first must not
// take the other's tags with it.
TEST_F(SdxTest, FirstOfTwoPlayersClosingKeepsTheOthersTags) {
  std::string path = make_index("two.sdx", 3);
  sdx_handle_t a = SdxOpen(param(PLAYBACK_OPEN, path));
  sdx_handle_t b = SdxOpen(param(PLAYBACK_OPEN, path));
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a, b);
  EXPECT_EQ(SdxSetTag(b, 2), 0);
  EXPECT_EQ(SdxClose(a, PLAYBACK_OPEN), 1);
  EXPECT_EQ(SdxClose(b, PLAYBACK_OPEN), 0);
  std::string img = peers::read_file(path);
  EXPECT_EQ(le32(img, 8), 1u);
  EXPECT_EQ(le32(img, 1024) & 0xffffff, 2u);
  EXPECT_EQ(is_valid_file(path.c_str()), 1);
}

// Saves while recording: what is on disk after each save is the image the
// close would write at that point, byte for byte, tags included.
TEST_F(SdxTest, EverySaveLeavesTheWholeLayout) {
  std::string path = dir_ + "/s.sdx";
  sdx_handle_t h = SdxOpen(param(RECORDING_OPEN, path));
  for (int i = 0; i < 40; ++i) {
    SdxWriteIndex(h, (int64_t)i * 777, i / 2, 0);
    if (i % 7 == 3) SdxSetTag(h, (unsigned)i);
    if (i % 5 != 4) continue;
    ASSERT_EQ(SdxSave(h), 0);
    std::string img = peers::read_file(path);
    ASSERT_EQ(img.size(), 1536u + 12u * (i + 1)) << "after entry " << i;
    EXPECT_EQ(sdx_check_image((const uint8_t*)img.data(), img.size()), 1) << "after entry " << i;
    EXPECT_EQ(le32(img, 104), (uint32_t)(i / 2));
    EXPECT_EQ(le32(img, 8), (uint32_t)((i + 4) / 7));
    EXPECT_EQ(le32(img, 1536 + 12 * i), (uint32_t)(i * 777));
  }
  EXPECT_EQ(SdxClose(h, RECORDING_OPEN), 0);
  EXPECT_TRUE(peers::list_dir(dir_, ".tmp").empty());
  EXPECT_EQ(is_valid_file(path.c_str()), 1);
}

// Bytes handed to the kernel by this process (reads and writes of /proc
// and of the test's own output are the only others).
int64_t bytes_written_by_process() {
  std::string io = peers::read_file("/proc/self/io");
  size_t at = io.find("wchar:");
  return at == std::string::npos ? -1 : atoll(io.c_str() + at + 6);
}

// An hour of one key frame a second, saved every five seconds, a day into
// the recording: the saves write a few times what the index grew by, not
// the whole index each time.
TEST_F(SdxTest, SavesWriteAboutWhatTheIndexGrewBy) {
  std::string path = dir_ + "/day.sdx";
  sdx_handle_t h = SdxOpen(param(RECORDING_OPEN, path, 200000));
  constexpr int kDay = 24 * 3600, kHour = 3600;
  for (int i = 0; i < kDay; ++i) SdxWriteIndex(h, (int64_t)i * 100000, i, 0);
  ASSERT_EQ(SdxSave(h), 0);
  ASSERT_EQ(SdxSave(h), 0);  // both files of the pair exist from here on
  const int64_t before = bytes_written_by_process();
  ASSERT_GE(before, 0);
  for (int i = kDay; i < kDay + kHour; ++i) {
    SdxWriteIndex(h, (int64_t)i * 100000, i, 0);
    if (i % 5 == 4) {
      ASSERT_EQ(SdxSave(h), 0);
    }
  }
  const int64_t written = bytes_written_by_process() - before;
  const int64_t grew = (int64_t)kHour * 12;
  EXPECT_LT(written, 4 * grew) << written << " bytes written for " << grew << " bytes of index";
  EXPECT_EQ(SdxClose(h, RECORDING_OPEN), 0);
  EXPECT_EQ(is_valid_file(path.c_str()), 1);
}

// A recording program killed at any moment, also in the middle of a save,
// leaves an index that is valid as it stands.
TEST_F(SdxTest, KilledDuringSavesLeavesAValidIndex) {
  std::string path = dir_ + "/kill.sdx";
  for (int round = 0; round < 12; ++round) {
    unlink(path.c_str());
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      sdx_handle_t h = SdxOpen(param(RECORDING_OPEN, path, 1000000));
      for (int i = 0;; ++i) {
        SdxWriteIndex(h, i, i, 0);
        if (i % 13 == 0) SdxSetTag(h, (unsigned)i);
        SdxSave(h);
      }
    }
    // Let it save for a while: a different moment every round.
    struct stat st;
    peers::wait_until([&] { return stat(path.c_str(), &st) == 0; }, 5000, 1);
    usleep(3000 + 2500 * round);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ASSERT_EQ(is_valid_file(path.c_str()), 1) << "round " << round << ", " << peers::read_file(path).size()
                                              << " bytes";
  }
}

// Players open and close a shared index while the recorder writes to it.
TEST_F(SdxTest, ConcurrentOpensAndClosesShareSafely) {
  std::string path = dir_ + "/c.sdx";
  // Opened before the threads start, so players find a running recording. The capacity exceeds the
  // 20000 entries written, so none is refused for lack of room.
  sdx_handle_t rec = SdxOpen(param(RECORDING_OPEN, path, 100000));
  std::atomic<bool> stop{false};
  std::vector<std::thread> players;
  for (int t = 0; t < 3; ++t) {
    players.emplace_back([&] {
      while (!stop) {
        sdx_handle_t h = SdxOpen(param(PLAYBACK_OPEN, path));
        if (!h) continue;
        int total;
        SdxGetTotalSec(h, &total);
        SdxIsRecording(h);
        SdxGetTag(h, 0);
        SdxSetTag(h, 1);
        SdxClose(h, PLAYBACK_OPEN);
      }
    });
  }
  for (int i = 0; i < 20000; ++i) SdxWriteIndex(rec, i, i / 10, 0);
  SdxClose(rec, RECORDING_OPEN);
  // Set only after the recorder has closed, so players keep opening and closing across the switch
  // from shared handle to finished file. The file is checked after the joins, when nobody can
  // still be rewriting it.
  stop = true;
  for (auto& t : players) t.join();
  EXPECT_EQ(is_valid_file(path.c_str()), 1);
}

}  // namespace
