// The stills writer: file names, the pixels written, the failures that
// write nothing and report 0, and a callback that sets new settings.
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "instance.h"
#include "stills.h"

namespace {

// Keeps the reported values in order, so one comparison checks both how often the writer called
// back and what it said: {1} means exactly one call, with success.
struct Calls {
  std::vector<int> results;
};

// param is the Calls pointer registered beside this function, so that object has to outlive the
// registration.
void record(void* param, int32_t success) { static_cast<Calls*>(param)->results.push_back(success); }

// A folder that cannot be opened gives an empty list, the same as a folder without pictures.
std::vector<std::string> pngs(const std::string& dir) {
  std::vector<std::string> v;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      // The length test has to come first: size() is unsigned, so size() - 4 would wrap around for
      // a shorter name such as "..".
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".png") == 0) v.push_back(n);
    }
    closedir(d);
  }
  // readdir promises no order; sorting makes index 0 and whole-list comparisons repeatable.
  std::sort(v.begin(), v.end());
  return v;
}

class Stills : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvano_stills_XXXXXX";
    // mkdtemp writes the unique suffix into its argument, which is why tmpl is a writable array
    // and not a literal.
    dir_ = mkdtemp(tmpl);
    rgb_.resize((size_t)w_ * h_ * 3);
    for (int y = 0; y < h_; y++)
      for (int x = 0; x < w_; x++) {
        uint8_t* p = &rgb_[((size_t)y * w_ + x) * 3];
        // Each channel follows a different rule, so swapped channels or swapped axes show up. The
        // cast wraps: at y = 20 green is 260 - 256 = 4.
        p[0] = (uint8_t)(x * 7), p[1] = (uint8_t)(y * 13), p[2] = (uint8_t)(x ^ y);
      }
  }
  void TearDown() override {
    // The settings live outside the fixture. Clearing them here drops the pointer to calls_ before
    // the fixture is destroyed.
    set_stills_param(nullptr, 0, nullptr, nullptr);
    // rmdir removes only an empty folder, so the pictures go first.
    for (const std::string& f : pngs(dir_)) unlink((dir_ + "/" + f).c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_;
  // An odd width makes a row 37 * 3 = 111 bytes, not a multiple of four, so a writer that assumed
  // padded rows would shear the picture.
  int w_ = 37, h_ = 21;
  std::vector<uint8_t> rgb_;
  Calls calls_;
};

TEST(StillsName, ModeLabelsAndCopies) {
  struct {
    int mode;
    const char* label;
  } rows[] = {{1, "regular"}, {2, "average"}, {0, "unknown"}, {3, "unknown"}, {-1, "unknown"}};
  for (auto& r : rows)
    EXPECT_EQ(stills_file_name("/s", "2026-12-13_22-04-05", r.mode, 1920, 1080, 1),
              std::string("/s/frame_2026-12-13_22-04-05_") + r.label + "_1920x1080.png");
  // The last argument is the copy number: 1 adds nothing to the name, 2 appends "_2" before the
  // extension.
  EXPECT_EQ(stills_file_name("/s", "D", 1, 2, 4, 2), "/s/frame_D_regular_2x4_2.png");
  // The value depends on the clock, so just its shape is checked.
  EXPECT_TRUE(std::regex_match(getCurrentDateTime(), std::regex(R"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d)")));
}

TEST_F(Stills, WritesThePixelsAndReportsOne) {
  set_stills_param(dir_.c_str(), 2, record, &calls_);
  ASSERT_TRUE(saveStillsToFile(rgb_.data(), w_, h_));
  EXPECT_EQ(calls_.results, std::vector<int>{1});
  std::vector<std::string> files = pngs(dir_);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(frame_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d_average_37x21\.png)")))
      << files[0];
  // IMREAD_UNCHANGED keeps the file's own channel count and depth; the default mode would convert
  // to three 8-bit channels and hide a wrong format from the type check.
  cv::Mat m = cv::imread(dir_ + "/" + files[0], cv::IMREAD_UNCHANGED);
  ASSERT_EQ(m.type(), CV_8UC3);
  ASSERT_EQ(m.cols, w_);
  ASSERT_EQ(m.rows, h_);
  for (int y = 0; y < h_; y++)
    for (int x = 0; x < w_; x++) {
      // OpenCV decodes to blue, green, red, so index 2 is compared with the source's first byte.
      const cv::Vec3b& bgr = m.at<cv::Vec3b>(y, x);
      const uint8_t* p = &rgb_[((size_t)y * w_ + x) * 3];
      ASSERT_EQ(bgr[2], p[0]);
      ASSERT_EQ(bgr[1], p[1]);
      ASSERT_EQ(bgr[0], p[2]);
    }
}

// The host sets the stills through the table; the board writes with them.
// The table copies the folder's name: the host may free its own at once.
TEST_F(Stills, SettingsFromTheTableReachTheBoard) {
  corvano_handle_t h = 0;
  ASSERT_EQ(corvano_open(corvano_setup_t{}, &h), 0);
  std::string folder = dir_;
  ai_enc_stills_info_t info{1, folder.c_str()};
  EXPECT_EQ(corvano_get_handle()->Corvano_set_ai_enc_stills_param(h, record, &calls_, info), 0);
  // Overwrites the characters in place at the same length, so a kept pointer would now name a
  // folder of x's.
  folder.assign(folder.size(), 'x');
  ASSERT_TRUE(saveStillsToFile(rgb_.data(), w_, h_));
  EXPECT_EQ(calls_.results, std::vector<int>{1});
  std::vector<std::string> files = pngs(dir_);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(files[0].find("_regular_37x21"), std::string::npos) << files[0];
  corvano_close(h);
  // A closed handle changes nothing.
  ai_enc_stills_info_t other{2, "/nonexistent"};
  EXPECT_EQ(corvano_get_handle()->Corvano_set_ai_enc_stills_param(h, nullptr, nullptr, other), -1);
  ASSERT_TRUE(saveStillsToFile(rgb_.data(), w_, h_));
  // The second picture lands beside the first, so the refused call left the earlier folder in
  // force even after the close.
  EXPECT_EQ(pngs(dir_).size(), 2u);
}

TEST_F(Stills, StillsInTheSameSecondKeepEveryFile) {
  set_stills_param(dir_.c_str(), 1, record, &calls_);
  for (int i = 0; i < 3; i++) {
    // Marks each picture in the red byte of its top left pixel, which PNG keeps exactly.
    rgb_[0] = (uint8_t)i;
    ASSERT_TRUE(saveStillsToFile(rgb_.data(), w_, h_));
  }
  std::vector<std::string> files = pngs(dir_);
  ASSERT_EQ(files.size(), 3u);
  // Whichever second each fell in, every picture is there.
  std::vector<int> first;
  for (const std::string& f : files) first.push_back(cv::imread(dir_ + "/" + f).at<cv::Vec3b>(0, 0)[2]);
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<int>{0, 1, 2}));
}

TEST_F(Stills, FailuresWriteNothingAndReportZero) {
  struct {
    const char* name;
    const char* folder;  // null: none set
    bool decoded;
  } rows[] = {
      {"failed decode", "", false},
      {"no folder", nullptr, true},
      {"missing folder", "/nonexistent/stills", true},
      {"not a folder", "/dev/null", true},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    calls_.results.clear();
    // Three cases: null stays null at the next call, an empty string selects the fixture's
    // existing folder, and other text is used as the path.
    std::string folder = r.folder && !r.folder[0] ? dir_ : (r.folder ? r.folder : "");
    set_stills_param(r.folder ? folder.c_str() : nullptr, 1, record, &calls_);
    // A failed decode reaches the writer as a null pixel pointer.
    EXPECT_FALSE(saveStillsToFile(r.decoded ? rgb_.data() : nullptr, w_, h_));
    EXPECT_EQ(calls_.results, std::vector<int>{0});
  }
  EXPECT_TRUE(pngs(dir_).empty());
  // No callback registered: nothing to call, nothing crashes.
  set_stills_param(nullptr, 1, nullptr, nullptr);
  EXPECT_FALSE(saveStillsToFile(rgb_.data(), w_, h_));
}

struct Resetter {
  std::string next_dir;
  int calls = 0;
};

// A host that sets new settings from inside the callback.
void reset_from_callback(void* param, int32_t) {
  Resetter* r = static_cast<Resetter*>(param);
  r->calls++;
  // Registers itself again with the same param, so a further still would be counted as well.
  set_stills_param(r->next_dir.c_str(), 1, reset_from_callback, param);
}

TEST_F(Stills, CallbackMaySetTheSettings) {
  Resetter r{dir_};
  set_stills_param(dir_.c_str(), 1, reset_from_callback, &r);
  // Saving on another thread lets the test time out instead of hanging in the call. The future is
  // declared after r and its destructor waits for the task, so r outlives the callback.
  auto done = std::async(std::launch::async, [&] { return saveStillsToFile(rgb_.data(), w_, h_); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "deadlock in the callback";
  EXPECT_TRUE(done.get());
  EXPECT_EQ(r.calls, 1);
}

}  // namespace
