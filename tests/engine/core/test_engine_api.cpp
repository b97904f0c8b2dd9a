// The engine as a host sees it: the loaded library, its table and the flat
// exports, the action masks and what a careless host may throw at it.
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include "engine_library.h"

namespace {

// Drives the loaded engine through its function table and its flat exported names, as a host
// program would. SetUp ends a test before its body when the library or the table is not there, so
// the bodies use api_ without checking it. A typical test opens an instance, gives it settings,
// starts or stops it by a bit mask and reads the outcome back through info. The handle ties these
// calls together, and the test that opened it closes it. Where a call has no result, the check is
// a struct filled beforehand, a later query, or just that the call returns.
class EngineApi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(engine_.lib(), nullptr) << dlerror();
    ASSERT_NE(engine_.table(), nullptr);
    api_ = engine_.table();
  }

  // Uses EXPECT because ASSERT needs a function returning void. After a failed open the test
  // therefore goes on, with whatever handle it got. The caller must close the handle.
  corvano_handle_t open_instance() {
    corvano_handle_t h = 0;
    EXPECT_EQ(api_->Corvano_open(headless_setup(), &h), 0);
    EXPECT_NE(h, 0u);
    return h;
  }

  // Each call hands over a whole zeroed struct, so all texts are null and the port is 0 unless
  // given. It also names STREAMING_APP as the source, which info then reports as active_app.
  void set_protocol(corvano_handle_t h, int protocol, int port = 0) {
    streaming_setup_t s{};
    s.protocol = protocol;
    s.port = port;
    s.src_app = STREAMING_APP;
    EXPECT_EQ(api_->Corvano_set_streaming_param(h, s), 0);
  }

  // The struct is zeroed first because the engine leaves it untouched for a handle it refuses; the
  // caller would then see zeros, not stray memory.
  corvano_info_t info(corvano_handle_t h) {
    corvano_info_t i{};
    api_->Corvano_get_info(h, &i, 0);
    return i;
  }

  // GoogleTest builds a fresh fixture for each test, so this object is made anew each time. api_
  // is the table it handed out and is used only while this member lives.
  EngineLibrary engine_;
  const corvano_t* api_ = nullptr;
};

TEST_F(EngineApi, OneStaticTableWithTwoEmptySlots) {
  EXPECT_EQ(engine_.get_handle()(), engine_.table());
  EXPECT_EQ(engine_.get_handle()(), engine_.get_handle()());
  // Every slot up to 36 is filled, 37 and 38 stay empty.
  const void* const* slots = reinterpret_cast<const void* const*>(api_);
  // 37 filled slots and 2 empty ones make 39. This has to hold before the loop, which reads the
  // table as a plain array of pointers; ASSERT keeps it from running over a table of another size.
  ASSERT_EQ(sizeof(corvano_t), 39 * sizeof(void*));
  for (int i = 0; i < 37; ++i) EXPECT_NE(slots[i], nullptr) << "slot " << i;
  EXPECT_EQ(api_->Corvano_set_fps_to_corvano_ai_enc, nullptr);
  EXPECT_EQ(api_->Corvano_set_jitterFlag_to_corvano_ai_enc, nullptr);
}

TEST_F(EngineApi, OnlyTheEntryPointAndFlatExportsAreVisible) {
  for (const char* name : {"corvano_get_handle", "corvano_open_cs", "corvano_start_cs", "read_data_cs",
                           "corvano_read_frame_cs", "corvano_get_stabilizer_alg_cnt_cs"}) {
    // Asking for void* is enough here, since the name is only looked up and never called.
    EXPECT_NE(engine_.symbol<void*>(name), nullptr) << name;
  }
  for (const char* name : {"corvano_open", "corvano_start", "set_status", "set_new_packet", "task_dispacher",
                           "syslog_message", "tx_analyzer_open", "block_Alloc", "OS_TaskCreate"}) {
    // These names belong to the engine's inside. A lookup that finds one means the library exports
    // more than its host interface.
    EXPECT_EQ(engine_.symbol<void*>(name), nullptr) << name;
  }
}

TEST_F(EngineApi, GlobalCalls) {
  int32_t v = 0;
  api_->Corvano_get_dll_ver(&v);
  EXPECT_EQ(v, 260368);
  // Cleared again so that the flat export has to write the number itself; otherwise the value left
  // by the table call would pass.
  v = 0;
  engine_.symbol<void (*)(int32_t*)>("corvano_get_dll_ver_cs")(&v);
  EXPECT_EQ(v, 260368);
  EXPECT_EQ(api_->Corvano_get_action(), 0);
  EXPECT_EQ(api_->Corvano_get_rtp_err(0), 0);
  // There is no result to compare: the check is that a null argument is accepted and the call
  // returns.
  api_->Corvano_register_vm(nullptr);
}

TEST_F(EngineApi, StartTwelveRunsRecordingAndStreamingStopFourEndsBoth) {
  corvano_handle_t h = open_instance();
  set_protocol(h, Protocol_UDPTS, 47011);
  EXPECT_EQ(info(h).action_bit, 0);
  // 12 is 8 | 4, the record bit and the streaming bit together.
  EXPECT_EQ(api_->Corvano_start(h, 12), 0);
  EXPECT_EQ(info(h).action_bit, 12);
  EXPECT_EQ(api_->Corvano_get_action(), 0);  // the table's answer never changes
  // Only bit 4 is named, yet the mask must drop from 12 to 0 and not to 8: recording does not
  // outlive the stream it was started with.
  api_->Corvano_stop(h, 4);
  EXPECT_EQ(info(h).action_bit, 0);

  // The record bit alone comes and goes by itself.
  EXPECT_EQ(api_->Corvano_start(h, 8), 0);
  EXPECT_EQ(info(h).action_bit, 8);
  api_->Corvano_stop(h, 8);
  EXPECT_EQ(info(h).action_bit, 0);

  // A second start of a running stream keeps the one input.
  EXPECT_EQ(api_->Corvano_start(h, 4), 0);
  // Starts are not counted. The second one succeeds and leaves the mask at 4, and the single stop
  // below brings it to 0.
  EXPECT_EQ(api_->Corvano_start(h, 4), 0);
  EXPECT_EQ(info(h).action_bit, 4);
  api_->Corvano_stop(h, 4);
  EXPECT_EQ(info(h).action_bit, 0);
  api_->Corvano_close(h);
}

TEST_F(EngineApi, ProtocolsWithoutAnInputFailToStartAndReportNothing) {
  corvano_handle_t h = open_instance();
  const int protocols[] = {Protocol_PRIVATE, 12, -1};
  for (int protocol : protocols) {
    set_protocol(h, protocol);
    // The setter accepts these protocols, so the refusal first shows at start. The mask must stay
    // 0 afterwards, with no streaming bit left from the failed attempt.
    EXPECT_EQ(api_->Corvano_start(h, 4), -1) << "protocol " << protocol;
    EXPECT_EQ(info(h).action_bit, 0) << "protocol " << protocol;
    // Without an input nothing records: the record bit is refused too.
    EXPECT_EQ(api_->Corvano_start(h, 12), -1) << "protocol " << protocol;
    EXPECT_EQ(info(h).action_bit, 0) << "protocol " << protocol;
    // Nothing is running at this point, so this also shows that a stop after a failed start is
    // harmless before the next protocol is set on the same handle.
    api_->Corvano_stop(h, 12);
  }
  // Playback without a file to play cannot start, and the source stays.
  set_protocol(h, Protocol_UDPTS, 47012);
  EXPECT_EQ(info(h).active_app, STREAMING_APP);
  // Mask 1 asks for playback, and this handle never had playback settings. The failure must leave
  // both the mask and active_app as they were.
  EXPECT_EQ(api_->Corvano_start(h, 1), -1);
  EXPECT_EQ(info(h).action_bit, 0);
  EXPECT_EQ(info(h).active_app, STREAMING_APP);
  api_->Corvano_close(h);
}

TEST_F(EngineApi, FlatStartDropsTheResult) {
  auto start_cs = engine_.symbol<int32_t (*)(corvano_handle_t, int32_t)>("corvano_start_cs");
  auto open_cs = engine_.symbol<int32_t (*)(const corvano_setup_t*, corvano_handle_t*)>("corvano_open_cs");
  auto close_cs = engine_.symbol<void (*)(corvano_handle_t)>("corvano_close_cs");
  // A missing export would be a null function pointer, and calling it would crash the whole test
  // program instead of failing this one test.
  ASSERT_TRUE(start_cs && open_cs && close_cs);
  corvano_setup_t setup = headless_setup();
  corvano_handle_t h = 0;
  EXPECT_EQ(open_cs(&setup, &h), 0);
  ASSERT_NE(h, 0u);
  set_protocol(h, Protocol_PRIVATE);
  EXPECT_EQ(api_->Corvano_start(h, 4), -1);
  // Same handle and same mask as the table call above, which gave -1. A host using the flat name
  // gets 0 and has to read action_bit to learn whether the start worked.
  EXPECT_EQ(start_cs(h, 4), 0);
  EXPECT_EQ(start_cs(0, 4), 0);
  // The flat open hides failure too: it gives 0 even with no setup and no place for the handle,
  // while the table's open gives -1 when that place is missing.
  EXPECT_EQ(open_cs(nullptr, nullptr), 0);
  close_cs(h);
}

TEST_F(EngineApi, ActiveSourceFollowsTheStreamSettingsAndSwitch) {
  corvano_handle_t h = open_instance();
  EXPECT_EQ(info(h).active_app, OTHER_APP);
  streaming_setup_t s{};
  s.protocol = Protocol_UDPTS;
  s.src_app = PLAYBACK_APP;
  api_->Corvano_set_streaming_param(h, s);
  EXPECT_EQ(info(h).active_app, PLAYBACK_APP);
  EXPECT_EQ(api_->Corvano_switch_dispatch(h, STREAMING_APP), 0);
  EXPECT_EQ(info(h).active_app, STREAMING_APP);
  // Handle 0 gives 0 and changes nothing; the next check shows that the open instance keeps its
  // own source.
  EXPECT_EQ(api_->Corvano_switch_dispatch(0, 1), 0);
  EXPECT_EQ(info(h).active_app, STREAMING_APP);
  // The switch changed the active source but left the stored stream settings alone.
  EXPECT_EQ(info(h).get_strm_info.protocol, Protocol_UDPTS);
  api_->Corvano_close(h);
}

TEST_F(EngineApi, StabiliserAndAudioChannelQueries) {
  corvano_handle_t h = open_instance();
  EXPECT_EQ(api_->Corvano_get_stabilizer_alg_cnt(0), -1);
  EXPECT_EQ(api_->Corvano_get_stabilizer_alg_cnt(h), 2);
  auto alg_cnt_cs = engine_.symbol<int32_t (*)(corvano_handle_t)>("corvano_get_stabilizer_alg_cnt_cs");
  EXPECT_EQ(alg_cnt_cs(0), -1);
  EXPECT_EQ(alg_cnt_cs(h), 2);

  stabilizer_params_t st{2};
  api_->Corvano_set_stabilizer(h, st);
  // Starts at 0, a value other than the 2 just set, so the final check can pass only if the engine
  // wrote the field. The refused query in between must leave the 0 in place.
  stabilizer_params_t got{0};
  EXPECT_EQ(api_->Corvano_get_stabilizer(0, &got), -1);
  EXPECT_EQ(got.state, 0);
  api_->Corvano_get_stabilizer(h, &got);
  EXPECT_EQ(got.state, 2);

  // No stream, no audio streams: every channel number is out of range.
  EXPECT_EQ(api_->Corvano_get_audio_ch_count(h), 0);
  for (int ch : {0, 1, 3, -1}) {
    api_->Corvano_set_active_audio_ch(h, ch);
    // With a channel count of 0 even channel 0 does not exist, so each request is dropped and the
    // getter stays at 0.
    EXPECT_EQ(api_->Corvano_get_active_audio_ch(h), 0) << ch;
  }
  api_->Corvano_close(h);
}

// Every call the table documents as ignoring a 0 handle, and the ones with
// a defined failure result, with handle 0.
TEST_F(EngineApi, ZeroHandleIsIgnored) {
  api_->Corvano_stop(0, 255);
  // Handle 0 has no single answer: start gives -1, while switch_dispatch, read_data and the
  // channel count give 0.
  EXPECT_EQ(api_->Corvano_start(0, 4), -1);
  EXPECT_EQ(api_->Corvano_switch_dispatch(0, 1), 0);
  api_->Corvano_register_data_callback(0, nullptr, nullptr);
  api_->Corvano_register_user_overlay(0, nullptr, nullptr);
  api_->Corvano_register_stream_callback(0, nullptr, nullptr);
  api_->Corvano_setup_port(0, 5000);
  corvano_info_t i;
  // Fills each byte with 0x5a, so an untouched 32-bit field reads 0x5a5a5a5a and a write of zeros
  // would show as well.
  memset(&i, 0x5a, sizeof(i));
  api_->Corvano_get_info(0, &i, 1);
  EXPECT_EQ(i.action_bit, 0x5a5a5a5a);  // untouched
  api_->Corvano_set_stabilizer(0, stabilizer_params_t{1});
  EXPECT_EQ(api_->Corvano_get_stabilizer_alg_cnt(0), -1);
  stabilizer_params_t st{7};
  EXPECT_EQ(api_->Corvano_get_stabilizer(0, &st), -1);
  EXPECT_EQ(st.state, 7);
  // The rest with 0 do nothing harmful either.
  player_sdx_status ps{};
  api_->Corvano_get_plbck_status(0, &ps);
  api_->Corvano_set_event(0, playback_event_t{});
  uint8_t buf[16];
  int64_t t = 0;
  EXPECT_EQ(api_->Corvano_read_data(0, buf, &t), 0);
  api_->Corvano_windows_draw_mode(0, 1, 0);
  api_->Corvano_draw_blink(0, 100, 500, 0xff0000);
  api_->Corvano_set_video_event_callback(0, nullptr, nullptr);
  api_->Corvano_set_log_bits(0, 0);
  api_->Corvano_reset_rtp_err(0);
  api_->Corvano_set_active_audio_ch(0, 1);
  EXPECT_EQ(api_->Corvano_get_audio_ch_count(0), 0);
  api_->Corvano_close(0);
}

// A handle the host closed, and one the engine never gave out: every entry
// with a result refuses it with -1, the others do nothing. Under the
// address sanitizer a call that reached the freed instance would fail here.
TEST_F(EngineApi, ClosedOrUnknownHandleIsRefused) {
  corvano_handle_t closed = open_instance();
  api_->Corvano_close(closed);
  // Static and zeroed, so the made-up handle points at real, readable memory. The engine has to
  // refuse it because it never gave it out, not because the address is bad.
  static int not_an_instance[64];
  const corvano_handle_t unknown = reinterpret_cast<corvano_handle_t>(&not_an_instance);
  // No instance is opened inside the loop, so neither value can come to name a live one while the
  // calls run.
  for (corvano_handle_t h : {closed, unknown}) {
    SCOPED_TRACE(h == closed ? "closed" : "unknown");
    EXPECT_EQ(api_->Corvano_start(h, 1 << STREAMING_BIT), -1);
    EXPECT_EQ(api_->Corvano_set_playback_param(h, playback_setup_t{}), -1);
    EXPECT_EQ(api_->Corvano_set_streaming_param(h, streaming_setup_t{}), -1);
    EXPECT_EQ(api_->Corvano_set_record_param(h, record_setup_t{}), -1);
    // Unlike handle 0, which gets 0 here, a closed or unknown handle gets -1. The same split holds
    // for read_data, get_rtp_err and get_audio_ch_count.
    EXPECT_EQ(api_->Corvano_switch_dispatch(h, STREAMING_APP), -1);
    EXPECT_EQ(api_->Corvano_set_data_param(h, data_setup_t{}), -1);
    EXPECT_EQ(api_->Corvano_get_tag_by_i(h, 0), -1);
    uint8_t buf[16];
    int64_t t = 0;
    EXPECT_EQ(api_->Corvano_read_data(h, buf, &t), -1);
    EXPECT_EQ(api_->Corvano_set_hw_acc(h, 1), -1);
    EXPECT_EQ(api_->Corvano_set_route_stream(h, 1, 0x7f000001, 5000), -1);
    EXPECT_EQ(api_->Corvano_get_rtp_err(h), -1);
    EXPECT_EQ(api_->Corvano_get_audio_ch_count(h), -1);
    EXPECT_EQ(api_->Corvano_get_active_audio_ch(h), -1);
    stabilizer_params_t st{7};
    EXPECT_EQ(api_->Corvano_get_stabilizer(h, &st), -1);
    EXPECT_EQ(st.state, 7);
    EXPECT_EQ(api_->Corvano_get_stabilizer_alg_cnt(h), -1);
    EXPECT_EQ(api_->Corvano_draw_blink(h, 100, 500, 0xff0000), -1);
    EXPECT_EQ(api_->Corvano_set_ai_enc_stills_param(h, nullptr, nullptr, ai_enc_stills_info_t{1, "/tmp"}), -1);
    int32_t w = 4, hh = 4;
    uint8_t px[64];
    EXPECT_EQ(engine_.symbol<int32_t (*)(corvano_handle_t, int32_t*, int32_t*, uint8_t*)>("corvano_read_frame_cs")(
                  h, &w, &hh, px),
              -1);

    corvano_info_t i;
    memset(&i, 0x5a, sizeof(i));
    api_->Corvano_get_info(h, &i, 1);
    EXPECT_EQ(i.action_bit, 0x5a5a5a5a);  // untouched
    player_sdx_status ps;
    memset(&ps, 0x5a, sizeof(ps));
    api_->Corvano_get_plbck_status(h, &ps);
    EXPECT_EQ(ps.state, 0x5a5a5a5a);
    api_->Corvano_stop(h, 255);
    api_->Corvano_set_event(h, playback_event_t{});
    api_->Corvano_register_data_callback(h, nullptr, nullptr);
    api_->Corvano_register_user_overlay(h, nullptr, nullptr);
    api_->Corvano_register_stream_callback(h, nullptr, nullptr);
    api_->Corvano_setup_port(h, 5000);
    api_->Corvano_set_log_bits(h, 0xff);
    api_->Corvano_set_video_event_callback(h, nullptr, nullptr);
    api_->Corvano_windows_draw_mode(h, 1, 0);
    api_->Corvano_reset_rtp_err(h);
    api_->Corvano_set_active_audio_ch(h, 1);
    api_->Corvano_set_stabilizer(h, stabilizer_params_t{1});
    // For the closed handle this is a second close, which must not release the instance again.
    api_->Corvano_close(h);
  }
  // The engine goes on serving the handles that are open.
  corvano_handle_t h = open_instance();
  EXPECT_EQ(api_->Corvano_get_stabilizer_alg_cnt(h), 2);
  api_->Corvano_close(h);
  EXPECT_EQ(api_->Corvano_get_stabilizer_alg_cnt(h), -1);
}

TEST_F(EngineApi, StopAndCloseWithNothingRunning) {
  corvano_handle_t h = open_instance();
  // Single bits first, then 15 = 1 | 2 | 4 | 8, then 255, which also carries bits that no start in
  // these tests uses.
  for (int mask : {1, 2, 4, 8, 15, 255}) api_->Corvano_stop(h, mask);
  EXPECT_EQ(info(h).action_bit, 0);
  api_->Corvano_close(h);
  // A fresh instance right after works as before.
  h = open_instance();
  api_->Corvano_close(h);
}

TEST_F(EngineApi, OpenWithoutAPlaceForTheHandleFails) {
  // Without a place to put the handle the host could never close the instance, so open has to
  // fail.
  EXPECT_EQ(api_->Corvano_open(headless_setup(), nullptr), -1);
}

// The host frees every text right after handing it over: the engine must
// work from its own copies (under AddressSanitizer a kept pointer shows up
// as a use after free or a double free at close).
TEST_F(EngineApi, TextsAreCopiedBySetters) {
  corvano_handle_t h = open_instance();
  for (int protocol : {Protocol_RTSPUDP, Protocol_RTSPTCP, Protocol_RTMP, Protocol_HTTP, Protocol_RAW_H265}) {
    streaming_setup_t s{};
    s.protocol = protocol;
    char* host = strdup("127.0.0.1");
    char* path = strdup("mux1.sdp");
    char* url = strdup("http://127.0.0.1:8089/s.ts");
    char* bg = strdup("/tmp/background.png");
    // For HTTP this field carries the whole address, for the other protocols just the host. All
    // four texts are allocated and freed on each pass, whichever are used.
    s.rtsp_url = protocol == Protocol_HTTP ? url : host;
    s.rtsp_sdp = path;
    s.rtsp_port = 554;
    s.rtmp_url = host;
    s.rtmp_sdp = path;
    s.rtmp_port = 1935;
    s.background_path = bg;
    // The same handle is set up again on each pass, so the engine also has to replace the copies
    // it made for the protocol before.
    api_->Corvano_set_streaming_param(h, s);
    free(host);
    free(path);
    free(url);
    free(bg);
  }
  record_setup_t r{};
  // The directory is an array inside the struct and travels with it by value; file_name is a
  // pointer, so that is the text the engine has to copy.
  strcpy(r.directory_path, "/tmp");
  char* name = strdup("rec.ts");
  r.file_name = name;
  api_->Corvano_set_record_param(h, r);
  free(name);
  data_setup_t d{};
  char* data_name = strdup("/tmp/data.bin");
  d.file_name = data_name;
  api_->Corvano_set_data_param(h, d);
  free(data_name);
  ai_enc_stills_info_t stills{};
  char* stills_path = strdup("/tmp/stills");
  stills.stills_path = stills_path;
  api_->Corvano_set_ai_enc_stills_param(h, nullptr, nullptr, stills);
  free(stills_path);
  // Null texts are fine as well, and replace the earlier copies.
  api_->Corvano_set_record_param(h, record_setup_t{});
  api_->Corvano_set_data_param(h, data_setup_t{});
  api_->Corvano_set_ai_enc_stills_param(h, nullptr, nullptr, ai_enc_stills_info_t{});
  streaming_setup_t rtmp{};
  rtmp.protocol = Protocol_RTMP;
  api_->Corvano_set_streaming_param(h, rtmp);

  set_protocol(h, Protocol_HTTP);
  playback_setup_t pb{};
  // Fills the array to its last byte with no terminating zero. The engine must bound its read by
  // the size of the array, or it would run on into whatever follows.
  memset(pb.file_name, 'a', sizeof(pb.file_name));  // not terminated
  api_->Corvano_set_playback_param(h, pb);
  api_->Corvano_close(h);
}

}  // namespace
