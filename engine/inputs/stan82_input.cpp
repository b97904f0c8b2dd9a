// Uncompressed RTP video input: SAP listener, datagram receiver, picture
// assembler, and the engine task that hands pictures to the display.
#include "stan82_input.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/buffer.h>
#include <libavutil/mem.h>
#include <libavutil/pixfmt.h>
}

#include "debugmsg.h"
#include "gige_input.h"
#include "input_api.h"
#include "instance.h"
#include "socket.h"
#include "stan82_rtp.h"
#include "stats.h"
#include "syslog.h"
#include "write_all.h"

namespace {

constexpr int kPollMs = 100;
constexpr int kAnnounceWaitStepMs = 30;
// FFmpeg's codec id of raw video, reported as the stream's video codec.
constexpr int kRawVideoCodecId = 13;

bool is_multicast(uint32_t ip) { return (ip >> 24) >= 224 && (ip >> 24) <= 239; }

std::string dotted(uint32_t ip) {
  char t[20];
  Socket_Addr2Str(t, ip);
  return t;
}

// Asks for a receive buffer large enough for a picture burst: beyond the
// system's limit when the process may, within it otherwise. The size granted.
int grow_receive_buffer(int s, int wanted) {
  if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof(wanted)) != 0)
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof(wanted));
  int got = 0;
  socklen_t len = sizeof(got);
  getsockopt(s, SOL_SOCKET, SO_RCVBUF, &got, &len);
  // The kernel reports twice what it counts against the buffer.
  if (got / 2 < wanted)
    DBG_MSG("receive buffer %d bytes, wanted %d: bursts of large pictures may lose datagrams "
            "(raise net.core.rmem_max or allow CAP_NET_ADMIN)\n",
            got / 2, wanted);
  return got / 2;
}


std::mutex g_receiver_lock;
stan82_receiver* p_stan82_receiver = nullptr;
int g_receiver_users = 0;

}  // namespace

void stan82_picture_block_free(block_t* b) {
  if (!b) return;
  AVBufferRef* buf = static_cast<AVBufferRef*>(b->p_alloc);
  av_buffer_unref(&buf);
  b->p_alloc = nullptr;
  b->p_buffer = nullptr;
  block_Release(b);
}

stan82_receiver::stan82_receiver(uint32_t mip, int sap_port, uint32_t prefer_ip, int prefer_port, int silence_ms)
    : sessions_(prefer_ip, prefer_port, silence_ms), m_mip(mip), m_sap_port(sap_port) {}

stan82_receiver::~stan82_receiver() { stop(); }

void stan82_receiver::connect(block_fifo_t* q, int64_t max_bytes, std::atomic<uint64_t>* dropped) {
  if (!q) return;
  std::lock_guard<std::mutex> lk(g_list_mutex);
  q_o_list.erase(std::remove_if(q_o_list.begin(), q_o_list.end(), [q](const consumer_t& c) { return c.q == q; }),
                 q_o_list.end());
  q_o_list.push_back(consumer_t{q, max_bytes, dropped});
}

void stan82_receiver::disconnect(block_fifo_t* q) {
  std::lock_guard<std::mutex> lk(g_list_mutex);
  q_o_list.erase(std::remove_if(q_o_list.begin(), q_o_list.end(), [q](const consumer_t& c) { return c.q == q; }),
                 q_o_list.end());
}

int stan82_receiver::start() {
  m_active = 1;
  if (!frames_thread_h) frames_thread_h = OS_TaskCreate(4096, "stan82_frames", frames_entry, kPriorityAbove, this);
  if (!frames_thread_h) {
    m_active = 0;
    return -1;
  }
  return 0;
}

void stan82_receiver::stop() {
  m_active = 0;
  if (frames_thread_h) {
    OS_TaskDelete(frames_thread_h);
    frames_thread_h = nullptr;
  }
}

stan82_receiver_stats_t stan82_receiver::stats() const {
  std::lock_guard<std::mutex> lk(stats_lock_);
  return stats_;
}

std::string stan82_receiver::last_refusal() const {
  std::lock_guard<std::mutex> lk(stats_lock_);
  return last_refusal_;
}

// Thread names: what ps, top and the benchmark show.
void* stan82_receiver::sap_entry(void* self) {
  pthread_setname_np(pthread_self(), "stan82_sap");
  static_cast<stan82_receiver*>(self)->wait_sap_msg();
  return nullptr;
}
void* stan82_receiver::rx_entry(void* self) {
  pthread_setname_np(pthread_self(), "stan82_rx");
  static_cast<stan82_receiver*>(self)->rx_frame_thread();
  return nullptr;
}
void* stan82_receiver::frames_entry(void* self) {
  pthread_setname_np(pthread_self(), "stan82_frames");
  static_cast<stan82_receiver*>(self)->get_frames();
  return nullptr;
}

void stan82_receiver::refuse(const char* why) {
  std::lock_guard<std::mutex> lk(stats_lock_);
  stats_.refused_announcements++;
  // One line per change of reason: announcements repeat every few seconds.
  if (last_refusal_ != why) DBG_MSG("announcement refused: %s\n", why);
  last_refusal_ = why;
}

// Called under sessions_lock_. The geometry goes out before the address:
// the datagram receiver moves its socket on the address.
void stan82_receiver::publish_followed(const char* why) {
  if (!sessions_.following()) return;
  const stan82_sdp_t& d = sessions_.followed();
  m_width = d.width;
  m_height = d.height;
  m_depth = d.depth;
  m_payload_type = d.payload_type;
  m_video_ip = d.video_ip;
  m_video_port = d.video_port;
  {
    std::lock_guard<std::mutex> lk(stats_lock_);
    stats_.session_changes++;
  }
  DBG_MSG("%s: port(%d) ip(%s) w(%d), h(%d) depth(%d) pt(%d)\n", why, d.video_port, dotted(d.video_ip).c_str(),
          d.width, d.height, d.depth, d.payload_type);
}

void stan82_receiver::handle_sap(const uint8_t* data, int len) {
  const char* sdp = nullptr;
  size_t sdp_len = 0;
  uint64_t session = 0;
  int kind = stan82_sap_parse(data, (size_t)len, &sdp, &sdp_len, &session);
  const int64_t now = (int64_t)OS_GetKHClock();
  if (kind == kSapDeletion) {
    // The followed session's deletion hands over to another one on the
    // group; with none left, the last size and address stay, so a sender
    // that comes back under the same description is shown at once.
    stan82_sdp_t d{};
    const bool described = stan82_sdp_parse(sdp, sdp_len, &d, nullptr) == 0;
    std::lock_guard<std::mutex> lk(sessions_lock_);
    if (sessions_.remove(session, described ? &d : nullptr, now)) publish_followed("followed session deleted");
    return;
  }
  if (kind != kSapAnnouncement) {
    refuse(stan82_sap_kind_text(kind));
    return;
  }
  stan82_sdp_t d{};
  const char* why = nullptr;
  if (stan82_sdp_parse(sdp, sdp_len, &d, &why) != 0) {
    refuse(why);
    return;
  }
  {
    std::lock_guard<std::mutex> lk(stats_lock_);
    stats_.announcements++;
    last_refusal_.clear();
  }
  std::lock_guard<std::mutex> lk(sessions_lock_);
  if (sessions_.announce(session, d, now)) publish_followed("announced");
}

void stan82_receiver::wait_sap_msg() {
  std::vector<uint8_t> buf(kSapDatagramSize);
  int s;
  if (is_multicast(m_mip)) {
    s = Socket_MUDPServer(m_mip, (unsigned short)m_sap_port);
    DBG_MSG("set multicast, m_ip(%s) \n", dotted(m_mip).c_str());
  } else {
    // No group, or a unicast address: announcements sent to this host.
    s = Socket_UDPServer((unsigned short)m_sap_port);
  }
  if (s <= 0) {
    DBG_MSG("open server socket failed (port %d)\n", m_sap_port);
    return;
  }
  while (m_active.load()) {
    {
      std::lock_guard<std::mutex> lk(sessions_lock_);
      if (sessions_.tick((int64_t)OS_GetKHClock(), m_last_video_ms.load()))
        publish_followed("followed session silent, taking another");
    }
    if (Socket_IsRxPacketMS(s, kPollMs) <= 0) continue;
    int n = Socket_ReceiveFrom(s, buf.data(), (int)buf.size(), nullptr, nullptr);
    if (n <= 0) continue;
    handle_sap(buf.data(), n);
  }
  Socket_Close(s);
}

void stan82_receiver::rx_frame_thread() {
  int s = -1;
  uint32_t sock_ip = 0;
  int sock_port = 0;
  // Datagrams are read in batches straight into these slots and placed
  // into the picture from there: one copy in user space, and no hand-over
  // per datagram. When a read finds the socket drained, a short pause lets
  // the next datagrams gather: one wake-up per datagram would cost a thread
  // switch each, 70,000 times a second at 1080p25.
  std::vector<uint8_t> slots((size_t)kStan82Batch * kStan82SlotSize);
  mmsghdr msgs[kStan82Batch];
  iovec iov[kStan82Batch];
  for (int i = 0; i < kStan82Batch; ++i) {
    iov[i].iov_base = &slots[(size_t)i * kStan82SlotSize];
    iov[i].iov_len = kStan82SlotSize;
  }
  stan82_assembler_t assembler;
  uint64_t last_lost = 0;
  bool drained = true;
  while (m_active.load()) {
    const uint32_t ip = m_video_ip.load();
    const int port = m_video_port.load();
    if (s > 0 && (ip != sock_ip || port != sock_port)) {
      // The followed session moved: follow it.
      DBG_MSG("video moves from %s:%d to %s:%d\n", dotted(sock_ip).c_str(), sock_port, dotted(ip).c_str(), port);
      Socket_Close(s);
      s = -1;
    }
    if (s <= 0) {
      s = is_multicast(ip) ? Socket_MUDPServer(ip, (unsigned short)port) : Socket_UDPServer((unsigned short)port);
      if (s <= 0) {
        s = -1;
        OS_MSleep(kPollMs);
        continue;
      }
      sock_ip = ip;
      sock_port = port;
      int granted = grow_receive_buffer(s, kStan82RecvBuffer);
      std::lock_guard<std::mutex> lk(stats_lock_);
      stats_.recv_buffer = granted;
    }
    if (drained && Socket_IsRxPacketMS(s, kPollMs) <= 0) continue;
    memset(msgs, 0, sizeof(msgs));
    for (int i = 0; i < kStan82Batch; ++i) {
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = recvmmsg(s, msgs, (unsigned)kStan82Batch, MSG_DONTWAIT, nullptr);
    if (n <= 0) {
      drained = true;
      continue;
    }
    m_last_video_ms = (int64_t)OS_GetKHClock();
    const int width = m_width.load(), height = m_height.load();
    // Before the size is known there is no picture to put them in.
    const bool known = width > 0 && height > 0;
    assembler.set_geometry(width, height, m_payload_type.load(), m_depth.load());
    uint64_t dropped = 0;
    for (int i = 0; i < n; ++i) {
      const bool whole = !(msgs[i].msg_hdr.msg_flags & MSG_TRUNC) && msgs[i].msg_len > 0;
      if (!known || !whole) {
        dropped++;
        continue;
      }
      if (assembler.push(static_cast<const uint8_t*>(iov[i].iov_base), msgs[i].msg_len) <= 0) continue;
      stan82_picture_t pic;
      while (assembler.take(&pic)) queue_picture(&pic, &dropped);
    }
    const stan82_assembler_stats_t& a = assembler.stats();
    if (a.lost != last_lost) {
      syslog_message(syslog_id_rtp_pkt_missing, "stan82 lost %llu datagrams in all\n", (unsigned long long)a.lost);
      last_lost = a.lost;
    }
    {
      std::lock_guard<std::mutex> lk(stats_lock_);
      stats_.datagrams += (uint64_t)n;
      stats_.dropped += dropped;
      stats_.batches++;
      stats_.refused = a.refused;
      stats_.bad_segments = a.bad_segments;
      stats_.lost = a.lost;
      stats_.pictures = a.pictures;
      stats_.incomplete = a.incomplete;
    }
    // A full batch: more are waiting. Fewer: the socket is drained for now;
    // a paced sender's datagrams come a few microseconds apart, so let some
    // gather rather than wake up for each one.
    drained = false;
    if (n < kStan82Batch) OS_MicroSleep(kStan82GatherUs);
  }
  if (s > 0) Socket_Close(s);
}

void stan82_receiver::queue_picture(stan82_picture_t* pic, uint64_t* dropped) {
  // The consumers take pictures as fast as they come; one the delivering
  // thread has not reached yet is dropped rather than queued without end.
  block_t* b = block_FifoCount(m_reorder_fifo) < kStan82MaxQueuedPictures ? block_Alloc(0) : nullptr;
  if (!b) {
    (*dropped)++;
    stan82_picture_free(pic);
    return;
  }
  b->p_alloc = pic->buf;
  b->p_buffer = pic->data;
  b->i_buffer = (int)pic->size;
  b->width = (unsigned)pic->width;
  b->height = (unsigned)pic->height;
  // Cb Y Cr Y, the byte order of the payload.
  b->fmt = pic->depth == 10 ? AV_PIX_FMT_YUV422P10 : AV_PIX_FMT_UYVY422;
  b->i_codec_type = CODEC_TYPE_VIDEO;
  // Completed now: the consumers see how long the hand-over took.
  b->i_pts = b->i_dts = OS_GetMHClock();
  b->user = pic->complete;
  pic->buf = nullptr;
  pic->data = nullptr;
  block_FifoPut(m_reorder_fifo, b);
}

void stan82_receiver::deliver(block_t* pic) {
  std::vector<block_fifo_t*> takers;
  std::vector<block_fifo_t*> writers;
  {
    std::lock_guard<std::mutex> lk(g_list_mutex);
    // A consumer that has not taken the previous picture skips this one:
    // no queue ever holds more than one picture. Writers hold more, up to
    // their bytes.
    for (const consumer_t& c : q_o_list) {
      if (!c.max_bytes) {
        if (block_FifoCount(c.q) <= 0) takers.push_back(c.q);
      } else if (block_FifoSize(c.q) + (int64_t)pic->i_buffer <= c.max_bytes) {
        writers.push_back(c.q);
      } else if (c.dropped) {
        (*c.dropped)++;
      }
    }
    AVBufferRef* const own = static_cast<AVBufferRef*>(pic->p_alloc);
    auto picture_block = [&](AVBufferRef* buf) {
      block_t* b = block_Alloc(0);
      if (!b) return b;
      b->p_alloc = buf;
      b->p_buffer = buf->data;
      b->i_buffer = pic->i_buffer;
      b->width = pic->width;
      b->height = pic->height;
      b->fmt = pic->fmt;
      b->i_codec_type = pic->i_codec_type;
      b->i_pts = pic->i_pts;
      b->i_dts = pic->i_dts;
      b->user = pic->user;
      return b;
    };
    // Every consumer owns its picture (the display frees what it shows, a
    // writer what it wrote): no buffer is shared between their threads.
    // The copies first: the first taker then gets the picture itself.
    auto put_copy = [&](block_fifo_t* q) {
      AVBufferRef* buf = av_buffer_alloc((size_t)pic->i_buffer + kStan82PicturePadding);
      if (!buf) return;
      memcpy(buf->data, own->data, (size_t)pic->i_buffer + kStan82PicturePadding);
      block_t* b = picture_block(buf);
      if (b) block_FifoPut(q, b);
      else av_buffer_unref(&buf);
    };
    for (block_fifo_t* q : writers) put_copy(q);
    for (size_t i = takers.size(); i-- > 1;) put_copy(takers[i]);
    if (!takers.empty()) {
      block_FifoPut(takers[0], pic);
      pic = nullptr;
    }
  }
  stan82_picture_block_free(pic);
  if (!takers.empty()) {
    std::lock_guard<std::mutex> lk(stats_lock_);
    stats_.delivered++;
  }
}

void stan82_receiver::get_frames() {
  wait_sap_msg_thread_h = OS_TaskCreate(4096, "stan82_sap", sap_entry, kPriorityNormal, this);
  while (m_active.load() && (m_video_ip.load() == 0 || m_video_port.load() == 0)) OS_MSleep(kAnnounceWaitStepMs);
  DBG_MSG("get sap msg, port(%d) ip(%s) w(%d), h(%d) \n", m_video_port.load(), dotted(m_video_ip).c_str(),
          m_width.load(), m_height.load());
  if (m_active.load()) {
    if (!m_reorder_fifo) m_reorder_fifo = block_FifoNew();
    if (m_reorder_fifo && !rx_thread_h) rx_thread_h = OS_TaskCreate(4096, "stan82_rx", rx_entry, kPriorityAbove, this);
  }
  // The datagram receiver assembles; this thread hands the pictures out,
  // so copies for several consumers never hold up the socket.
  while (m_active.load() && m_reorder_fifo) {
    if (block_t* b = block_FifoGetTimeout(m_reorder_fifo, kPollMs)) deliver(b);
  }
  if (wait_sap_msg_thread_h) {
    OS_TaskDelete(wait_sap_msg_thread_h);
    wait_sap_msg_thread_h = nullptr;
  }
  if (rx_thread_h) {
    OS_TaskDelete(rx_thread_h);
    rx_thread_h = nullptr;
  }
  while (m_reorder_fifo) {
    block_t* b = block_FifoGetTimeout(m_reorder_fifo, 0);
    if (!b) break;
    stan82_picture_block_free(b);
  }
  block_FifoRelease(m_reorder_fifo);
  m_reorder_fifo = nullptr;
}

stan82_receiver* stan82_receiver_acquire(uint32_t mip, uint32_t prefer_ip, int prefer_port) {
  std::lock_guard<std::mutex> lk(g_receiver_lock);
  if (!p_stan82_receiver) {
    stan82_receiver* r = new (std::nothrow) stan82_receiver(mip, kSapPort, prefer_ip, prefer_port);
    if (!r) return nullptr;
    if (r->start() != 0) {
      delete r;
      return nullptr;
    }
    p_stan82_receiver = r;
  } else if (mip) {
    DBG_MSG("receiver already listening; announcements on %s not joined\n", dotted(mip).c_str());
  }
  g_receiver_users++;
  return p_stan82_receiver;
}

void stan82_receiver_release(stan82_receiver* r) {
  if (!r) return;
  stan82_receiver* last = nullptr;
  {
    std::lock_guard<std::mutex> lk(g_receiver_lock);
    if (r != p_stan82_receiver || g_receiver_users <= 0) return;
    if (--g_receiver_users == 0) {
      last = p_stan82_receiver;
      p_stan82_receiver = nullptr;
    }
  }
  if (last) {
    last->stop();
    delete last;
  }
}

namespace {

// Turns a picture block into a display block without copying the picture:
// the frame's first plane is the picture, freed by the display.
void show(playhandle_t* p, block_t* pic) {
  if (!p->m_display_q || block_FifoCount(p->m_display_q) >= p->max_display_q) {
    stan82_picture_block_free(pic);
    return;
  }
  AVFrame* f = av_frame_alloc();
  if (!f) {
    stan82_picture_block_free(pic);
    return;
  }
  const uint64_t pic_pts = pic->i_pts;
  f->width = (int)pic->width;
  f->height = (int)pic->height;
  f->format = (int)pic->fmt;
  f->key_frame = 1;
  if (pic->fmt == AV_PIX_FMT_YUV422P10) {
    // No FFmpeg format has the wire's 10-bit groups: unpacked into planes.
    if (av_frame_get_buffer(f, 0) < 0) {
      av_frame_free(&f);
      stan82_picture_block_free(pic);
      return;
    }
    stan82_unpack10(pic->p_buffer, stan82_line_bytes(f->width, 10), f->width, f->height,
                    reinterpret_cast<uint16_t*>(f->data[0]), f->linesize[0], reinterpret_cast<uint16_t*>(f->data[1]),
                    f->linesize[1], reinterpret_cast<uint16_t*>(f->data[2]), f->linesize[2]);
    stan82_picture_block_free(pic);
  } else {
    // The frame takes over the picture's buffer reference: freeing the
    // frame returns the buffer to the assembler's pool.
    f->buf[0] = static_cast<AVBufferRef*>(pic->p_alloc);
    f->data[0] = pic->p_buffer;
    f->linesize[0] = (int)pic->width * kStan82BytesPerPixel;
    pic->p_alloc = nullptr;
    pic->p_buffer = nullptr;
    block_Release(pic);
  }
  block_t* d = display_block_new(f, pic_pts);
  if (!d) {
    av_frame_free(&f);
    return;
  }
  block_FifoPut(p->m_display_q, d);
}

}  // namespace

void* stan82_raw_record_task(void* param) {
  stan82_raw_record_t* rec = static_cast<stan82_raw_record_t*>(param);
  block_fifo_t* q = block_FifoNew();
  if (!q) return nullptr;
  std::string name;
  const int out = raw_record_open(rec->dir, &name);
  if (out < 0) {
    block_FifoRelease(q);
    return nullptr;
  }
  rec->file_name = name;
  rec->opened = 1;
  // Bounded by bytes: a second or two of stream waits while the disk is
  // busy; beyond that pictures are dropped and counted.
  rec->receiver->connect(q, gige_raw_queue_bytes(), &rec->dropped);
  bool write_failed = false;
  auto write_one = [&](block_t* b) {
    if (!write_failed && !write_all(out, b->p_buffer, (size_t)b->i_buffer)) {
      // A full disk: say so once; the live picture goes on.
      fprintf(stderr, "Failed to write output file %s: %s\n", name.c_str(), strerror(errno));
      write_failed = true;
    } else if (!write_failed) {
      rec->written++;
    }
    stan82_picture_block_free(b);
  };
  while (rec->active.load()) {
    if (block_t* b = block_FifoGetTimeout(q, kPollMs)) write_one(b);
  }
  rec->receiver->disconnect(q);
  // Pictures already assembled are part of the recording.
  while (block_t* b = block_FifoGetTimeout(q, 0)) write_one(b);
  close(out);
  block_FifoRelease(q);
  return nullptr;
}

void* stan82_rx_task(void* param) {
  playhandle_t* p = static_cast<playhandle_t*>(param);
  block_fifo_t* q = block_FifoNew();
  stan82_receiver* r = q ? stan82_receiver_acquire(p->multicast_addr, p->multicast_addr, p->rx_port) : nullptr;
  if (r) r->connect(q);
  if (!p->m_display_q) p->m_display_q = block_FifoNew();
  if (!p->h_task_display) display_task_start(p, "stam");
  p->vcodec = kRawVideoCodecId;
  raw_recorder_t<stan82_receiver> raw(stan82_raw_record_task, "stan82_raw");
  while (p->active_task_video_rx.load() && q) {
    // The raw file follows the record bit: set, a file is written; cleared,
    // it is closed.
    const bool want_raw = r && (p->active_action.load() & (1 << RECORD_BIT)) != 0;
    if (want_raw && !raw.running()) raw.start(r, p->record_path);
    if (!want_raw && raw.running()) raw.stop();
    block_t* b = block_FifoGetTimeout(q, kPollMs);
    if (!b) continue;
    report_picture_size(p, (int)b->width, (int)b->height);
    stat_set(&p->cur_info.inp_width, (int)b->width);
    stat_set(&p->cur_info.inp_height, (int)b->height);
    stat_add(&p->cur_info.get_strm_info.inp_dec_frame, 1);
    if (p->video_analyzer) p->video_analyzer->send(p->video_analyzer, b->i_buffer);
    if (p->vframe_analyzer) p->vframe_analyzer->event(p->vframe_analyzer);
    show(p, b);
  }
  raw.stop();
  display_task_stop(p);
  if (r) {
    r->disconnect(q);
    stan82_receiver_release(r);
  }
  if (q) {
    while (block_t* b = block_FifoGetTimeout(q, 0)) stan82_picture_block_free(b);
    block_FifoRelease(q);
  }
  return nullptr;
}

// Raw pictures are recorded as they arrive. The stream's ports come from
// its announcement, whose listener the instances of a process share: none
// is checked before the start.
extern const input_desc_t uncompressed_rtp_input = {
    .name = "uncompressed RTP",
    .protocols = {Protocol_Stan82},
    .task = stan82_rx_task,
    .priority = kPriorityAbove,
    .records = 1,
};
