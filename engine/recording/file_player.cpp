// File player with trick modes, the re-sent stream, and the engine's glue
// for the playback actions and events.
#include "file_player.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <mutex>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include "ai_replay.h"
#include "av_owners.h"
#include "debugmsg.h"
#include "oslite.h"
#include "route_stream.h"
#include "sdx_index.h"

struct player_t {
  void* new_player_sys = nullptr;
  std::atomic<int> active_task{0};
  // Host requests: everything below up to `seek_req` is written by host
  // threads and read by the task under `lock`.
  std::mutex lock;
  int dir = PLAYER_DIR_FORWARD;
  int spd = PLAYER_SPD_NORMAL;
  int loop_playback = 0;
  int event = 0;  // bit 0 seek, bit 2 tag
  int seek_req = 0;

  int eof_flag = 0, sof_flag = 0;
  sdx_handle_t sdx_handle = nullptr;
  std::string record_file_name;
  uint64_t seek_pos = 0;
  int seek_sec = 0;
  int tm_mode = TRICK_MODE_OFF;
  OS_Task_t h_task_player = nullptr;
  int play_slow_on_end = 0;
  int play_type = DISPLAY;
  playback_stream_params_t* playback_stream_params = nullptr;
  AVFormatContext* fmt = nullptr;
  stream_h_t stream = nullptr;
  // The stream that paces playback and names its seconds: the video, or
  // the audio of a recording without pictures.
  int clock_stream = -1;
  bool clock_is_video = false;
  // Where the file's seconds count from, in microseconds.
  int64_t start_us = AV_NOPTS_VALUE;
};

namespace {

constexpr int kEventSeek = 1;
constexpr int kEventTag = 4;
// Packets read after a seek while looking for a video key frame: enough
// for several seconds of a high-rate stream with audio and a long GOP.
constexpr int kKeySearchPackets = 20000;
constexpr unsigned kTrickStepMs = 80;
constexpr unsigned kIdleMs = 100;
// Pacing: a lateness or jump beyond this re-anchors the clock.
constexpr int64_t kReanchorUs = 1000000;

// Guards the stream socket between the host (creating, closing) and the
// route-stream task (sending).
std::mutex g_send_lock;
// Guards instances' tm_handle between the host's events and stop.
std::mutex g_player_lock;

// A clock that never jumps: the wall clock may be set back while playing.
int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void read_packet(void* param, uint8_t* data, int32_t length) {
  playback_stream_params_t* sp = static_cast<playback_stream_params_t*>(param);
  std::lock_guard<std::mutex> lk(g_send_lock);
  if (!sp->socket || !sp->ip || !sp->port) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl((uint32_t)sp->ip);
  a.sin_port = htons((uint16_t)sp->port);
  sendto(sp->socket, data, (size_t)length, 0, (sockaddr*)&a, sizeof(a));
}

bool resend_on(const player_t* pl) {
  const playback_stream_params_t* sp = pl->playback_stream_params;
  if (!sp) return false;
  std::lock_guard<std::mutex> lk(g_send_lock);
  return sp->socket && sp->ip && sp->port;
}

bool ends_with(const std::string& s, const char* tail) {
  size_t n = strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

int64_t file_bytes(player_t* pl) {
  struct stat st;
  if (stat(pl->record_file_name.c_str(), &st) == 0) return (int64_t)st.st_size;
  int64_t s = pl->fmt->pb ? avio_size(pl->fmt->pb) : -1;
  return s > 0 ? s : 0;
}

bool is_video(AVFormatContext* fmt, const AVPacket* pkt) { return get_pkt_type(fmt, pkt) == AVMEDIA_TYPE_VIDEO; }

// A packet playback may start on: a key picture, or any packet of the
// clock stream when the recording has no pictures.
bool starts_playback(const player_t* pl, const AVPacket* pkt) {
  if (pkt->stream_index != pl->clock_stream) return false;
  return !pl->clock_is_video || (pkt->flags & AV_PKT_FLAG_KEY);
}

int64_t to_us(const AVFormatContext* fmt, const AVPacket* pkt, int64_t ts) {
  return av_rescale_q(ts, fmt->streams[pkt->stream_index]->time_base, AVRational{1, 1000000});
}

void seek_bytes(player_t* pl, int64_t pos) {
  avformat_seek_file(pl->fmt, -1, INT64_MIN, pos, INT64_MAX, AVSEEK_FLAG_BYTE);
  if (pl->fmt->pb) pl->fmt->pb->eof_reached = 0;
}

// Finding a second by the packets' own time stamps. The index only gives
// the first guess: its offsets may be file positions or, as other
// recorders write them, counts of the bytes received, which fall short of
// the file position by the multiplex's overhead (a few per cent, minutes
// in an hour-long file).
constexpr int64_t kUsPerSec = 1000000;
// Packets read at a probed position before giving up on finding the clock
// stream there (audio and data may come first).
constexpr int kProbePackets = 400;
// A probe this far or less before the second is close enough to read on.
constexpr int64_t kNearUs = 4 * kUsPerSec;
constexpr int kMaxProbes = 8;
// Packets read forward while looking for the last key picture.
constexpr int kScanPackets = 60000;

struct probe_t {
  bool ok = false;
  int64_t us = 0;   // time of the first clock-stream packet after the position
};

probe_t probe_at(player_t* pl, AVPacket* pkt, int64_t pos) {
  probe_t r;
  seek_bytes(pl, pos);
  for (int i = 0; i < kProbePackets && pl->active_task.load(); ++i) {
    if (av_read_frame(pl->fmt, pkt) < 0) break;
    bool hit = pkt->stream_index == pl->clock_stream && pkt->pts != AV_NOPTS_VALUE;
    if (hit) r = probe_t{true, to_us(pl->fmt, pkt, pkt->pts) - pl->start_us};
    av_packet_unref(pkt);
    if (hit) break;
  }
  return r;
}

// First guess for a second: the index entry at or before it, read as a file
// position; without a usable entry, the second's share of the file.
int64_t index_guess(player_t* pl, int sec, int total, int64_t size) {
  int n = pl->sdx_handle ? SdxIndexCount(pl->sdx_handle) : 0;
  int lo = 0, hi = n - 1, best = -1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    int s = 0;
    SdxGetEntry(pl->sdx_handle, mid, nullptr, &s);
    if (s <= sec) {
      best = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  uint64_t off = 0;
  if (best >= 0 && SdxGetEntry(pl->sdx_handle, best, &off, nullptr) == 0 && (int64_t)off < size) return (int64_t)off;
  if (total <= 0) return 0;
  return (int64_t)((double)sec / (double)total * (double)size);
}

// Reads forward from pos up to the end of the second; the file position of
// the last packet playback may start on whose time lies in the second or
// before it, -1 when there is none in that stretch.
int64_t last_start_before(player_t* pl, AVPacket* pkt, int64_t pos, int64_t end_us) {
  seek_bytes(pl, pos);
  int64_t found = -1;
  for (int i = 0; i < kScanPackets && pl->active_task.load(); ++i) {
    if (av_read_frame(pl->fmt, pkt) < 0) break;
    bool mine = pkt->stream_index == pl->clock_stream;
    int64_t ts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
    bool past = mine && ts != AV_NOPTS_VALUE && to_us(pl->fmt, pkt, ts) - pl->start_us >= end_us;
    if (!past && starts_playback(pl, pkt) && pkt->pts != AV_NOPTS_VALUE && pkt->pos >= 0 &&
        to_us(pl->fmt, pkt, pkt->pts) - pl->start_us < end_us)
      found = pkt->pos;
    av_packet_unref(pkt);
    // Later packets are decoded later: none of them is shown earlier.
    if (past) break;
  }
  return found;
}

// The file position of the key picture at or just before second `sec`
// (one whose time falls within that second counts as landing on it).
int64_t position_for(player_t* pl, AVPacket* pkt, int sec, int total) {
  const int64_t size = file_bytes(pl);
  if (size <= 0 || pl->clock_stream < 0 || pl->start_us == AV_NOPTS_VALUE) return index_guess(pl, sec, total, size);
  const int64_t want = (int64_t)sec * kUsPerSec;
  const int64_t end = want + kUsPerSec;
  const double file_secs = pl->fmt->duration > 0 ? (double)pl->fmt->duration / AV_TIME_BASE : (double)total;
  double rate = file_secs > 0 ? (double)size / file_secs : 0;  // bytes per second
  int64_t pos = index_guess(pl, sec, total, size);
  for (int i = 0; i < kMaxProbes && rate > 0; ++i) {
    pos = std::max<int64_t>(0, std::min<int64_t>(pos, size - 1));
    probe_t pr = probe_at(pl, pkt, pos);
    if (pr.ok && pr.us > kUsPerSec) rate = (double)pos / ((double)pr.us / kUsPerSec);
    if (!pr.ok) {
      // Past the last packet: back off by the reading distance.
      if (pos == 0) break;
      pos -= std::max<int64_t>((int64_t)(rate * 2), 188 * 64);
      continue;
    }
    int64_t diff = want - pr.us;  // > 0: the probe is early
    if (diff >= 0 && diff <= kNearUs) break;
    if (pos == 0 && diff >= 0) break;
    // Aim a little early: the key picture is found reading forward.
    pos += (int64_t)((double)(diff - kUsPerSec) / kUsPerSec * rate);
    if (pos < 0) pos = 0;
  }
  // Read forward to the second; a key picture farther back than the probe
  // (a long group of pictures) is looked for in steps twice as long.
  int64_t back = std::max<int64_t>((int64_t)(rate * 2), 188 * 256);
  for (int i = 0; i < 6 && pl->active_task.load(); ++i) {
    int64_t found = last_start_before(pl, pkt, pos, end);
    if (found >= 0) return found;
    if (pos == 0) break;
    pos = std::max<int64_t>(0, pos - back);
    back *= 2;
  }
  // Nothing at or before the second (it lies before the first key picture):
  // the first one after it.
  return pos;
}

struct pacer_t {
  int64_t anchor_media = AV_NOPTS_VALUE, anchor_wall = 0;
  void reset() { anchor_media = AV_NOPTS_VALUE; }
  // Waits until the packet's decoding time has come on the wall clock. The
  // clock starts at the first packet's presentation time: the pictures the
  // decoder must hold back to reorder go in at once, so the first picture
  // after a start or a seek is shown without waiting for them.
  void pace(player_t* pl, int64_t media_us, int64_t shown_us) {
    int64_t now = now_us();
    if (anchor_media == AV_NOPTS_VALUE) {
      anchor_media = shown_us > media_us && shown_us - media_us < kReanchorUs ? shown_us : media_us;
      anchor_wall = now;
      return;
    }
    int64_t due = anchor_wall + (media_us - anchor_media);
    if (due - now > kReanchorUs || now - due > kReanchorUs) {
      anchor_media = media_us;
      anchor_wall = now;
      return;
    }
    for (int64_t left = due - now_us(); left > 0 && pl->active_task.load(); left = due - now_us())
      std::this_thread::sleep_for(std::chrono::microseconds(left > 50000 ? 50000 : left));
  }
};

// Reads the next packet; after a seek, the first packet playback may start
// on (a real stream has audio and seconds between key pictures: many
// packets may come first). Returns the av_read_frame result.
int read_next(player_t* pl, AVPacket* pkt, bool after_seek) {
  int r = av_read_frame(pl->fmt, pkt);
  if (!after_seek) return r;
  for (int i = 0; r >= 0 && i < kKeySearchPackets; ++i) {
    if (starts_playback(pl, pkt)) return r;
    av_packet_unref(pkt);
    r = av_read_frame(pl->fmt, pkt);
  }
  return r;
}

void* task_file_player(void* param) {
  player_t* pl = static_cast<player_t*>(param);
  void* sys = pl->new_player_sys;
  if (init_player_sys(sys) == -1) {
    debug_output("%s.%d !!!!!\n\r", __func__, __LINE__);
    return nullptr;
  }
  packet_ptr pkt(av_packet_alloc());
  AVFormatContext* fmt = pl->fmt;
  pl->clock_stream = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  pl->clock_is_video = pl->clock_stream >= 0;
  if (pl->clock_stream < 0) pl->clock_stream = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  // Where the file's seconds count from: the first time of the stream that
  // names them, so a second and the picture shown in it agree.
  for (int i = 0; pkt && pl->clock_stream >= 0 && i < kKeySearchPackets && av_read_frame(fmt, pkt.get()) >= 0; ++i) {
    bool has = pkt->stream_index == pl->clock_stream && pkt->pts != AV_NOPTS_VALUE;
    if (has) pl->start_us = to_us(fmt, pkt.get(), pkt->pts);
    av_packet_unref(pkt.get());
    if (has) break;
  }
  seek_bytes(pl, 0);
  int file_total = fmt->duration > 0 ? (int)(fmt->duration / AV_TIME_BASE) : 0;

  pacer_t pacer;
  int second = 0;
  bool first = true;
  bool internal_seek = false;
  bool end_without_index = false;
  int audio = 0;
  {
    std::lock_guard<std::mutex> lk(pl->lock);
    if (pl->sdx_handle && pl->dir == PLAYER_DIR_PREVWARD) {
      // Backward play starts at the end.
      int total = 0;
      SdxGetTotalSec(pl->sdx_handle, &total);
      pl->seek_sec = second = total;
    }
  }
  while (pkt && pl->active_task.load()) {
    int total = file_total, is_rec = 0;
    if (pl->sdx_handle) {
      SdxGetTotalSec(pl->sdx_handle, &total);
      is_rec = SdxIsRecording(pl->sdx_handle);
    }
    int dir, spd, loop, event;
    {
      std::lock_guard<std::mutex> lk(pl->lock);
      dir = pl->dir;
      spd = pl->spd;
      loop = pl->loop_playback;
      event = pl->event;
      pl->event = 0;
      if (event & kEventSeek) pl->seek_sec = pl->seek_req;
    }
    bool host_seek = (event & kEventSeek) && pl->sdx_handle;
    int state = spd == PLAYER_SPD_PAUSE                 ? PLAYRE_STATUS_PAUSING
                : (pl->eof_flag || end_without_index) ? PLAYRE_STATUS_EOF
                : pl->sof_flag                        ? PLAYRE_STATUS_SOF
                                                      : PLAYRE_STATUS_PLAYING;
    if (pl->eof_flag && state == PLAYRE_STATUS_EOF) second = total;
    if (pl->sof_flag && state == PLAYRE_STATUS_SOF) second = 0;
    if (host_seek || internal_seek) second = pl->seek_sec;
    set_status(sys, state, second, dir, spd, total, is_rec);
    if ((event & kEventTag) && pl->sdx_handle) SdxSetTag(pl->sdx_handle, (unsigned)second);

    bool seek = host_seek || internal_seek;
    internal_seek = false;
    if (spd == PLAYER_SPD_PAUSE && !seek) {
      OS_MSleep(kIdleMs);
      continue;
    }
    // Trick stepping: one second of the recording per pass. A seek the host
    // asked for lands where asked; stepping goes on from there.
    bool trick = pl->sdx_handle && (dir == PLAYER_DIR_PREVWARD || spd != PLAYER_SPD_NORMAL);
    if (pl->sdx_handle && !seek) {
      if (dir == PLAYER_DIR_PREVWARD) {
        if (pl->seek_sec > 0) {
          if (!first) pl->seek_sec -= 1;
          seek = true;
        } else {
          pl->sof_flag = 1;
          second = 0;
        }
      } else if (spd != PLAYER_SPD_NORMAL) {
        if (pl->seek_sec < total) {
          if (!first) pl->seek_sec += 1;
          seek = true;
        } else if (pl->play_slow_on_end) {
          std::lock_guard<std::mutex> lk(pl->lock);
          pl->spd = PLAYER_SPD_NORMAL;
        } else {
          pl->eof_flag = 1;
          pl->seek_sec = 0;
          seek = true;
        }
      }
    }
    first = false;
    if (dir == PLAYER_DIR_FORWARD)
      pl->sof_flag = 0;
    else
      pl->eof_flag = 0;
    int seek_bit = 0;
    if (seek) {
      pl->sof_flag = pl->eof_flag = 0;
      seek_bit = kPlayerSeekBit;
    }
    if (pl->sof_flag || pl->eof_flag) {
      OS_MSleep(kIdleMs);
      continue;
    }

    bool set_again = false;
    if (seek && pl->sdx_handle) {
      set_again = true;
      int64_t pos = position_for(pl, pkt.get(), pl->seek_sec, total);
      pl->seek_pos = (uint64_t)pos;
      seek_bytes(pl, pos);
      pacer.reset();
      audio = 0;
    } else {
      pl->seek_sec = second;
    }
    int r = read_next(pl, pkt.get(), set_again);
    if (r < 0) {
      Flash_Vid_Decoder(sys);
      if (trick) continue;
      if (loop) {
        pl->seek_pos = 0;
        pl->seek_sec = second = 0;
        seek_bytes(pl, 0);
        pacer.reset();
        continue;
      }
      if (pl->sdx_handle && is_rec) {
        // The recording is still being written: read on as it grows.
        OS_MSleep(2 * kIdleMs);
        if (fmt->pb) fmt->pb->eof_reached = 0;
        continue;
      }
      if (pl->sdx_handle) {
        pl->eof_flag = 1;
        OS_MSleep(kIdleMs);
        pl->seek_sec = 0;
        internal_seek = true;
        continue;
      }
      // Without an index: report the end and look again for more data
      // (a file still growing plays on).
      end_without_index = true;
      OS_MSleep(kIdleMs);
      if (fmt->pb) fmt->pb->eof_reached = 0;
      continue;
    }
    end_without_index = false;
    const bool video = is_video(fmt, pkt.get());
    const bool clock = pkt->stream_index == pl->clock_stream;
    if (!trick && spd == PLAYER_SPD_NORMAL && dir == PLAYER_DIR_FORWARD) {
      audio = 1;
      int64_t ts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
      if (clock && ts != AV_NOPTS_VALUE)
        pacer.pace(pl, to_us(fmt, pkt.get(), ts), pkt->pts != AV_NOPTS_VALUE ? to_us(fmt, pkt.get(), pkt->pts) : 0);
    }
    // The second shown: from the clock stream (audio runs a little ahead or
    // behind the pictures in the multiplex).
    if (clock && pkt->pts != AV_NOPTS_VALUE && pl->start_us != AV_NOPTS_VALUE) {
      int64_t s = (to_us(fmt, pkt.get(), pkt->pts) - pl->start_us) / kUsPerSec;
      if (s >= 0 && s < INT32_MAX) second = (int)s;
    }
    // Re-sent whenever a stream socket exists, whatever the play type said
    // at the start: the host may turn sending on during playback.
    if (pl->stream && resend_on(pl)) stream_puts(pl->stream, pkt.get());
    if (pl->play_type != STREAM) {
      int flush = !video || !set_again ? 0 : trick || spd == PLAYER_SPD_PAUSE ? kFlushShow : kFlushBefore;
      set_new_packet(sys, fmt, pkt.get(), audio, flush, seek_bit);
    }
    av_packet_unref(pkt.get());
    if (set_again && (trick || spd == PLAYER_SPD_PAUSE)) OS_MSleep(kTrickStepMs);
  }
  Flash_Vid_Decoder(sys);
  term_player_sys(sys);
  return nullptr;
}

}  // namespace

int get_pkt_type(const AVFormatContext* fmt, const AVPacket* pkt) {
  if (!fmt || !fmt->streams || !pkt || pkt->stream_index < 0 || (unsigned)pkt->stream_index >= fmt->nb_streams)
    return -1;
  const AVStream* st = fmt->streams[pkt->stream_index];
  if (!st || !st->codecpar) return -1;
  switch (st->codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO: return 0;
    case AVMEDIA_TYPE_AUDIO: return 1;
    case AVMEDIA_TYPE_DATA: return 2;
    default: return -1;
  }
}

int playback_start(void* sys, const play_file_setup_t& setup, playback_handle_t* out,
                   playback_stream_params_t* stream_params, int play_type) {
  if (!out) return -1;
  *out = nullptr;
  char name_buf[sizeof(setup.record_file_name) + 1];
  memcpy(name_buf, setup.record_file_name, sizeof(setup.record_file_name));
  name_buf[sizeof(setup.record_file_name)] = '\0';
  std::string name = name_buf;
  // The encoder board's recordings are replayed into the board input by the
  // board's own player; no player task of ours runs for them.
  if (ends_with(name, ".ai")) return ai_decoder_play(name.c_str()) == 0 ? 0 : -1;
  struct stat st;
  if (stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  if (!ends_with(name, ".ts")) return -1;

  player_t* pl = new player_t();
  pl->new_player_sys = sys;
  pl->dir = setup.dir;
  pl->spd = setup.spd;
  pl->loop_playback = setup.loop_playback;
  pl->play_slow_on_end = setup.play_slow_on_end;
  pl->tm_mode = setup.tm_mode;
  pl->playback_stream_params = stream_params;
  pl->play_type = play_type;
  pl->record_file_name = name;

  // Opened here, so a file that is no stream is refused to the caller.
  if (avformat_open_input(&pl->fmt, name.c_str(), nullptr, nullptr) < 0 ||
      avformat_find_stream_info(pl->fmt, nullptr) < 0) {
    DBG_MSG("Open input fail %s\n", name.c_str());
    avformat_close_input(&pl->fmt);
    delete pl;
    return -1;
  }
  if (pl->tm_mode == TRICK_MODE_ON) {
    sdx_param sp{};
    sp.type = PLAYBACK_OPEN;
    char sdx_path[sizeof(sp.sdx_file_name)];
    // The path even when no valid file is there yet: a recording that is
    // still running shares its live index.
    SdxCreateSdxFile(name.c_str(), sdx_path, sizeof(sdx_path));
    if (sdx_path[0]) {
      memcpy(sp.sdx_file_name, sdx_path, sizeof(sdx_path));
      pl->sdx_handle = SdxOpen(sp);
    }
  }
  if (!pl->sdx_handle) {
    pl->tm_mode = TRICK_MODE_OFF;
    pl->dir = PLAYER_DIR_FORWARD;
    pl->spd = PLAYER_SPD_NORMAL;
  }
  {
    std::lock_guard<std::mutex> lk(g_send_lock);
    // Always ready to re-send: the host may turn sending on after the file
    // opened (the Stream button, or the re-send bit handled after the
    // playback bit of the same start); without a socket nothing goes out.
    if (stream_params) pl->stream = stream_open(pl->fmt, read_packet, stream_params);
  }
  pl->active_task = 1;
  pl->h_task_player = OS_TaskCreate(kTaskStack, "file_player", task_file_player, kPriorityAbove, pl);
  if (!pl->h_task_player) {
    pl->active_task = 0;
    playback_stop(pl);
    return -1;
  }
  *out = pl;
  return 0;
}

int playback_stop(playback_handle_t pl) {
  if (!pl) return -1;
  pl->active_task = 0;
  if (pl->h_task_player) OS_TaskDelete(pl->h_task_player);
  stream_close(pl->stream);
  avformat_close_input(&pl->fmt);
  if (pl->sdx_handle) SdxClose(pl->sdx_handle, PLAYBACK_OPEN);
  delete pl;
  return 0;
}

int SdxSeekEvent(playback_handle_t pl, int second) {
  if (!pl) return -1;
  if (pl->tm_mode != TRICK_MODE_ON) return 0;
  std::lock_guard<std::mutex> lk(pl->lock);
  pl->seek_req = second < 0 ? 0 : second;
  pl->event |= kEventSeek;
  return 0;
}

int SdxTagEvent(playback_handle_t pl) {
  if (!pl || pl->tm_mode != TRICK_MODE_ON) return 0;
  std::lock_guard<std::mutex> lk(pl->lock);
  pl->event |= kEventTag;
  return 0;
}

int SdxGetTagByI(playback_handle_t pl, int i) {
  if (!pl || pl->tm_mode != TRICK_MODE_ON) return -1;
  return SdxGetTag(pl->sdx_handle, i);
}

int SdxUpdate(playback_handle_t pl, player_sdx_update u) {
  if (!pl) return -1;
  std::lock_guard<std::mutex> lk(pl->lock);
  if (pl->tm_mode != TRICK_MODE_ON) {
    pl->dir = PLAYER_DIR_FORWARD;
    pl->spd = PLAYER_SPD_NORMAL;
    return 0;
  }
  int spd = u.spd < PLAYER_SPD_PAUSE ? PLAYER_SPD_PAUSE : u.spd > PLAYER_SPD_FAST ? PLAYER_SPD_FAST : u.spd;
  pl->dir = spd > PLAYER_SPD_NORMAL ? PLAYER_DIR_FORWARD : (u.dir ? PLAYER_DIR_PREVWARD : PLAYER_DIR_FORWARD);
  pl->spd = spd;
  pl->loop_playback = u.loop_playback;
  return 0;
}

int playback_stream_start(playback_stream_params_t& sp) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  if (((uint32_t)sp.ip >> 24) > 223) {
    unsigned char ttl = 4, loop = 0;
    setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
    setsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop));
  }
  std::lock_guard<std::mutex> lk(g_send_lock);
  if (sp.socket > 0) close(sp.socket);
  sp.socket = s;
  return 0;
}

int playback_stream_stop(playback_stream_params_t& sp) {
  int s;
  {
    // A send in progress holds the lock: the socket closes after it.
    std::lock_guard<std::mutex> lk(g_send_lock);
    s = sp.socket;
    sp.socket = 0;
    sp.ip = 0;
    sp.port = 0;
  }
  if (s > 0) close(s);
  return 0;
}

// --- the engine's playback actions and events

int file_player_start(playhandle_t* p) {
  // A second start replaces the running player instead of leaking it.
  if (p->tm_handle) file_player_stop(p);
  play_file_setup_t s{};
  s.tm_mode = p->tm_mode ? TRICK_MODE_ON : TRICK_MODE_OFF;
  memcpy(s.record_file_name, p->tm_playback_fn, sizeof(s.record_file_name) - 1);
  s.dir = p->tm_dir;
  s.spd = p->tm_spd;
  s.play_slow_on_end = p->tm_play_slow_on_end;
  s.loop_playback = p->loop_playback;
  playback_handle_t h = nullptr;
  int r = playback_start(p, s, &h, &p->playback_stream_params, p->tm_play_type);
  std::lock_guard<std::mutex> lk(g_player_lock);
  p->tm_handle = h;
  return r;
}

void file_player_stop(playhandle_t* p) {
  playback_handle_t h;
  {
    std::lock_guard<std::mutex> lk(g_player_lock);
    h = static_cast<playback_handle_t>(p->tm_handle);
    p->tm_handle = nullptr;
  }
  playback_stop(h);
  // A board recording's replay ends with playback too.
  ai_decoder_stop();
}

void file_player_event(playhandle_t* p, const playback_event_t& ev) {
  std::lock_guard<std::mutex> lk(g_player_lock);
  playback_handle_t h = static_cast<playback_handle_t>(p->tm_handle);
  if (!h) return;
  switch (ev.event_type) {
    case SEEK_EVENT: SdxSeekEvent(h, ev.sec); break;
    case PLAYBACK_TAG_EVENT: SdxTagEvent(h); break;
    case UPDATE_EVENT: SdxUpdate(h, player_sdx_update{ev.dir, ev.speed, ev.loop_playback}); break;
    default: break;
  }
}

int file_player_tag(playhandle_t* p, int index) {
  std::lock_guard<std::mutex> lk(g_player_lock);
  return SdxGetTagByI(static_cast<playback_handle_t>(p->tm_handle), index);
}

int playback_streaming_start(playhandle_t* p) { return playback_stream_start(p->playback_stream_params); }

void playback_streaming_stop(playhandle_t* p) {
  // Keep the destination: only the socket goes; the settings stay for the
  // next start.
  int ip = p->playback_stream_params.ip, port = p->playback_stream_params.port;
  playback_stream_stop(p->playback_stream_params);
  p->playback_stream_params.ip = ip;
  p->playback_stream_params.port = port;
  p->stream_playback_flag = 0;
}
