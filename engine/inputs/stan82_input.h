// Uncompressed RTP video input: the receiver that learns the stream from
// SAP announcements, receives its datagrams and assembles pictures, and the
// engine task that shows them.
#ifndef CORVANO_STAN82_INPUT_H
#define CORVANO_STAN82_INPUT_H

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "block.h"
#include "oslite.h"
#include "raw_recorder.h"
#include "stan82_sap.h"

// Receive buffer asked for the video socket: a 4 MB picture arrives as one
// burst, and the kernel counts each datagram at about twice its size.
constexpr int kStan82RecvBuffer = 16 << 20;
// Datagrams read in one go, and the room for each: the largest UDP payload,
// so a sender's packet size is never too large (only what arrives is
// copied on).
constexpr int kStan82Batch = 32;
constexpr int kStan82SlotSize = 65536;
// Pause after a read found the socket drained: about twenty datagrams of a
// 1080p25 stream arrive in it, and it is the most a datagram waits before
// it is placed.
constexpr int kStan82GatherUs = 250;
// Finished pictures waiting to be handed out before new ones are dropped.
constexpr int kStan82MaxQueuedPictures = 8;
// A followed session that sends neither announcements nor video for this
// long is given up for another one on the group.
constexpr int kStan82SessionSilenceMs = 10000;

struct stan82_receiver_stats_t {
  uint64_t datagrams;       // received on the video socket
  uint64_t dropped;         // before the size was known, too long, or pictures not handed out in time
  uint64_t refused;         // not taken by the assembler
  uint64_t bad_segments;
  uint64_t lost;            // sequence gaps
  uint64_t pictures;        // assembled
  uint64_t incomplete;      // of which with missing datagrams
  uint64_t delivered;       // handed to at least one consumer
  uint64_t batches;         // reads of the video socket that returned datagrams
  uint64_t announcements;   // accepted
  uint64_t refused_announcements;
  uint64_t session_changes; // times the followed session changed
  int recv_buffer;          // receive buffer the kernel granted (bytes)
};

// One receiver runs three threads: the SAP listener, the datagram receiver
// and the picture assembler. Finished pictures go to every connected queue
// that has taken the previous one, as picture blocks (see
// stan82_picture_block_free).
class stan82_receiver {
 public:
  // mip: group on which announcements are received (0: any local address).
  // prefer_ip / prefer_port: the video address or port of the session to
  // follow when several are announced (0: none).
  explicit stan82_receiver(uint32_t mip, int sap_port = kSapPort, uint32_t prefer_ip = 0, int prefer_port = 0,
                           int silence_ms = kStan82SessionSilenceMs);
  ~stan82_receiver();
  stan82_receiver(const stan82_receiver&) = delete;
  stan82_receiver& operator=(const stan82_receiver&) = delete;

  // A queue takes a picture only when it holds none. With max_bytes, the
  // queue instead holds pictures up to that many bytes (pictures beyond are
  // counted in *dropped): for writers.
  void connect(block_fifo_t* q, int64_t max_bytes = 0, std::atomic<uint64_t>* dropped = nullptr);
  void disconnect(block_fifo_t* q);
  int start();
  void stop();

  // What the last accepted announcement said (0 until one came).
  int width() const { return m_width.load(); }
  int height() const { return m_height.load(); }
  int depth() const { return m_depth.load(); }
  uint32_t video_ip() const { return m_video_ip.load(); }
  int video_port() const { return m_video_port.load(); }
  stan82_receiver_stats_t stats() const;
  // Why the last announcement was refused ("" when none was).
  std::string last_refusal() const;

 private:
  static void* sap_entry(void* self);
  static void* rx_entry(void* self);
  static void* frames_entry(void* self);
  void wait_sap_msg();
  void rx_frame_thread();
  void get_frames();
  void handle_sap(const uint8_t* data, int len);
  void publish_followed(const char* why);
  void queue_picture(struct stan82_picture_t* pic, uint64_t* dropped);
  void deliver(block_t* pic);
  void refuse(const char* why);

  std::atomic<int> m_width{0};
  std::atomic<int> m_height{0};
  std::atomic<int> m_payload_type{-1};
  std::atomic<int> m_depth{8};
  // When a datagram last arrived on the video socket (ms, OS_GetKHClock).
  std::atomic<int64_t> m_last_video_ms{0};
  std::mutex sessions_lock_;
  stan82_sessions_t sessions_;
  OS_Task_t rx_thread_h = nullptr;
  OS_Task_t frames_thread_h = nullptr;
  OS_Task_t wait_sap_msg_thread_h = nullptr;
  std::atomic<int> m_active{0};
  // Finished pictures from the datagram receiver to the thread that hands
  // them out.
  block_fifo_t* m_reorder_fifo = nullptr;
  std::atomic<uint32_t> m_video_ip{0};
  std::atomic<int> m_video_port{0};
  struct consumer_t {
    block_fifo_t* q;
    int64_t max_bytes;
    std::atomic<uint64_t>* dropped;
  };
  std::vector<consumer_t> q_o_list;
  std::mutex g_list_mutex;
  uint32_t m_mip;
  int m_sap_port;

  mutable std::mutex stats_lock_;
  stan82_receiver_stats_t stats_{};
  std::string last_refusal_;
};

// Picture blocks: p_buffer is the picture as it travels (Cb Y Cr Y pixel
// groups, stan82_line_bytes a line), p_alloc the FFmpeg buffer reference
// that owns it, fmt FFmpeg's UYVY 4:2:2 for 8 bits or its planar 10-bit
// 4:2:2 for 10 bits (the format it is shown in: such pictures are unpacked
// for showing), i_pts the completion time in microseconds, user 1 when no
// datagram of it went missing. Frees one with its picture.
void stan82_picture_block_free(block_t* b);

// The process's receiver: the first user creates and starts it (announcements
// on `mip`, preferring the session sent to prefer_ip or prefer_port), the
// last one to let go stops and destroys it.
stan82_receiver* stan82_receiver_acquire(uint32_t mip, uint32_t prefer_ip = 0, int prefer_port = 0);
void stan82_receiver_release(stan82_receiver* r);

// Raw recording: every picture appended as it travels to
// "<dir>/<time-based name>.yuv" while `active` stays set.
using stan82_raw_record_t = raw_record_t<stan82_receiver>;
void* stan82_raw_record_task(void* param);

// Engine task of protocol 11.
void* stan82_rx_task(void* param);

#endif
