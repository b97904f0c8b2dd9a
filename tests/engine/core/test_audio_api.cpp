// The audio operations of the table, reached as a host reaches them: the
// library loaded by name and called through corvano_t.
#include <stdlib.h>

#include <chrono>

#include <gtest/gtest.h>

#include "audio_media.h"
#include "corvanoapi.h"
#include "engine_library.h"

using namespace audio_media;
using Clock = std::chrono::steady_clock;

namespace {

class AudioApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // OpenAL's null device: a sound plays on a machine without a card.
    setenv("ALSOFT_DRIVERS", "null", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
  }
  void SetUp() override {
    ASSERT_TRUE(engine_.table()) << dlerror();
    t_ = engine_.table();
  }
  EngineLibrary engine_;
  const corvano_t* t_ = nullptr;
};

long ms_since(Clock::time_point start) {
  return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST_F(AudioApiTest, PlaySoundOfAMissingFileFailsAtOnce) {
  TempDir dir;
  // Asked to play for 20 s: failing at once means well before that, however
  // busy the machine is.
  auto start = Clock::now();
  EXPECT_EQ(-1, t_->Corvano_play_sound(dir.file("no_such_sound.wav").c_str(), 20000));
  EXPECT_LT(ms_since(start), 10000);
  EXPECT_EQ(-1, t_->Corvano_play_sound(nullptr, 500));
}

TEST_F(AudioApiTest, PlaySoundOfANonSoundFileFails) {
  TempDir dir;
  std::string path = dir.file("text.wav");
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_TRUE(f);
  fputs("this is not a sound file\n", f);
  fclose(f);
  EXPECT_EQ(-1, t_->Corvano_play_sound(path.c_str(), 500));
}

TEST_F(AudioApiTest, PlaySoundBlocksForTheGivenTime) {
  TempDir dir;
  std::string wav = dir.file("beep.wav");
  ASSERT_TRUE(make_wav(wav, 2.0));
  auto start = Clock::now();
  EXPECT_EQ(0, t_->Corvano_play_sound(wav.c_str(), 500));
  long took = ms_since(start);
  EXPECT_GE(took, 480);
  EXPECT_LT(took, 3000);
}

TEST_F(AudioApiTest, AudioStreamSelectionWithoutStreams) {
  EXPECT_EQ(0, t_->Corvano_get_audio_ch_count(0));
  EXPECT_EQ(0, t_->Corvano_get_active_audio_ch(0));
  t_->Corvano_set_active_audio_ch(0, 1);  // ignored, no crash

  corvano_handle_t h = 0;
  corvano_setup_t setup = headless_setup();
  ASSERT_EQ(0, t_->Corvano_open(setup, &h));
  EXPECT_EQ(0, t_->Corvano_get_audio_ch_count(h));
  t_->Corvano_set_active_audio_ch(h, 1);
  EXPECT_EQ(0, t_->Corvano_get_active_audio_ch(h)) << "no stream 1 to select";
  t_->Corvano_set_active_audio_ch(h, -1);
  EXPECT_EQ(0, t_->Corvano_get_active_audio_ch(h));
  t_->Corvano_close(h);
}

}  // namespace
