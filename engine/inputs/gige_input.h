// GigE Vision input: the GVSP receiver thread, the engine task that shows
// its pictures, and the raw recorder that writes them to a file.
#ifndef CORVANO_GIGE_INPUT_H
#define CORVANO_GIGE_INPUT_H

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "block.h"
#include "gige_gvsp.h"
#include "oslite.h"
#include "raw_recorder.h"

struct AVFrame;
struct playhandle_t;

// Pictures a consumer may have waiting before the receiver drops new ones
// for it: the display path, which wants the newest, by count; the raw
// recorder, which must not lose any while the disk or the machine is busy
// for a moment, by bytes.
constexpr int kGigeDisplayQueueDepth = 4;
// About two seconds of a 1080p60 Mono8 stream as written (3.1 MB a picture),
// more than two of anything a 1 Gbit/s link carries; at most a quarter of
// the machine's memory (gige_raw_queue_bytes()).
constexpr int64_t kGigeRawQueueBytes = 384LL * 1024 * 1024;
int64_t gige_raw_queue_bytes();

// The kernel's packet ring is used only when asked for: it needs the
// privilege to open packet sockets and sees datagrams before the firewall
// does. Set (to anything but "0") in the environment, the GigE input asks
// for it (corvano-cli --gige-packet-ring sets it).
constexpr const char* kGigePacketRingEnv = "CORVANO_GIGE_PACKET_RING";
bool gige_packet_ring_wanted();

// Listens on one port (joining a multicast group when the address is one)
// and hands every picture to the connected queues.
class gige_receiver {
 public:
  // With `packet_ring`, datagrams are taken from a ring the kernel fills
  // (where the process may open one) instead of read from the socket.
  gige_receiver(const char* ip, int port, bool packet_ring = false);
  ~gige_receiver();
  gige_receiver(const gige_receiver&) = delete;
  gige_receiver& operator=(const gige_receiver&) = delete;

  // A queue receives every picture while it holds fewer than max_depth
  // pictures and (max_bytes above 0) the picture fits within max_bytes
  // waiting; the pictures it misses meanwhile are counted in *drops (may be
  // null).
  void connect(block_fifo_t* q, int max_depth, std::atomic<uint64_t>* drops, int64_t max_bytes = 0);
  void disconnect(block_fifo_t* q);
  int start();
  void stop();

  // Snapshot of the assembler's counters (the thread updates them).
  gvsp_counters_t counters();
  // 0 while the socket is not (yet) made.
  int bound() const { return socket_ok_.load(); }
  // Whether datagrams come through the kernel's ring now, and how many the
  // ring had no room for (those the socket drops are counted by the system).
  bool packet_ring() const { return ring_mode_.load() != 0; }
  uint64_t ring_drops() const { return ring_drops_.load(); }

 private:
  struct consumer_t {
    block_fifo_t* q;
    int max_depth;
    std::atomic<uint64_t>* drops;
    int64_t max_bytes;
  };
  static void* thread_entry(void* self);
  int rx_packet_thread();
  enum class ring_end { not_opened, stopped, fragments, unseen };
  // Why it returned: the ring could not be had, the receiver stops, the
  // datagrams arrive as IP fragments, or the socket gets a stream the ring
  // does not see.
  ring_end receive_from_ring(int sock);
  void receive_from_socket(int sock);
  void feed(const uint8_t* d, size_t n, uint64_t now);
  void publish_counters();
  void deliver(block_t* picture);

  std::string ip_;
  int port_;
  bool try_ring_;
  OS_Task_t rx_thread_h_ = nullptr;
  std::atomic<int> active_task_{0};
  std::atomic<int> socket_ok_{0};
  std::atomic<int> ring_mode_{0};
  std::atomic<uint64_t> ring_drops_{0};
  // Only the receive thread touches these.
  gvsp_assembler_t assembler_;
  uint32_t logged_code_ = 0;
  int logged_payload_type_ = -1;
  std::mutex g_list_mutex_;
  std::vector<consumer_t> q_o_list_;
  std::mutex counters_lock_;
  gvsp_counters_t counters_{};
};

// A frame for the display made from a picture block: the planes and line
// sizes of its format (a Mono8 picture as grey). Null for a format the
// display is not given, or when memory runs out.
AVFrame* gige_display_frame(const block_t* picture);

// The engine task for protocol 10.
void* gige_rx_task(void* param);

// The raw recorder: appends every picture of the receiver to
// "<dir>/<time-based name>.yuv" while `active` stays set, the camera's bytes
// as they came (Mono8 as NV12 with neutral chroma), and says in the side
// file (gige_raw_format_file) which format and size they have from where.
using gige_raw_record_t = raw_record_t<gige_receiver>;
void* start_raw_record(void* param);
// "<dir>/<name>.txt" beside the recording "<dir>/<name>.yuv".
std::string gige_raw_format_file(const std::string& recording);
// The time-based recording name for a moment (local time), without folder
// or extension: "DYYYY_MM_DDTHH_MM_SS".
std::string gige_record_file_name(time_t when);
// Opens a new raw recording file in `folder` named for the present second
// (numbered when that name is taken); -1 when it cannot be made.
int raw_record_open(const std::string& folder, std::string* name);

#endif
