// GigE Vision input: receives GVSP datagrams, assembles pictures and hands
// them to the display and, while the record bit is set, to the raw recorder.
#include "gige_input.h"

#include <errno.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include <algorithm>
#include <memory>
#include <vector>

#include "debugmsg.h"
#include "input_api.h"
#include "instance.h"
#include "packet_ring.h"
#include "socket.h"
#include "stats.h"
#include "udp_datagram.h"

namespace {

// Datagrams read per system call, each into a slot that holds the largest.
constexpr int kRxBatch = 64;
// A 1 Gbit/s camera fills a small socket buffer in milliseconds, and a
// datagram takes about twice its size of it on the way (a 1400-byte one
// 2.3 KB, an 8000-byte one 16 KB): this many bytes bridge a receive thread
// kept off the processor for a few tens of milliseconds on a busy machine.
// (Without the privilege to exceed the system's limit, the limit.)
constexpr int kRxSocketBuffer = 32 * 1024 * 1024;
// Idle wait for the first datagram; also how soon a stop is seen.
constexpr unsigned kRxPollMs = 10;
// Within a picture, after a read that found only a few datagrams, the
// thread waits this long before looking again, so that each wake-up finds
// a batch instead of a packet or two. A wake-up costs far more than the
// read itself, and a camera sends a picture as a burst of hundreds of
// packets. At 1 Gbit/s this is about 125 KB, well within the socket buffer;
// a picture is handed on no later than this after its trailer came.
constexpr long kRxGatherUs = 1000;
// How often the ring's count of datagrams it had no room for is taken.
constexpr uint64_t kRingCheckUs = 250000;
// When this many datagrams reached the socket and none the ring, the ring
// does not see the stream.
constexpr uint64_t kRingUnseenDatagrams = 8;
// The ring hands a block over when it is full or this long after it opened
// (its time-out, 2 ms): the ring is given ten times that to show what the
// socket had.
constexpr uint64_t kRingUnseenUs = 20000;
// How often the socket's emptied datagrams are taken away: each read takes a
// system call, and the socket's buffer holds far more than this long of a
// stream's headers.
constexpr uint64_t kRingDrainUs = 10000;
// With the ring in use, the socket keeps each datagram's UDP header only:
// the kernel's filter result is the bytes to keep, and anything from 1 to 8
// keeps the header. (Dropping them instead counts each one as an error.)
constexpr uint32_t kKeepUdpHeaderOnly = 1;
// Without a socket, how often the thread looks at its run flag.
constexpr unsigned kNoSocketSleepMs = 100;

bool is_multicast(unsigned addr) { return (addr >> 24) >= 224; }

int open_socket(const std::string& ip, int port) {
  const unsigned addr = ip.empty() ? 0 : Socket_Str2Addr(ip.c_str());
  int s = is_multicast(addr) ? Socket_MUDPServer(addr, (unsigned short)port) : Socket_UDPServer((unsigned short)port);
  // The unicast server answers 0 on failure, the multicast one -1.
  if (s <= 0) return -1;
  int size = kRxSocketBuffer;
  // Beyond the system's limit only with the privilege; the plain request is
  // capped at the limit instead.
  if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0)
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  return s;
}

}  // namespace

gige_receiver::gige_receiver(const char* ip, int port, bool packet_ring)
    : ip_(ip ? ip : ""), port_(port), try_ring_(packet_ring) {}

gige_receiver::~gige_receiver() { stop(); }

void gige_receiver::connect(block_fifo_t* q, int max_depth, std::atomic<uint64_t>* drops, int64_t max_bytes) {
  if (!q) return;
  std::lock_guard<std::mutex> lk(g_list_mutex_);
  for (auto it = q_o_list_.begin(); it != q_o_list_.end();) it = it->q == q ? q_o_list_.erase(it) : it + 1;
  q_o_list_.push_back(consumer_t{q, max_depth, drops, max_bytes});
}

void gige_receiver::disconnect(block_fifo_t* q) {
  std::lock_guard<std::mutex> lk(g_list_mutex_);
  for (auto it = q_o_list_.begin(); it != q_o_list_.end();) it = it->q == q ? q_o_list_.erase(it) : it + 1;
}

int gige_receiver::start() {
  if (rx_thread_h_) return 0;
  active_task_ = 1;
  rx_thread_h_ = OS_TaskCreate(kTaskStack, "gige_rx", thread_entry, kPriorityAbove, this);
  if (!rx_thread_h_) {
    active_task_ = 0;
    return -1;
  }
  return 0;
}

void gige_receiver::stop() {
  active_task_ = 0;
  if (rx_thread_h_) {
    OS_TaskDelete(rx_thread_h_);
    rx_thread_h_ = nullptr;
  }
}

gvsp_counters_t gige_receiver::counters() {
  std::lock_guard<std::mutex> lk(counters_lock_);
  return counters_;
}

void* gige_receiver::thread_entry(void* self) {
  static_cast<gige_receiver*>(self)->rx_packet_thread();
  return nullptr;
}

void gige_receiver::deliver(block_t* picture) {
  std::lock_guard<std::mutex> lk(g_list_mutex_);
  // Each queue that has room takes a reference; a full one misses this
  // picture rather than grow without bound.
  std::vector<block_fifo_t*> takers;
  takers.reserve(q_o_list_.size());
  for (const consumer_t& c : q_o_list_) {
    if (block_FifoCount(c.q) < c.max_depth &&
        (c.max_bytes <= 0 || (int64_t)block_FifoSize(c.q) + picture->i_buffer <= c.max_bytes)) {
      takers.push_back(c.q);
    } else if (c.drops) {
      (*c.drops)++;
    }
  }
  if (takers.empty()) {
    block_Release(picture);
    return;
  }
  picture->use_count = (int)takers.size();
  for (block_fifo_t* q : takers) block_FifoPut(q, picture);
}

namespace {

// A UDP datagram over IPv4 holds at most 65,507 bytes: one slot's spill
// area holds any. A slot is twice that, so a datagram whose start went
// into the picture can be put together in it again.
constexpr size_t kSpillBytes = 65536;
constexpr size_t kSlotBytes = 2 * kSpillBytes + 64;

// One datagram of a batch. A slot whose packet is foreseen (the next
// payload of the picture) reads its header into `header`, its bytes straight
// into their place in the picture, and anything beyond into the spill area;
// any other slot reads the whole datagram into the spill area.
struct rx_slot_t {
  uint8_t header[kGvspExtHeaderSize];
  bool foreseen;
  bool direct;  // the foreseen packet came, and is in its place
  uint32_t id;
  int64_t offset, room;
  gvsp_header_t h;
};

}  // namespace

int gige_receiver::rx_packet_thread() {
  pthread_setname_np(pthread_self(), "gige_rx");
  int sock = open_socket(ip_, port_);
  if (sock < 0) DBG_MSG("no socket for port %d (%s)\n", port_, ip_.empty() ? "any address" : ip_.c_str());
  socket_ok_ = sock >= 0 ? 1 : 0;
  if (sock < 0) {
    while (active_task_.load()) OS_MSleep(kNoSocketSleepMs);
    return -1;
  }
  // The UDP socket stays bound either way: it holds the port, joins the
  // group, and spares the camera "port unreachable" replies.
  const ring_end end = try_ring_ ? receive_from_ring(sock) : ring_end::not_opened;
  if (end == ring_end::fragments || end == ring_end::unseen) {
    DBG_MSG("port %d: %s; receiving through the socket\n", port_,
            end == ring_end::fragments ? "the stream's datagrams arrive cut into IP fragments"
                                       : "the stream's datagrams reach the socket but not the packet ring");
    int unused = 0;
    setsockopt(sock, SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof(unused));
  }
  if (active_task_.load()) receive_from_socket(sock);
  Socket_Close(sock);
  return 0;
}

void gige_receiver::feed(const uint8_t* d, size_t n, uint64_t now) {
  block_t* picture = nullptr;
  gvsp_event ev = assembler_.feed(d, n, now, &picture);
  if (ev == gvsp_event::picture && picture) deliver(picture);
  if (ev != gvsp_event::leader_refused) return;
  if (assembler_.refused_code && assembler_.refused_code != logged_code_) {
    logged_code_ = assembler_.refused_code;
    DBG_MSG("pixel format 0x%08X (%s) is not shown: its pictures are dropped\n", logged_code_,
            gige_format_name(logged_code_));
  }
  if (assembler_.refused_payload_type >= 0 && assembler_.refused_payload_type != logged_payload_type_) {
    logged_payload_type_ = assembler_.refused_payload_type;
    DBG_MSG("payload type 0x%04X (%s) is no image: its blocks are skipped\n", (unsigned)logged_payload_type_,
            gvsp_payload_type_name((uint16_t)logged_payload_type_));
  }
}

void gige_receiver::publish_counters() {
  std::lock_guard<std::mutex> lk(counters_lock_);
  counters_ = assembler_.counters;
}

namespace {

// Takes the emptied datagrams the socket holds; how many there were.
uint64_t drain_socket(int sock) {
  constexpr int kBatch = 64;
  mmsghdr msgs[kBatch];
  uint8_t unused[kBatch];
  iovec iov[kBatch];
  uint64_t taken = 0;
  for (;;) {
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {&unused[i], 1};
      memset(&msgs[i], 0, sizeof(msgs[i]));
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = recvmmsg(sock, msgs, kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) return taken;
    taken += (uint64_t)n;
    if (n < kBatch) return taken;
  }
}

}  // namespace

bool gige_packet_ring_wanted() {
  const char* v = getenv(kGigePacketRingEnv);
  return v && *v && strcmp(v, "0") != 0;
}

gige_receiver::ring_end gige_receiver::receive_from_ring(int sock) {
  const unsigned group = ip_.empty() ? 0 : Socket_Str2Addr(ip_.c_str());
  packet_ring_t ring;
  if (ring.open((uint16_t)port_, group) != 0) return ring_end::not_opened;
  // Every datagram now comes through the ring; the socket's copies are cut
  // to their header and taken away unread, so the system counts them as
  // received, not as errors.
  sock_filter header_only = BPF_STMT(BPF_RET | BPF_K, kKeepUdpHeaderOnly);
  sock_fprog prog{1, &header_only};
  if (setsockopt(sock, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)) != 0) return ring_end::not_opened;
  // Whole datagrams queued before the filter went on are taken away too:
  // the ring, opened first, has them.
  drain_socket(sock);
  ring_mode_ = 1;
  ring_end end = ring_end::stopped;
  uint64_t checked_at = OS_GetMHClock();
  // Until the ring has shown a datagram, what the socket got tells whether
  // it sees the stream at all; once it has, it does (the socket's count lags
  // the ring's by its drain interval, so a later comparison over a pause in
  // the stream would be misread).
  uint64_t ring_seen = 0, socket_seen = 0, socket_since = 0, drained_at = 0;
  while (active_task_.load() && end == ring_end::stopped) {
    const bool ready = ring.wait((int)kRxPollMs);
    const uint64_t now = OS_GetMHClock();
    if (ready) {
      ring_seen += ring.drain([&](const uint8_t* d, size_t n) {
        udp_datagram_t u;
        const udp_datagram_kind kind = udp_datagram_parse(d, n, &u);
        if (kind == udp_datagram_kind::fragment) {
          end = ring_end::fragments;
          return false;
        }
        if (kind == udp_datagram_kind::datagram) feed(u.payload, u.payload_size, now);
        return true;
      });
      publish_counters();
    }
    if (now - drained_at >= kRingDrainUs) {
      const uint64_t at_socket = drain_socket(sock);
      if (at_socket && !socket_seen) socket_since = now;
      socket_seen += at_socket;
      drained_at = now;
    }
    // Some paths hand a datagram to the socket without showing it to packet
    // sockets (a group's datagrams looped back on some virtual machines): a
    // stream the socket gets while the ring stays empty is read there, a
    // few datagrams after it began.
    if (ring_seen == 0 && socket_seen >= kRingUnseenDatagrams && now - socket_since >= kRingUnseenUs) {
      // A full ring saw them, and had no room.
      const uint64_t drops = ring.take_drops();
      ring_drops_ += drops;
      ring_seen += drops;
      if (drops == 0) end = ring_end::unseen;
    }
    if (now - checked_at >= kRingCheckUs) {
      ring_drops_ += ring.take_drops();
      checked_at = now;
    }
  }
  ring_drops_ += ring.take_drops();
  ring_mode_ = 0;
  return end;
}

void gige_receiver::receive_from_socket(int sock) {
  // Only the pages datagrams land on are ever touched.
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[(size_t)kRxBatch * kSlotBytes]);
  if (!buf) return;
  mmsghdr msgs[kRxBatch];
  iovec iov[kRxBatch][3];
  rx_slot_t slots[kRxBatch];
  auto spill = [&](int i) { return buf.get() + (size_t)i * kSlotBytes; };

  gvsp_assembler_t& assembler = assembler_;
  while (active_task_.load()) {
    if (Socket_IsRxPacketMS(sock, kRxPollMs) <= 0) continue;
    // Everything the socket holds, a batch at a time, before polling again.
    int got = 0;
    for (;;) {
      // Foresee the next payload packets of the picture, one per slot, into
      // places no packet has filled yet.
      uint8_t* const picture_bytes = assembler.picture_bytes();
      const uint64_t block_id = assembler.block_id();
      const uint32_t next_id = assembler.next_payload_id();
      const size_t hs = (size_t)assembler.header_size();
      bool foreseeing = picture_bytes != nullptr;
      for (int i = 0; i < kRxBatch; ++i) {
        rx_slot_t& sl = slots[i];
        memset(&msgs[i], 0, sizeof(msgs[i]));
        sl.direct = false;
        sl.id = next_id + (uint32_t)i;
        sl.foreseen = foreseeing && assembler.payload_place(sl.id, &sl.offset, &sl.room);
        foreseeing = sl.foreseen;
        if (sl.foreseen) {
          iov[i][0] = {sl.header, hs};
          iov[i][1] = {picture_bytes + sl.offset, (size_t)sl.room};
          iov[i][2] = {spill(i), kSpillBytes};
          msgs[i].msg_hdr.msg_iovlen = 3;
        } else {
          iov[i][0] = {spill(i), kSpillBytes};
          msgs[i].msg_hdr.msg_iovlen = 1;
        }
        msgs[i].msg_hdr.msg_iov = iov[i];
      }
      const int n = recvmmsg(sock, msgs, kRxBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) break;
      got += n;
      const uint64_t now = OS_GetMHClock();

      // First every datagram that is not the foreseen packet is put together
      // whole in its slot, before any of them is fed: a trailer among them
      // finishes the picture, and a leader starts another in the same bytes.
      bool in_order = true;
      for (int i = 0; i < n; ++i) {
        rx_slot_t& sl = slots[i];
        if (!sl.foreseen || (msgs[i].msg_hdr.msg_flags & MSG_TRUNC)) continue;
        const size_t len = msgs[i].msg_len;
        const int64_t body = len > hs ? (int64_t)(len - hs) : 0;
        sl.direct = in_order && gvsp_parse_header(sl.header, std::min(len, hs), &sl.h) == 0 &&
                    sl.h.format == GVSP_FORMAT_PAYLOAD && (size_t)sl.h.size == hs && gvsp_block_of(sl.h) == block_id &&
                    sl.h.packetid == sl.id && body > 0 && body <= sl.room;
        if (sl.direct) continue;
        in_order = false;
        const int64_t in_picture = std::min(body, sl.room);
        uint8_t* whole = spill(i);
        if (body > in_picture) memmove(whole + hs + in_picture, whole, (size_t)(body - in_picture));
        memcpy(whole + hs, picture_bytes + sl.offset, (size_t)in_picture);
        memcpy(whole, sl.header, std::min(len, hs));
      }

      for (int i = 0; i < n; ++i) {
        // A datagram larger than the slot is not one a camera sends.
        if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
        const rx_slot_t& sl = slots[i];
        if (sl.direct) {
          assembler.placed_in_picture(sl.h, sl.offset, (int64_t)(msgs[i].msg_len - hs));
          continue;
        }
        feed(spill(i), msgs[i].msg_len, now);
      }
      publish_counters();
      if (n < kRxBatch || !active_task_.load()) break;
    }
    if (assembler.start_frame_flag && got < kRxBatch && active_task_.load()) {
      const timespec gather{0, kRxGatherUs * 1000};
      nanosleep(&gather, nullptr);
    }
  }
}

AVFrame* gige_display_frame(const block_t* b) {
  if (!b || !b->p_buffer || b->width == 0 || b->height == 0) return nullptr;
  const int w = (int)b->width, h = (int)b->height, fmt = (int)b->fmt;
  const gige_format_t* info = gige_format((uint32_t)b->i_codec);
  const gige_packing packing = info && info->fmt == fmt ? info->packing : gige_packing::none;
  const int64_t need =
      packing != gige_packing::none ? gige_picture_bytes((uint32_t)b->i_codec, w, h) : calc_image_size(fmt, w, h);
  // Never read past what the picture holds.
  if (need <= 0 || (int64_t)b->i_buffer < need) return nullptr;
  const bool gray = fmt == kGigeFmtNv12 && b->map_type == kGigeLumaOnly;

  AVFrame* f = av_frame_alloc();
  if (!f) return nullptr;
  f->width = w;
  f->height = h;
  f->format = gray ? AV_PIX_FMT_GRAY8 : fmt;
  if (av_frame_get_buffer(f, 0) < 0) {
    av_frame_free(&f);
    return nullptr;
  }
  const uint8_t* src = b->p_buffer;
  if (packing != gige_packing::none) {
    // Lines of a packed picture need not end on a byte: the whole picture
    // is one bit stream.
    std::vector<uint16_t> grey((size_t)w * h);
    gige_unpack_grey(packing, src, b->i_buffer, grey.data(), (int64_t)w * h);
    av_image_copy_plane(f->data[0], f->linesize[0], reinterpret_cast<const uint8_t*>(grey.data()), 2 * w, 2 * w, h);
    return f;
  }
  switch (fmt) {
    case kGigeFmtNv12:
      av_image_copy_plane(f->data[0], f->linesize[0], src, w, w, h);
      if (!gray) av_image_copy_plane(f->data[1], f->linesize[1], src + (int64_t)w * h, 2 * ((w + 1) / 2),
                                     2 * ((w + 1) / 2), (h + 1) / 2);
      break;
    default: {
      // One plane of whole-byte pixels: its lines follow each other.
      const int64_t line = need / h;
      av_image_copy_plane(f->data[0], f->linesize[0], src, (int)line, (int)line, h);
    }
  }
  return f;
}

void* gige_rx_task(void* param) {
  playhandle_t* p = static_cast<playhandle_t*>(param);
  char ip[32] = "";
  if (p->multicast_addr) Socket_Addr2Str(ip, p->multicast_addr);
  block_fifo_t* pictures = block_FifoNew();
  if (!pictures) return nullptr;
  std::atomic<uint64_t> missed{0};
  gige_receiver rx(ip, p->rx_port, gige_packet_ring_wanted());
  rx.connect(pictures, kGigeDisplayQueueDepth, &missed);
  rx.start();
  p->vcodec = AV_CODEC_ID_RAWVIDEO;

  raw_recorder_t<gige_receiver> raw(start_raw_record, "gige_raw");
  block_t* b = nullptr;
  while (p->active_task_video_rx.load()) {
    block_Release(b);
    b = nullptr;
    // The raw file follows the record bit: set, a file is written; cleared,
    // it is closed.
    const bool want_raw = (p->active_action.load() & (1 << RECORD_BIT)) != 0;
    if (want_raw && !raw.running()) raw.start(&rx, p->record_path);
    if (!want_raw && raw.running()) raw.stop();

    b = block_FifoGetTimeout(pictures, kTaskPollMs);
    if (!b) continue;
    stat_set(&p->cur_info.inp_width, (int)b->width);
    stat_set(&p->cur_info.inp_height, (int)b->height);
    stat_add(&p->cur_info.get_strm_info.inp_dec_frame, 1);
    if (p->video_analyzer) p->video_analyzer->send(p->video_analyzer, b->i_buffer);
    if (p->vframe_analyzer) p->vframe_analyzer->event(p->vframe_analyzer);
    report_picture_size(p, (int)b->width, (int)b->height);

    if (!p->m_display_q) p->m_display_q = block_FifoNew();
    if (!p->h_task_display) display_task_start(p, "stam");
    // The display always gets the newest picture it has room for; one still
    // waiting means this one is dropped, as for decoded video.
    if (!p->m_display_q || block_FifoCount(p->m_display_q) >= p->max_display_q) continue;
    AVFrame* f = gige_display_frame(b);
    if (!f) continue;
    block_t* db = display_block_new(f, b->i_pts);
    if (!db) {
      av_frame_free(&f);
      continue;
    }
    block_FifoPut(p->m_display_q, db);
  }
  block_Release(b);
  raw.stop();
  display_task_stop(p);
  rx.stop();
  rx.disconnect(pictures);
  while (block_t* left = block_FifoGetTimeout(pictures, 0)) block_Release(left);
  block_FifoRelease(pictures);
  return nullptr;
}

// Raw pictures are recorded as they arrive.
extern const input_desc_t gige_vision_input = {
    .name = "GigE Vision",
    .protocols = {Protocol_Gige},
    .task = gige_rx_task,
    .priority = kPriorityAbove,
    .records = 1,
    .ports = kInputPortRx,
};
