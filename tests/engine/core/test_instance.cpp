// Instance state behind the table: what open sets up, what the setters
// store, the playback status and the statistics reset.
#include <string.h>

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "engine_seams.h"

namespace {

using seams::EngineInstance;

// Checks the state an engine instance keeps, mostly by calling in through the function table and
// reading the result back from the instance record. The fixture supplies the handle h_ for the
// calls and p_, the record behind it, so a test that closes and reopens has to renew both.
// Settings tests store a structure and compare fields. Status and statistics tests go the other
// way: they write into the record, or call set_status, and look at what the queries return before
// and after a stop or reset.
class Instance : public EngineInstance {
 protected:
  const corvano_t* api() { return corvano_get_handle(); }
};

TEST_F(Instance, OpenPreparesTheRecord) {
  EXPECT_EQ(p_->sws_flags, 4);
  EXPECT_EQ(p_->active_app.load(), OTHER_APP);
  EXPECT_EQ(p_->max_display_q, 1);
  EXPECT_EQ(p_->pict_fmt, 26);  // RGBA
  EXPECT_NE(p_->aud_buff, nullptr);
  EXPECT_EQ(p_->active_task_dispacher.load(), 1);
  EXPECT_NE(p_->q_dispacher, nullptr);
  EXPECT_EQ(p_codecdb.load(), p_);
  // These two stop the test on null because the lines below dereference both pointers.
  ASSERT_NE(p_->video_analyzer, nullptr);
  ASSERT_NE(p_->vframe_analyzer, nullptr);
  EXPECT_EQ(p_->video_analyzer->avr_size, 50);
  EXPECT_EQ(p_->vframe_analyzer->avr_size, 25);
  EXPECT_EQ(p_->vframe_analyzer->max_diff, 300000u);
  EXPECT_EQ(p_->vframe_analyzer->min_diff, 5000u);
  close_now();
  // Open published the record in this global and close must withdraw it. From here on p_ is not
  // dereferenced, since its instance is closed.
  EXPECT_EQ(p_codecdb.load(), nullptr);
}

// A plain TEST without the fixture, because the size and flags must be in the setup before open
// runs. It therefore has to close its own handle.
TEST(InstanceOpen, PictureSizeFromTheSetupWithoutAWindow) {
  corvano_setup_t s{};
  s.flags = CORVANO_FLAG_SIZE_FROM_SETUP;
  s.width = 640;
  s.height = 360;
  s.hw_acc = 1;
  corvano_handle_t h = 0;
  ASSERT_EQ(corvano_open(s, &h), 0);
  playhandle_t* p = instance_of(h);
  EXPECT_EQ(p->pict_width.load(), 640);
  EXPECT_EQ(p->pict_height.load(), 360);
  EXPECT_EQ(p->hw_acc.load(), 1);
  EXPECT_EQ(p->flags, (unsigned)CORVANO_FLAG_SIZE_FROM_SETUP);
  corvano_close(h);
}

// One host and path pair serves all protocols. For HTTP the host field holds the complete URL and
// the path stays null.
struct UrlCase {
  int protocol;
  const char* host;
  const char* path;
  const char* expected;  // null: no URL
};

TEST_F(Instance, StreamSettingsBuildTheSourceUrl) {
  const UrlCase cases[] = {
      {Protocol_RTSPUDP, "10.0.0.5", "mux1.sdp", "rtsp://10.0.0.5:8554/mux1.sdp"},
      {Protocol_RTSPTCP, "cam.local", "live/main", "rtsp://cam.local:8554/live/main"},
      {Protocol_RTMP, "127.0.0.1", "mux1", "rtmp://127.0.0.1:1935/live/mux1"},
      {Protocol_HTTP, "http://127.0.0.1:8089/s.ts", nullptr, "http://127.0.0.1:8089/s.ts"},
      {Protocol_RTSPUDP, "10.0.0.5", nullptr, nullptr},  // no path: no URL
      {Protocol_UDPTS, "10.0.0.5", "x", nullptr},
  };
  for (const UrlCase& c : cases) {
    // Each case on a fresh instance, so an earlier URL cannot answer.
    close_now();
    // Both h_ and p_ are renewed: the old record belongs to the instance just closed.
    ASSERT_EQ(corvano_open(corvano_setup_t{}, &h_), 0);
    p_ = instance_of(h_);
    streaming_setup_t s{};
    s.protocol = c.protocol;
    // The RTSP and the RTMP fields are filled in every case, with different ports, so the port in
    // the result shows which group the protocol selected: 8554 for RTSP, 1935 for RTMP.
    s.rtsp_url = c.host;
    s.rtsp_sdp = c.path;
    s.rtsp_port = 8554;
    s.rtmp_url = c.host;
    s.rtmp_sdp = c.path;
    s.rtmp_port = 1935;
    EXPECT_EQ(api()->Corvano_set_streaming_param(h_, s), 0);
    if (c.expected) {
      ASSERT_NE(p_->url, nullptr) << c.protocol;
      EXPECT_STREQ(p_->url, c.expected);
      // This compares addresses, not text. In the HTTP case the text equals the host string, so
      // only the address can tell a copy from the caller's own pointer.
      EXPECT_NE(p_->url, c.host);  // a copy
    } else {
      EXPECT_EQ(p_->url, nullptr) << c.protocol;
    }
  }
}

TEST_F(Instance, StreamSettingsAreStored) {
  // The delay is counted in whole 30 ms frames with the rest dropped: 29 / 30 gives 0, 59 / 30
  // gives 1 and 1000 / 30 gives 33. The pairs 29 and 30 sit on either side of the first step.
  const std::pair<int, int> delays[] = {{0, 0}, {29, 0}, {30, 1}, {59, 1}, {300, 10}, {1000, 33}};
  for (auto [ms, frames] : delays) {
    streaming_setup_t s{};
    s.delay_frame_ms = ms;
    api()->Corvano_set_streaming_param(h_, s);
    EXPECT_EQ(p_->delay_frame_count.load(), frames) << ms;
  }
  streaming_setup_t s{};
  s.port = 5000;
  s.multicast_addr = 0xEF010101u;
  s.protocol = Protocol_RAW_H265;
  s.dst_ip = 0x7f000001u;
  s.dst_port = 6000;
  s.src_app = PLAYBACK_APP;
  s.reorder_frames = 3;
  s.dropseq_mode = 1;
  s.rtp_payload_type = RTP_P_TYPE_H264;
  s.deinterlace_flag = 1;
  s.pid_controler_enable = 1;
  s.background_path = "/tmp/bg.png";
  api()->Corvano_set_streaming_param(h_, s);
  EXPECT_EQ(p_->rx_port, 5000);
  EXPECT_EQ(p_->multicast_addr, 0xEF010101u);
  EXPECT_EQ(p_->protocol, Protocol_RAW_H265);
  EXPECT_EQ(p_->dst_ip, 0x7f000001u);
  EXPECT_EQ(p_->dst_port, 6000);
  EXPECT_EQ(p_->active_app.load(), PLAYBACK_APP);
  EXPECT_EQ(p_->reorder_frames, 3);
  EXPECT_EQ(p_->dropseq_mode, 1);
  EXPECT_EQ(p_->rtp_payload_type, RTP_P_TYPE_H264);
  EXPECT_EQ(p_->deinterlace_flag, 1);
  EXPECT_EQ(p_->pid_controler_enable, 1);
  ASSERT_NE(p_->background_path, nullptr);
  EXPECT_STREQ(p_->background_path, "/tmp/bg.png");
  // Changes the receive port alone, replacing the 5000 stored by the settings call.
  api()->Corvano_setup_port(h_, 5002);
  EXPECT_EQ(p_->rx_port, 5002);
}

TEST_F(Instance, PlaybackAndRecordSettingsAreStored) {
  playback_setup_t pb{};
  std::string long_name(150, 'f');
  // strcpy does not check the size: file_name must have room for 151 bytes, the 150 characters and
  // the terminator.
  strcpy(pb.file_name, long_name.c_str());
  pb.is_trick_mode = 1;
  pb.direction = PLAYER_DIR_PREVWARD;
  pb.speed = PLAYER_SPD_X2;
  pb.ip = 0x7f000001;
  pb.port = 7000;
  pb.play_type = DISPLAY_AND_STREAM;
  pb.loop_playback = 1;
  EXPECT_EQ(api()->Corvano_set_playback_param(h_, pb), 0);
  // The whole name is kept: long paths play.
  EXPECT_EQ(std::string(p_->tm_playback_fn), long_name);
  EXPECT_EQ(p_->tm_mode, 1);
  EXPECT_EQ(p_->tm_dir, PLAYER_DIR_PREVWARD);
  EXPECT_EQ(p_->tm_spd, PLAYER_SPD_X2);
  EXPECT_EQ(p_->playback_stream_params.port, 7000);
  EXPECT_EQ(p_->tm_play_type, DISPLAY_AND_STREAM);
  EXPECT_EQ(p_->loop_playback, 1);

  record_setup_t r{};
  strcpy(r.directory_path, "/tmp/rec");
  r.file_name = "a.ts";
  r.is_cyclic = 0;
  r.cyclic_time_sec = 60;
  r.is_trick_mode = 1;
  EXPECT_EQ(api()->Corvano_set_record_param(h_, r), 0);
  EXPECT_EQ(p_->setting_record, 1);
  EXPECT_EQ(p_->is_record_sdx, 1);
  EXPECT_EQ(p_->cyclic_time_sec, 0);  // only with the cyclic flag
  EXPECT_STREQ(p_->record_path, "/tmp/rec");
  EXPECT_STREQ(p_->record_filename, "a.ts");
  // The same structure is sent again with only the flag and the name changed, so the 60 seconds
  // that were ignored before now count, and the second name must replace the stored first one.
  r.is_cyclic = 1;
  r.file_name = "b.ts";
  api()->Corvano_set_record_param(h_, r);
  EXPECT_EQ(p_->cyclic_time_sec, 60);
  EXPECT_STREQ(p_->record_filename, "b.ts");
}

TEST_F(Instance, StopWithThePlaybackBitResetsTheStatus) {
  // The arguments after the state are second, direction, speed, total seconds and the recording
  // flag, as the checks below read them back.
  ASSERT_EQ(set_status(p_, PLAYRE_STATUS_PLAYING, 42, PLAYER_DIR_PREVWARD, PLAYER_SPD_X3, 100, 1), 0);
  corvano_info_t info{};
  corvano_get_info(h_, &info, 0);
  EXPECT_EQ(info.player_info.state, PLAYRE_STATUS_PLAYING);
  EXPECT_EQ(info.player_info.second, 42);
  EXPECT_EQ(info.player_info.direction, PLAYER_DIR_PREVWARD);
  EXPECT_EQ(info.player_info.speed, PLAYER_SPD_X3);
  EXPECT_EQ(info.player_info.total_second, 100);
  EXPECT_EQ(info.player_info.is_recording, 1);
  // The table's status query reports the same.
  player_sdx_status st{};
  api()->Corvano_get_plbck_status(h_, &st);
  EXPECT_EQ(st.state, PLAYRE_STATUS_PLAYING);
  EXPECT_EQ(st.second, 42);
  EXPECT_EQ(st.speed, PLAYER_SPD_X3);

  api()->Corvano_stop(h_, 1);
  // info still holds the values of the first query, so the zeros below prove that the call wrote
  // these fields. Speed is the one that returns to PLAYER_SPD_NORMAL.
  corvano_get_info(h_, &info, 0);
  EXPECT_EQ(info.player_info.speed, PLAYER_SPD_NORMAL);
  EXPECT_EQ(info.player_info.state, 0);
  EXPECT_EQ(info.player_info.second, 0);
  EXPECT_EQ(info.player_info.direction, 0);
  EXPECT_EQ(info.player_info.total_second, 0);
  EXPECT_EQ(info.player_info.is_recording, 0);
  api()->Corvano_get_plbck_status(h_, &st);
  EXPECT_EQ(st.state, 0);
  EXPECT_EQ(st.speed, PLAYER_SPD_NORMAL);
}

TEST_F(Instance, StopOfPlaybackWithReStreamingGivesTheDisplayToTheStream) {
  api()->Corvano_switch_dispatch(h_, PLAYBACK_APP);
  // Bit 1 stops playback, and the second bit decides who is shown next: with 2 it is
  // STREAMING_APP, with 4 PLAYBACK_APP. Each call starts from the other application, so both
  // switches are visible.
  api()->Corvano_stop(h_, 1 | 2);
  EXPECT_EQ(p_->active_app.load(), STREAMING_APP);
  api()->Corvano_stop(h_, 1 | 4);
  EXPECT_EQ(p_->active_app.load(), PLAYBACK_APP);
}

TEST_F(Instance, InfoWithResetReturnsTheCountersThenClearsThem) {
  // Written straight into the record, with a different value for most counters so that mixed-up
  // fields would show.
  p_->cur_info.inp_width = 320;
  p_->cur_info.inp_height = 240;
  p_->cur_info.get_strm_info.inp_dec_frame = 7;
  p_->cur_info.get_strm_info.inp_disp_frames = 6;
  p_->cur_info.get_strm_info.a_bitrate = 11;
  p_->cur_info.get_strm_info.d_packets = 3;
  p_->cur_info.player_info.eof = 1;
  p_->vcodec = 27;  // H.264
  set_status(p_, PLAYRE_STATUS_PAUSING, 5, 0, PLAYER_SPD_PAUSE, 60, 0);

  corvano_info_t info;
  memset(&info, 0, sizeof(info));
  // This value, the file name and the type belong to the caller. They survive only if the query
  // fills single fields; copying a whole structure over info would wipe them.
  info.get_strm_info.transcode_tx_frames = 99;  // not filled: stays
  strcpy(info.player_info.full_file_name, "mine");
  info.player_info.type = 4;
  // The last argument asks for the reset. The values must be taken before they are cleared, so
  // this call still returns the old ones.
  corvano_get_info(h_, &info, 1);
  EXPECT_EQ(info.inp_width, 320);
  EXPECT_EQ(info.inp_height, 240);
  EXPECT_EQ(info.get_strm_info.inp_dec_frame, 7);
  EXPECT_EQ(info.get_strm_info.inp_disp_frames, 6);
  EXPECT_EQ(info.get_strm_info.a_bitrate, 11);
  EXPECT_EQ(info.get_strm_info.d_packets, 3);
  EXPECT_EQ(info.get_strm_info.v_codec, 27);
  EXPECT_EQ(info.get_strm_info.transcode_tx_frames, 99);
  EXPECT_EQ(info.player_info.eof, 1);
  EXPECT_EQ(info.player_info.state, PLAYRE_STATUS_PAUSING);
  EXPECT_EQ(info.player_info.total_second, 60);
  EXPECT_STREQ(info.player_info.full_file_name, "mine");
  EXPECT_EQ(info.player_info.type, 4);

  // Without a reset this time. The structure is reused, so 320, 7 and 11 must be overwritten with
  // zeros, and the playback status has been cleared along with the counters.
  corvano_get_info(h_, &info, 0);
  EXPECT_EQ(info.inp_width, 0);
  EXPECT_EQ(info.get_strm_info.inp_dec_frame, 0);
  EXPECT_EQ(info.get_strm_info.a_bitrate, 0);
  EXPECT_EQ(info.player_info.state, 0);
  EXPECT_EQ(info.player_info.total_second, 0);
  EXPECT_EQ(info.get_strm_info.v_codec, 27);  // kept by the instance, not a counter
  EXPECT_EQ(info.get_strm_info.transcode_tx_frames, 99);
}

TEST_F(Instance, ActiveAudioChannelBelowTheStreamCountOnly) {
  p_->audio_ch_count = 2;
  api()->Corvano_set_active_audio_ch(h_, 1);
  EXPECT_EQ(api()->Corvano_get_active_audio_ch(h_), 1);
  // With two channels the valid indexes are 0 and 1, so 2 is the first one too high. A refused
  // index leaves the choice at 1; starting from 1 and not 0 would expose a fallback to the first
  // channel.
  for (int ch : {2, 5, -1}) {
    api()->Corvano_set_active_audio_ch(h_, ch);
    EXPECT_EQ(api()->Corvano_get_active_audio_ch(h_), 1) << ch;
  }
  api()->Corvano_set_active_audio_ch(h_, 0);
  EXPECT_EQ(api()->Corvano_get_active_audio_ch(h_), 0);
  EXPECT_EQ(api()->Corvano_get_audio_ch_count(h_), 2);
}

TEST_F(Instance, RemainingSettersStore) {
  api()->Corvano_set_route_stream(h_, 1, 0x0a000001u, 9000);
  EXPECT_EQ(p_->route_enable, 1);
  EXPECT_EQ(p_->route_ip, 0x0a000001u);
  EXPECT_EQ(p_->route_port, 9000);
  api()->Corvano_windows_draw_mode(h_, e_win_mode_full, 1);
  EXPECT_EQ(p_->win_fit_mode.load(), e_win_mode_full);
  // The mode is stored in the instance and also in a global, so this call reaches beyond its own
  // instance.
  EXPECT_EQ(g_win_fit_mode.load(), e_win_mode_full);
  EXPECT_EQ(p_->win_aspect_mode, 1);
  // One call switches blinking on and stores the period, the cycle and the colour, in that order.
  EXPECT_EQ(api()->Corvano_draw_blink(h_, 100, 1000, 0xff00ffu), 0);
  EXPECT_EQ(p_->blink_on.load(), 1);
  EXPECT_EQ(p_->blink_period_ms.load(), 100);
  EXPECT_EQ(p_->blink_cycle_ms.load(), 1000);
  EXPECT_EQ(p_->blink_rgb.load(), 0xff00ffu);
  api()->Corvano_set_hw_acc(h_, 1);
  EXPECT_EQ(p_->hw_acc.load(), 1);
  api()->Corvano_set_log_bits(h_, 4);
  EXPECT_EQ(p_->log_bits, 4u);
  api()->Corvano_set_log_bits(h_, 0);
  int param = 0;
  auto cb = [](void*, int32_t, int32_t) {};
  api()->Corvano_set_video_event_callback(h_, cb, &param);
  // The lambda captures nothing and so converts to a plain function pointer. The cast makes that
  // conversion explicit, so that two pointers are compared.
  EXPECT_EQ(p_->vid_event_callback.load(), static_cast<video_event_callback_t>(cb));
  EXPECT_EQ(p_->vid_evant_callback_param.load(), &param);
}

}  // namespace
