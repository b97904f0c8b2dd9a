// Replay of .ai recordings into the board-stream receiver.
#include "ai_replay.h"

#include <stdio.h>
#include <string.h>

#include <memory>

#include <chrono>
#include <fstream>
#include <iostream>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "board_decoder.h"
#include "debugmsg.h"
#include "frame_protocol.h"
#include "socket.h"

namespace {

// Reads packets from a recording, sends each as one UDP datagram to loopback and sleeps between
// them by the difference of their time stamps. play_stream does this work for both routes:
// ai_playe_file runs it on the caller's thread, ai_file_replay_start on a new one. Clearing the
// run flag ends a replay early, and done tells a polling caller that result is ready.
// ai_decoder_play and ai_decoder_stop share one replay under g_replay_lock. A started handle needs
// ai_file_replay_stop even after it has finished, since that joins the thread and frees the
// object.
constexpr unsigned kLoopback = 0x7f000001u;  // 127.0.0.1, host order
constexpr unsigned kSleepSliceMs = 10;

// Sleeps ms milliseconds in slices while *run stays set.
void pause_ms(unsigned ms, const std::atomic<int>* run) {
  // The deadline is fixed once, so slices that oversleep do not add up. For 25 ms the sleeps are
  // at most 10, 10 and about 5, with the flag checked before each.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (run->load()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(left < kSleepSliceMs ? left : kSleepSliceMs));
  }
}

int play_stream(std::ifstream& in, int port, const std::atomic<int>* run) {
  if (port <= 0 || port > 65535) return -3;
  int sock = Socket_UDPSocket();
  if (sock < 0) {
    std::cerr << "Error: Failed to create UDP socket." << std::endl;
    return -2;
  }
  bool first = true;
  uint32_t last_ts = 0;
  std::vector<uint8_t> packet;
  while (run->load()) {
    uint8_t head[kAiHeaderSize];
    in.read(reinterpret_cast<char*>(head), kAiHeaderSize);
    // A file that ends here, even partway through a header, stops the replay without a message;
    // other read failures are reported.
    if (in.gcount() != (std::streamsize)kAiHeaderSize) {
      if (!in.eof()) std::cerr << "Error: Failed to read packet header." << std::endl;
      break;
    }
    ai_protocol_header_t h;
    ai_header_read(head, &h);
    // The receiver takes nothing longer than its packet buffer either.
    if (h.packet_length < kAiHeaderSize || h.packet_length > kAiMaxPacket) {
      std::cerr << "Error: Invalid packet length." << std::endl;
      break;
    }
    try {
      packet.resize(h.packet_length);
    } catch (const std::bad_alloc&) {
      std::cerr << "Error: Out of memory for packet buffer." << std::endl;
      break;
    }
    memcpy(packet.data(), head, kAiHeaderSize);
    // Cannot wrap, because the length was checked against the header size above. A packet of
    // header alone gives 0, and the empty read below passes.
    const size_t rest = h.packet_length - kAiHeaderSize;
    DBG_MSG("total_len (%d) header_bytes (%d) data_length (%d) ", (int)h.packet_length, (int)kAiHeaderSize, (int)rest);
    in.read(reinterpret_cast<char*>(packet.data() + kAiHeaderSize), (std::streamsize)rest);
    if (in.gcount() != (std::streamsize)rest) {
      std::cerr << "Error: Failed to read packet data." << std::endl;
      break;
    }
    // The first packet goes out at once. After stamp 4000, a stamp of 4040 waits 40 ms and 9000
    // waits the capped 1000; a smaller stamp is sent without a wait and becomes the new reference.
    if (!first && h.time_stamp >= last_ts) {
      uint32_t gap = h.time_stamp - last_ts;
      pause_ms(gap < kAiReplayMaxPauseMs ? gap : kAiReplayMaxPauseMs, run);
      if (!run->load()) break;
    }
    first = false;
    last_ts = h.time_stamp;
    int sent = Socket_SendTo(sock, packet.data(), (int)packet.size(), kLoopback, (unsigned short)port);
    // A failed or short send is only reported; the loop goes on and the result stays 0.
    if (sent != (int)packet.size())
      std::cerr << "Warning: UDP send size mismatch (sent=" << sent << ", expected=" << packet.size() << ")."
                << std::endl;
  }
  Socket_Close(sock);
  return 0;
}

}  // namespace

int ai_playe_file(const std::string& filename, int port, const std::atomic<int>* run) {
  std::ifstream in(filename, std::ios::binary);
  if (!in) {
    std::cerr << "Error: Could not open file." << std::endl;
    return -1;
  }
  return play_stream(in, port, run);
}

struct ai_replay_t {
  std::ifstream in;
  int port = 0;
  std::atomic<int> run{1};
  std::atomic<int> done{0};
  // Not atomic: the thread writes it before setting done, and readers look only after seeing done
  // set.
  int result = 0;
  std::thread thread;
};

int ai_file_replay_start(const char* path, int port, ai_replay_t** out) {
  if (out) *out = nullptr;
  if (!path || !out) return -1;
  if (port == 0) port = ai_decode_last_port();
  std::unique_ptr<ai_replay_t> r(new (std::nothrow) ai_replay_t());
  if (!r) return -1;
  r->in.open(path, std::ios::binary);
  if (!r->in) {
    std::cerr << "Error: Could not open file." << std::endl;
    return -1;
  }
  // Without a receiver's port the packets would go nowhere defined.
  if (port <= 0 || port > 65535) return -3;
  r->port = port;
  // The thread works through this pointer, so the object must stay alive until the join.
  ai_replay_t* raw = r.get();
  raw->thread = std::thread([raw] {
    raw->result = play_stream(raw->in, raw->port, &raw->run);
    raw->done = 1;
  });
  *out = r.release();
  return 0;
}

int ai_file_replay_done(ai_replay_t* r, int* result) {
  if (!r || !r->done.load()) return 0;
  if (result) *result = r->result;
  return 1;
}

void ai_file_replay_stop(ai_replay_t* r) {
  if (!r) return;
  r->run = 0;
  // A thread that has finished by itself is still joinable, and deleting the object before the
  // join would terminate the program.
  if (r->thread.joinable()) r->thread.join();
  delete r;
}

namespace {
std::mutex g_replay_lock;
ai_replay_t* g_replay = nullptr;
}  // namespace

int ai_decoder_play(const char* fn) {
  std::lock_guard<std::mutex> lk(g_replay_lock);
  // The old replay is joined before the new one starts, so their packets never mix.
  ai_file_replay_stop(g_replay);
  g_replay = nullptr;
  return ai_file_replay_start(fn, 0, &g_replay);
}

void ai_decoder_stop(void) {
  std::lock_guard<std::mutex> lk(g_replay_lock);
  ai_file_replay_stop(g_replay);
  g_replay = nullptr;
}
