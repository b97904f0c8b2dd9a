// Data-stream packets (KLV metadata and the like): written to a file, sent
// to a UDP destination, and the latest one kept for the host to poll.
#include "data_channel.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>

#include "instance.h"
#include "stats.h"
#include "socket.h"

namespace {

// The store and its semaphore are made by the data task and freed when it
// ends, while the host may be reading: this lock covers their life, so a
// read never meets a store being freed. One for the process; it is held
// only for a copy of at most 10240 bytes.
std::mutex g_store_life;

// The file is opened (truncated) on the first packet and stays open until
// the instance closes; a file that cannot be opened is tried again with the
// next packet.
void write_to_file(playhandle_t* p, const uint8_t* data, int size) {
  if (!p->data_file && p->data_file_name) p->data_file = fopen(p->data_file_name, "wb");
  if (!p->data_file) return;
  fwrite(data, 1, (size_t)size, p->data_file);
  // Readers of the file see each packet as soon as it arrived.
  fflush(p->data_file);
}

void send_to_destination(playhandle_t* p, const uint8_t* data, int size) {
  if (p->data_socket < 0) p->data_socket = Socket_UDPSocket();
  if (p->data_socket < 0) return;
  Socket_SendTo(p->data_socket, data, size, p->data_ip, (unsigned short)p->data_port);
}

}  // namespace

int data_store_packet(playhandle_t* p, const uint8_t* data, int size, data_rate_window_t* window) {
  if (size < 0) size = 0;
  {
    std::lock_guard<std::mutex> lk(g_store_life);
    if (!p->p_data) {
      p->p_data = static_cast<uint8_t*>(malloc(kDataStoreSize));
      if (p->p_data && !p->data_sem) p->data_sem = OS_AllocSemaphore();
      if (!p->p_data || !p->data_sem) {
        free(p->p_data);
        p->p_data = nullptr;
        return -1;
      }
    }
  }
  const int kept = std::min(size, kDataStoreSize);
  OS_WaitSemaphore(p->data_sem);
  if (kept > 0) memcpy(p->p_data, data, (size_t)kept);
  unsigned now = OS_GetKHClock();
  if (now - window->start_ms > kDataRateWindowMs) {
    window->start_ms = now;
    window->bytes = 0;
  }
  window->bytes += size;
  stat_set(&p->cur_info.get_strm_info.d_bitrate, (int)std::min<int64_t>(window->bytes, INT32_MAX));
  stat_set(&p->cur_info.get_strm_info.d_codec, 0);
  stat_add(&p->cur_info.get_strm_info.d_packets, 1);
  p->data_size = kept;
  p->pc_time_ms = OS_GetKHClock();
  OS_SetSemaphore(p->data_sem);
  return kept;
}

void data_store_free(playhandle_t* p) {
  std::lock_guard<std::mutex> lk(g_store_life);
  free(p->p_data);
  p->p_data = nullptr;
  p->data_size = 0;
  if (p->data_sem) OS_DeleteSemaphore(p->data_sem);
  p->data_sem = nullptr;
}

void* data_task_decode(void* param) {
  playhandle_t* p = static_cast<playhandle_t*>(param);
  task_decode_t& slot = p->task_decode[DECODE_STREAM_DATA1];
  data_rate_window_t window;
  window.start_ms = OS_GetKHClock();
  while (slot.active_task_decode.load()) {
    block_t* b = block_FifoGetTimeout(slot.p_qdecode, kTaskPollMs);
    if (!b) continue;
    data_store_packet(p, b->p_buffer, b->i_buffer, &window);
    block_Release(b);
  }
  data_store_free(p);
  return nullptr;
}

void data_route_packet(playhandle_t* p, const uint8_t* data, int size, int stream_index) {
  if (!p || (!data && size > 0) || size < 0) return;
  if (p->is_save_data_by_file == 1) write_to_file(p, data, size);
  if (p->is_send_data_by_eth) send_to_destination(p, data, size);
  if (start_decode_slot(p, DECODE_STREAM_DATA1, stream_index, data_task_decode, kPriorityAbove) != 0) return;
  // One packet at most waits for the data task: a stalled reader cannot
  // make memory grow, it only misses packets.
  block_fifo_t* q = p->task_decode[DECODE_STREAM_DATA1].p_qdecode;
  if (block_FifoCount(q) != 0) return;
  block_t* b = block_Alloc(size);
  if (!b) return;
  if (size > 0) memcpy(b->p_buffer, data, (size_t)size);
  b->i_codec_type = CODEC_TYPE_DATA;
  b->i_stream = (unsigned)stream_index;
  block_FifoPut(q, b);
}

int corvano_set_data_param(corvano_handle_t h, data_setup_t s) {
  playhandle_t* p = instance_of(h);
  if (!p) return no_instance_result(h, 0);
  p->is_send_data_by_eth = s.is_send_by_eth;
  p->is_save_data_by_file = s.is_save_by_file;
  p->data_port = s.port;
  p->data_ip = s.ip;
  char* old = p->data_file_name;
  p->data_file_name = s.file_name ? strdup(s.file_name) : nullptr;
  free(old);
  return 0;
}

int corvano_read_data(corvano_handle_t h, uint8_t* buffer, int64_t* time_ms) {
  playhandle_t* p = instance_of(h);
  if (!p) return no_instance_result(h, 0);
  std::lock_guard<std::mutex> lk(g_store_life);
  if (!p->p_data) return 0;
  OS_WaitSemaphore(p->data_sem);
  const int size = p->data_size;
  if (buffer && size > 0) memcpy(buffer, p->p_data, (size_t)size);
  if (time_ms) *time_ms = p->pc_time_ms;
  OS_SetSemaphore(p->data_sem);
  return size;
}

void data_instance_free(playhandle_t* p) {
  if (p->data_file) fclose(p->data_file);
  p->data_file = nullptr;
  if (p->data_socket >= 0) Socket_Close(p->data_socket);
  p->data_socket = -1;
  free(p->data_file_name);
  p->data_file_name = nullptr;
  data_store_free(p);
}
