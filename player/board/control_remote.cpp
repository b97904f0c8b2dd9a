/*
 * Exchanges request and reply datagrams with a board over one UDP socket. A context from
 * init_control_remote holds the socket, the timing and a receive buffer, and stays with the caller
 * until term_control_remote. An exchange calls drain_replies, then send_command, then
 * wait_response. Draining and waiting both overwrite inp_buff, so a context can serve one exchange
 * at a time.
 */
#include "board/control_remote.h"

#include <stdlib.h>
#include <string.h>

#include <chrono>

#include "oslite.h"
#include "socket.h"

ControlInit_t* init_control_remote() {
  ControlInit_t* ctx = (ControlInit_t*)calloc(1, sizeof(ControlInit_t));
  if (!ctx) return nullptr;
  ctx->control_task_finish = 0;
  ctx->inp_buff_size = 4096;
  ctx->inp_buff = (uint8_t*)calloc(1, (size_t)ctx->inp_buff_size);
  ctx->eth_port = 3100;
  ctx->uart_baudrate = 115200;
  ctx->attempts = 5;
  ctx->attempt_ms = 1000;
  ctx->pause_ms = 100;
  ctx->socket = Socket_UDPSocket();
  // Tested after both the buffer and the socket were requested, so this one branch releases
  // whichever of them was obtained.
  if (ctx->socket < 0 || !ctx->inp_buff) {
    if (ctx->socket >= 0) Socket_Close(ctx->socket);
    free(ctx->inp_buff);
    free(ctx);
    return nullptr;
  }
  return ctx;
}

void term_control_remote(ControlInit_t* ctx) {
  if (!ctx) return;
  free(ctx->inp_buff);
  if (ctx->socket >= 0) Socket_Close(ctx->socket);
  free(ctx);
}

int send_command(ControlInit_t* ctx, const uint8_t* buffer, int length, unsigned destaddr, int dest_app) {
  (void)dest_app;
  if (!ctx) return -1;
  return Socket_SendTo(ctx->socket, buffer, length, destaddr, (unsigned short)ctx->eth_port);
}

int isReceive(unsigned ms, int socket) {
  if (socket < 0) return -1;
  return Socket_IsRxPacketMS(socket, ms) > 0 ? 0 : -1;
}

int receive(uint8_t* buffer, int size, int socket, unsigned* from) {
  unsigned ip = 0;
  unsigned short port = 0;
  int r = Socket_ReceiveFrom(socket, buffer, size, &ip, &port);
  if (from) *from = ip;
  return r;
}

int drain_replies(ControlInit_t* ctx) {
  if (!ctx) return 0;
  int n = 0;
  while (isReceive(0, ctx->socket) == 0) {
    if (receive(ctx->inp_buff, ctx->inp_buff_size, ctx->socket) < 0) break;
    n++;
  }
  return n;
}

// Only listens: a new attempt does not send the request again. With the default timing a silent
// board costs 5 x (1000 + 100) = 5500 ms, as the pause also follows the last try.
int wait_response(ControlInit_t* ctx, uint8_t* response, int res_buff_size, unsigned board,
                  const reply_matcher_t& matcher, int* got) {
  if (!ctx || !response || res_buff_size <= 0) return -1;
  using clock = std::chrono::steady_clock;
  for (int attempt = 0; attempt < ctx->attempts; attempt++) {
    const clock::time_point end = clock::now() + std::chrono::milliseconds(ctx->attempt_ms);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now()).count();
      // A negative count cast to unsigned would become a huge wait; 0 still polls once for a
      // datagram already queued.
      if (left < 0) left = 0;
      if (isReceive((unsigned)left, ctx->socket) != 0) break;
      unsigned from = 0;
      // Into the large buffer first: the reply buffer only ever holds a
      // datagram from the board, cut to its size.
      int n = receive(ctx->inp_buff, ctx->inp_buff_size, ctx->socket, &from);
      if (n < 0) break;
      if (from != board) continue;
      int keep = n < res_buff_size ? n : res_buff_size;
      if (matcher(ctx->inp_buff, (size_t)n) != kVerdictAccept) continue;
      memset(response, 0, (size_t)res_buff_size);
      memcpy(response, ctx->inp_buff, (size_t)keep);
      ctx->srcaddr = from;
      // The received length, not the copied one: 600 bytes for a 512-byte buffer give 512 copied
      // and 600 here, so the caller must bound its reads.
      if (got) *got = n;
      return 0;
    }
    OS_MSleep(ctx->pause_ms);
  }
  return -1;
}
