// File player with trick modes, the re-sent stream, and the engine's glue
// for the playback actions and events.
#include "file_player.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <mutex>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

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

// Byte position of a second: the index entry of the first key frame at or
// after it when the index points inside the file, else the share of the
// file's size.
int64_t position_for(player_t* pl, int sec, int total) {
  int64_t size = file_bytes(pl);
  int n = SdxIndexCount(pl->sdx_handle);
  if (n > 0) {
    // The first key frame at or after the second: what is shown is never
    // earlier than asked.
    int lo = 0, hi = n - 1, best = n - 1;
    while (lo <= hi) {
      int mid = (lo + hi) / 2;
      int s = 0;
      SdxGetEntry(pl->sdx_handle, mid, nullptr, &s);
      if (s >= sec) {
        best = mid;
        hi = mid - 1;
      } else {
        lo = mid + 1;
      }
    }
    uint64_t off = 0;
    if (best >= 0 && SdxGetEntry(pl->sdx_handle, best, &off, nullptr) == 0 && (int64_t)off < size)
      return (int64_t)off;
  }
  if (total <= 0) return 0;
  return (int64_t)((double)sec / (double)total * (double)size);
}

bool is_video(AVFormatContext* fmt, const AVPacket* pkt) { return get_pkt_type(fmt, pkt) == AVMEDIA_TYPE_VIDEO; }

struct pacer_t {
  int64_t anchor_media = AV_NOPTS_VALUE, anchor_wall = 0;
  void reset() { anchor_media = AV_NOPTS_VALUE; }
  // Waits until the packet's time has come on the wall clock.
  void pace(player_t* pl, int64_t media_us) {
    int64_t now = now_us();
    if (anchor_media == AV_NOPTS_VALUE) {
      anchor_media = media_us;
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

// Reads the next packet; after a seek, the first video key frame (a real
// stream has audio and seconds between key frames: many packets may come
// first). Returns the av_read_frame result.
int read_next(player_t* pl, AVPacket* pkt, bool after_seek) {
  int r = av_read_frame(pl->fmt, pkt);
  if (!after_seek) return r;
  for (int i = 0; r >= 0 && i < kKeySearchPackets; ++i) {
    if (is_video(pl->fmt, pkt) && (pkt->flags & AV_PKT_FLAG_KEY)) return r;
    av_packet_unref(pkt);
    r = av_read_frame(pl->fmt, pkt);
  }
  return r;
}

void seek_bytes(player_t* pl, int64_t pos) {
  avformat_seek_file(pl->fmt, -1, INT64_MIN, pos, INT64_MAX, AVSEEK_FLAG_BYTE);
  if (pl->fmt->pb) pl->fmt->pb->eof_reached = 0;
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
  int64_t start_pts = AV_NOPTS_VALUE;
  AVRational start_tb{1, 90000};
  // The first time stamp of the file: where its seconds count from.
  while (pkt && av_read_frame(fmt, pkt.get()) >= 0) {
    bool has = pkt->pts != AV_NOPTS_VALUE && pkt->stream_index >= 0 && (unsigned)pkt->stream_index < fmt->nb_streams;
    if (has) {
      start_pts = pkt->pts;
      start_tb = fmt->streams[pkt->stream_index]->time_base;
    }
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
      int64_t pos = position_for(pl, pl->seek_sec, total);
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
    if (!trick && spd == PLAYER_SPD_NORMAL && dir == PLAYER_DIR_FORWARD) {
      audio = 1;
      if (video && pkt->dts != AV_NOPTS_VALUE)
        pacer.pace(pl, av_rescale_q(pkt->dts, fmt->streams[pkt->stream_index]->time_base, AVRational{1, 1000000}));
    }
    // The second shown: from the pictures (audio runs a little ahead or
    // behind in the multiplex).
    if (video && pkt->pts != AV_NOPTS_VALUE && start_pts != AV_NOPTS_VALUE) {
      int64_t s = av_rescale_q(pkt->pts, fmt->streams[pkt->stream_index]->time_base, AVRational{1, 1}) -
                  av_rescale_q(start_pts, start_tb, AVRational{1, 1});
      if (s >= 0 && s < INT32_MAX) second = (int)s;
    }
    if (pl->stream && (pl->play_type == DISPLAY_AND_STREAM || pl->play_type == STREAM))
      stream_puts(pl->stream, pkt.get());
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

__attribute__((weak)) int ai_file_replay_start(void*, const char* file_name) {
  DBG_MSG("no player for board recordings: %s\n", file_name);
  return -1;
}

int playback_start(void* sys, const play_file_setup_t& setup, playback_handle_t* out,
                   playback_stream_params_t* stream_params, int play_type) {
  if (!out) return -1;
  *out = nullptr;
  char name_buf[sizeof(setup.record_file_name) + 1];
  memcpy(name_buf, setup.record_file_name, sizeof(setup.record_file_name));
  name_buf[sizeof(setup.record_file_name)] = '\0';
  std::string name = name_buf;
  if (ends_with(name, ".ai")) return ai_file_replay_start(sys, name.c_str());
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
    if (stream_params && stream_params->socket) pl->stream = stream_open(pl->fmt, read_packet, stream_params);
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
