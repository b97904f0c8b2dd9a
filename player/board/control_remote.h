// The UDP transport of the board commands: one unbound socket per client,
// requests to the board's command port, replies back to the port the
// system picked at the first send.
#ifndef PLAYER_BOARD_CONTROL_REMOTE_H
#define PLAYER_BOARD_CONTROL_REMOTE_H

#include <stddef.h>
#include <stdint.h>

#include <functional>

struct ControlInit_t {
  int eth_port;             // the board's command port, 3100
  unsigned txaddr;          // unused
  int socket;
  unsigned srcaddr;         // sender of the last accepted reply
  int srcport;
  int control_task_finish;  // unused
  int inp_buff_size;
  int uart_baudrate;        // a serial transport is declared, never used
  char uart_port[10];
  uint8_t* inp_buff;
  // Exchange timing: tries, the wait of each, the pause after a failed try.
  int attempts;
  unsigned attempt_ms;
  unsigned pause_ms;
};

ControlInit_t* init_control_remote();
void term_control_remote(ControlInit_t* ctx);

// Bytes sent to destaddr:eth_port, -1 without a context.
int send_command(ControlInit_t* ctx, const uint8_t* buffer, int length, unsigned destaddr, int dest_app);
// 0 when a datagram is ready within ms, -1 otherwise.
int isReceive(unsigned ms, int socket);
int receive(uint8_t* buffer, int size, int socket, unsigned* from = nullptr);
// Reads and drops every datagram already waiting: a reply that came after
// an earlier exchange gave up must not answer the next one.
int drain_replies(ControlInit_t* ctx);

// What an exchange does with one received datagram.
enum reply_verdict_t { kVerdictIgnore, kVerdictAccept };
using reply_matcher_t = std::function<reply_verdict_t(const uint8_t* data, size_t length)>;

// Waits for a datagram from `board` that the matcher accepts: up to
// ctx->attempts tries of ctx->attempt_ms each, a pause after each failed
// try. Datagrams from other addresses are dropped unread. The accepted
// datagram (cut to res_buff_size) is in `response`, its length in *got.
// 0 on acceptance, -1 otherwise.
int wait_response(ControlInit_t* ctx, uint8_t* response, int res_buff_size, unsigned board,
                  const reply_matcher_t& matcher, int* got);

#endif
