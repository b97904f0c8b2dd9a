// Channel log files: named by the local time of their first line, written
// in the current directory, one per start.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "instance.h"
#include "syslog.h"

namespace {

// Checks the channel log through the real files it leaves behind. The fixture moves the process
// into a fresh temporary directory, so what a test logs lands where files() and read() can find
// it. A test picks channels with a bit mask, runs syslog_init, logs, and calls syslog_term before
// it looks at the files. This helper rebuilds the name expected for a given second, as
// day-month-year_hour-minute-second in local time. The mask, the writer and the working directory
// belong to the whole process, so TearDown resets all three.
std::string log_name_at(time_t t) {
  struct tm lt;
  localtime_r(&t, &lt);
  char name[64];
  snprintf(name, sizeof(name), "%02d-%02d-%02d_%02d-%02d-%02d.log", lt.tm_mday, lt.tm_mon + 1, lt.tm_year % 100,
           lt.tm_hour, lt.tm_min, lt.tm_sec);
  return name;
}

class SysLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/corvano_syslog_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    old_cwd_ = cwd;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    // The writer is stopped first, so that no line can arrive while the files are being removed.
    // The directory goes last, because rmdir takes only an empty one.
    syslog_term();
    syslog_set_bits(0);
    for (const std::string& f : files()) unlink((dir_ + "/" + f).c_str());
    EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
    rmdir(dir_.c_str());
  }

  std::vector<std::string> files() {
    std::vector<std::string> out;
    DIR* d = opendir(dir_.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
    // Sorted by name, which is not always by age: the day comes first, so a file from the 1st
    // sorts before one from the 31st of the month before.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string read(const std::string& name) {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_, old_cwd_;
};

TEST_F(SysLog, LinesAreStampedAndTheFileIsNamedByLocalTime) {
  syslog_set_bits(1u << syslog_id_parser_info);
  syslog_init();
  // The two clock readings bracket the first line, whose second names the file. The loop below
  // accepts any second in that span, so a tick during the test does no harm.
  time_t before = time(nullptr);
  syslog_message(syslog_id_parser_info, "read bad packet \n");
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  syslog_message(syslog_id_parser_info, "rtsp tcp(%s)", "rtsp://127.0.0.1:8554/mux1.sdp");
  syslog_message(syslog_id_parser_info, "ends in a space ");
  syslog_message(syslog_id_decode_info, "channel off\n");  // bit 0 not set
  syslog_term();
  time_t after = time(nullptr);

  std::vector<std::string> names = files();
  ASSERT_EQ(names.size(), 1u);
  bool named_by_time = false;
  for (time_t t = before; t <= after + 1; ++t) named_by_time |= names[0] == log_name_at(t);
  EXPECT_TRUE(named_by_time) << names[0];

  std::string text = read(names[0]);
  // Three endings are covered: a text with its own newline stays as it is, one without gets a
  // newline added, and one ending in a space is left open. The first stamp is zero, and the second
  // counts the milliseconds since then, at least 100 after the 120 ms sleep.
  std::regex expected(
      "00000000    read bad packet \n"
      "(\\d{8})    rtsp tcp\\(rtsp://127\\.0\\.0\\.1:8554/mux1\\.sdp\\)\n"
      "\\d{8}    ends in a space ");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, expected)) << "[" << text << "]";
  int stamp = std::stoi(m[1].str());
  EXPECT_GE(stamp, 100);
  EXPECT_LT(stamp, 2000);
}

TEST_F(SysLog, LongTextIsCutToTheLineSize) {
  syslog_set_bits(1u << syslog_id_parser_info);
  syslog_init();
  std::string longtext(3000, 'x');
  syslog_message(syslog_id_parser_info, "%s", longtext.c_str());
  syslog_term();
  std::vector<std::string> names = files();
  ASSERT_EQ(names.size(), 1u);
  std::string text = read(names[0]);
  // The stamp and four spaces take 12 characters, the text 1011 and the newline 1, which makes
  // 1024 in all. The newline survives the cut.
  EXPECT_EQ(text, "00000000    " + std::string(1011, 'x') + "\n");
}

TEST_F(SysLog, NoFileWithoutEnabledChannels) {
  syslog_set_bits(0);
  syslog_init();
  for (int id = 0; id < syslog_id_log_count; ++id) syslog_message(id, "line %d\n", id);
  syslog_term();
  EXPECT_TRUE(files().empty());
}

TEST_F(SysLog, NothingIsWrittenBeforeTheWriterRuns) {
  syslog_set_bits(~0u);
  syslog_message(syslog_id_parser_info, "too early\n");
  syslog_init();
  syslog_term();
  EXPECT_TRUE(files().empty());
}

TEST_F(SysLog, ChannelBitsFollowEnableAndDisable) {
  syslog_set_bits(0);
  syslog_enable(syslog_id_display_info);
  syslog_enable(syslog_id_parser_info);
  // Display is bit 3 and parser bit 2, so the mask is 8 + 4 = 12. Disabling display must clear its
  // own bit only and leave 4.
  EXPECT_EQ(syslog_get_bit(), (1u << 3) | (1u << 2));
  syslog_disable(syslog_id_display_info);
  EXPECT_EQ(syslog_get_bit(), 1u << 2);
}

// Every start restarts the writer, every stop ends it: each start gets a
// file of its own once a line arrives.
TEST_F(SysLog, EachStartBeginsANewFile) {
  corvano_handle_t h = 0;
  ASSERT_EQ(corvano_open(corvano_setup_t{}, &h), 0);
  corvano_get_handle()->Corvano_set_log_bits(h, 1u << syslog_id_parser_info);
  streaming_setup_t s{};
  s.protocol = Protocol_UDPTS;
  s.port = 47031;
  corvano_get_handle()->Corvano_set_streaming_param(h, s);

  ASSERT_EQ(corvano_start(h, 1 << RECORD_BIT), 0);
  syslog_message(syslog_id_parser_info, "first\n");
  // File names have a resolution of one second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // Started again without a stop in between: the start itself has to end the old writer and begin
  // a new one.
  ASSERT_EQ(corvano_start(h, 1 << RECORD_BIT), 0);
  syslog_message(syslog_id_parser_info, "second\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  corvano_stop(h, 1 << RECORD_BIT);
  syslog_message(syslog_id_parser_info, "after stop\n");  // no writer: dropped
  corvano_close(h);

  std::vector<std::string> names = files();
  ASSERT_EQ(names.size(), 2u);
  std::vector<std::string> texts = {read(names[0]), read(names[1])};
  // Sorted by content, since the order of the names need not be the order of the starts. Both
  // stamps are zero because the count begins anew with each file.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts[0], "00000000    first\n");
  EXPECT_EQ(texts[1], "00000000    second\n");
}

// Two starts within one second share the file name: the second appends.
TEST_F(SysLog, RestartWithinOneSecondKeepsTheEarlierLines) {
  for (int round = 0; round < 2; ++round) {
    syslog_set_bits(1u << syslog_id_parser_info);
    syslog_term();
    syslog_init();
    syslog_message(syslog_id_parser_info, "round %d\n", round);
    syslog_term();
  }
  std::vector<std::string> names = files();
  // Usually one file, but two when the clock ticks between the rounds. The texts are therefore
  // joined before searching, and the test holds either way.
  ASSERT_GE(names.size(), 1u);
  std::string all;
  for (const std::string& n : names) all += read(n);
  EXPECT_NE(all.find("round 0\n"), std::string::npos);
  EXPECT_NE(all.find("round 1\n"), std::string::npos);
}

}  // namespace
