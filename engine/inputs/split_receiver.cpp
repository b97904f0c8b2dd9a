// Split-picture receiver: the socket task takes datagrams in and relays them
// raw, the interpreter checks headers and applies configurations, and the
// reassembly task (split_reassembly) turns fragments into slices.
#include <string.h>
#include <unistd.h>

#include <new>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <atomic>
#include <vector>

#include "block.h"
#include "debugmsg.h"
#include "instance.h"
#include "socket.h"
#include "split_movie.h"
#include "split_net.h"
#include "split_reassembly.h"

namespace {
// Datagrams kept while no configuration has arrived: nothing can be decoded
// before one, and a sender without configurations must not fill memory.
constexpr int kMaxQueuedBeforeConfig = 2048;
// Longest wait of the socket and interpreter tasks before they look at their finish flags again,
// so it also bounds how late a stop is noticed.
constexpr int kWaitMs = 100;
}  // namespace

// State shared by the three tasks. Each queue belongs to the task that creates it: rx_udp_task
// makes and releases interpret_fifo, split_interpret_task does so for decode_fifo and also starts
// and stops the reassembly.
struct ControlInit_t {
  uint32_t multicast_ip;
  int rxport;
  splitmovie_handle_t m_spit_imp;
  block_fifo_t* interpret_fifo;
  block_fifo_t* decode_fifo;
  OS_Task_t socket_rx_task, interpret_task, out_block_task;
  std::atomic<int> finish_socket_rx_task, finish_interpret_task, out_block_finish;
  int mode;
  int route_enable;
  uint32_t route_ip;
  int route_port;
  stream_callback_t stream_callback;
  void* stream_callback_param;
  split_reassembly_task_arg_t reassembly_arg;
  split_queue_bound_t interpret_bound, decode_bound;
};

namespace {

// The flag is cleared first because an earlier stop left it at 1 and the new task would end at
// once. The argument block lives in *c, as the task keeps using it after this returns.
void start_reassembly(ControlInit_t* c) {
  c->out_block_finish = 0;
  c->reassembly_arg.fifo = c->decode_fifo;
  c->reassembly_arg.bound = &c->decode_bound;
  c->reassembly_arg.finish = &c->out_block_finish;
  c->reassembly_arg.sink = splitmovie_sink(c->m_spit_imp);
  c->out_block_task = OS_TaskCreate(kTaskStack, "new_buffer_out", split_reassembly_task, kPriorityNormal,
                                    &c->reassembly_arg);
}

// Callers release or replace decode_fifo afterwards, so the task must be gone by then. With no
// task running this only sets the flag.
void stop_reassembly(ControlInit_t* c) {
  c->out_block_finish = 1;
  if (c->out_block_task) {
    OS_TaskDelete(c->out_block_task);
    c->out_block_task = nullptr;
  }
}

// Applies a configuration payload that has been checked already.
void apply_config(ControlInit_t* c, std::vector<uint8_t>* held, const uint8_t* payload, size_t len) {
  // Equal means the same length and the same bytes.
  if (!held->empty() && held->size() == len && memcmp(held->data(), payload, len) == 0) return;
  // A non-empty held means setup_data succeeded earlier. Reassembly stops before term_data because
  // its sink calls into the split instance, and the new queue discards slices cut for the old
  // layout.
  if (!held->empty()) {
    stop_reassembly(c);
    term_data(c->m_spit_imp);
    block_FifoRelease(c->decode_fifo);
    c->decode_fifo = block_FifoNew();
  }
  // Cleared before the attempt: after a refusal the same payload is tried again instead of passing
  // as unchanged, and term_data is not called for a setup that failed.
  held->clear();
  if (setup_data(payload, len, c->m_spit_imp) != 0) {
    // Refused by the decoder side too: nothing runs until the next one.
    return;
  }
  held->assign(payload, payload + len);
  // On a first configuration decode_fifo was not replaced, so datagrams queued before it are
  // decoded now.
  if (!c->out_block_task) start_reassembly(c);
}

void* split_interpret_task(void* param) {
  ControlInit_t* c = static_cast<ControlInit_t*>(param);
  c->decode_fifo = block_FifoNew();
  std::vector<uint8_t> held;
  while (!c->finish_interpret_task.load()) {
    block_t* b = split_bounded_take(c->interpret_fifo, &c->interpret_bound, kWaitMs);
    if (!b) continue;
    frame_param_t h;
    const uint8_t* payload = nullptr;
    if (split_parse_datagram(b->p_buffer, (size_t)b->i_buffer, &h, &payload) != SPLIT_OK) {
      block_Release(b);
      continue;
    }
    if (h.msg_type != MSG_TYPE_DATABASE) {
      // Nothing else takes from the queue while held is empty. At 2048 entries the oldest goes
      // before the new one is put, so the count stays at 2048.
      if (held.empty() && block_FifoCount(c->decode_fifo) >= kMaxQueuedBeforeConfig) {
        if (block_t* old = block_FifoGetTimeout(c->decode_fifo, 0)) block_Release(old);
      }
      // The queue takes the block over, header included, since the reassembly parses it again;
      // hence no release here.
      split_bounded_put(c->decode_fifo, &c->decode_bound, b);
      continue;
    }
    split_config_t cfg;
    int r = split_parse_config(payload, h.data_size, &cfg);
    if (r == SPLIT_CFG_OK) {
      apply_config(c, &held, payload, h.data_size);
    } else {
      DBG_MSG("configuration refused (%d)\n", r);
    }
    // payload points into this block, so it must live until apply_config has copied the bytes.
    block_Release(b);
  }
  stop_reassembly(c);
  if (!held.empty()) term_data(c->m_spit_imp);
  block_FifoRelease(c->decode_fifo);
  c->decode_fifo = nullptr;
  return nullptr;
}

void* rx_udp_task(void* param) {
  ControlInit_t* c = static_cast<ControlInit_t*>(param);
  std::vector<uint8_t> buf(kSplitRxBufferSize);
  // The queue must exist before the interpreter starts, which reads it from *c.
  c->interpret_fifo = block_FifoNew();
  c->finish_interpret_task = 0;
  c->interpret_task = OS_TaskCreate(kTaskStack, "reboot", split_interpret_task, kPriorityNormal, c);

  // The address is in host order: a top byte of 224 to 239 is IPv4 multicast, anything else gets a
  // plain UDP socket.
  const unsigned top = c->multicast_ip >> 24;
  int sock = (top >= 224 && top <= 239) ? Socket_MUDPServer(c->multicast_ip, (unsigned short)c->rxport)
                                        : Socket_UDPServer((unsigned short)c->rxport);
  int relay = -1;
  sockaddr_in route{};
  if (sock >= 0 && c->route_enable) {
    relay = socket(AF_INET, SOCK_DGRAM, 0);
    route.sin_family = AF_INET;
    route.sin_addr.s_addr = htonl(c->route_ip);
    route.sin_port = htons((uint16_t)c->route_port);
  }
  if (sock < 0) DBG_MSG("no socket on port %d\n", c->rxport);

  while (sock >= 0 && !c->finish_socket_rx_task.load()) {
    if (Socket_IsRxPacketMS(sock, kWaitMs) <= 0) continue;
    unsigned ip = 0;
    unsigned short port = 0;
    int n = Socket_ReceiveFrom(sock, buf.data(), (int)buf.size(), &ip, &port);
    if (n <= 0) continue;
    block_t* b = block_Alloc(n);
    if (!b) continue;
    memcpy(b->p_buffer, buf.data(), (size_t)n);
    b->i_buffer = n;
    // The put may release the block at once, so the relay below sends from buf and never from b.
    split_bounded_put(c->interpret_fifo, &c->interpret_bound, b);
    // The relay sends each datagram whole, as it came: no cutting into pieces.
    if (relay >= 0) sendto(relay, buf.data(), (size_t)n, 0, (const sockaddr*)&route, sizeof(route));
  }

  if (sock >= 0) Socket_Close(sock);
  // Flag first, then the wake, so the interpreter sees it on waking; the queue is released only
  // once that task is gone.
  c->finish_interpret_task = 1;
  block_FifoWake(c->interpret_fifo);
  if (c->interpret_task) {
    OS_TaskDelete(c->interpret_task);
    c->interpret_task = nullptr;
  }
  block_FifoRelease(c->interpret_fifo);
  c->interpret_fifo = nullptr;
  if (relay >= 0) close(relay);
  return nullptr;
}

}  // namespace

ControlInit_t* big_packet_rx_init(const stream_rx_setup_t* s) {
  if (!s) return nullptr;
  // The parentheses zero the plain fields, so task handles start out null for the later checks.
  ControlInit_t* c = new (std::nothrow) ControlInit_t();
  if (!c) return nullptr;
  c->multicast_ip = s->multicast_ip;
  c->rxport = s->s_port;
  c->m_spit_imp = s->split_handle;
  c->mode = s->mode;
  c->route_enable = s->route_enable;
  c->route_ip = s->route_ip;
  c->route_port = s->route_port;
  c->stream_callback = s->stream_callback;
  c->stream_callback_param = s->stream_callback_param;
  if (c->mode == SPLIT_MODE_UDP) {
    c->finish_socket_rx_task = 0;
    c->socket_rx_task = OS_TaskCreate(kTaskStack, "socket_rx_Task", rx_udp_task, kPriorityNormal, c);
  }
  return c;
}

// Stopping runs down the chain: the socket task ends the interpreter, which ends the reassembly
// and calls term_data. The split instance must therefore outlive this call.
void big_packet_rx_term(ControlInit_t* c) {
  if (!c) return;
  c->finish_socket_rx_task = 1;
  if (c->socket_rx_task) OS_TaskDelete(c->socket_rx_task);
  delete c;
}
