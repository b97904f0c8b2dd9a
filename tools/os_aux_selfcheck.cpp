// Quick health check of the support library on this machine: a FIFO
// hand-over between two tasks, the clocks, a loopback UDP round trip and the
// byte ring. Prints one line per check and exits non-zero on a failure.
#include <stdio.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include "block.h"
#include "oslite.h"
#include "ringbuf.h"
#include "socket.h"

namespace {

// Counts failed checks, so one failure does not stop the later ones; main() turns it into the exit
// code.
int g_failures = 0;

void report(const char* what, bool ok) {
  printf("%-40s %s\n", what, ok ? "ok" : "FAILED");
  if (!ok) ++g_failures;
}

// Numbers the blocks 0 to 999 in frame_no, which main() compares with its own count to detect loss
// or reordering. The consumer releases the blocks.
void* producer(void* p) {
  block_fifo_t* f = static_cast<block_fifo_t*>(p);
  for (int i = 0; i < 1000; ++i) {
    block_t* b = block_Alloc(16);
    b->frame_no = (unsigned)i;
    block_FifoPut(f, b);
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h"))) {
    printf("usage: %s\nRuns the support library's self-check and prints the results.\n", argv[0]);
    return 0;
  }
  if (argc > 1) {
    fprintf(stderr, "%s: unknown argument '%s' (try --help)\n", argv[0], argv[1]);
    return 2;
  }

  block_fifo_t* f = block_FifoNew();
  OS_Task_t t = OS_TaskCreate(4096, "producer", producer, 1, f);
  bool in_order = true;
  for (int i = 0; i < 1000; ++i) {
    block_t* b = block_FifoGetTimeout(f, 1000);
    if (!b || b->frame_no != (unsigned)i) in_order = false;
    block_Release(b);
    // No block within the timeout ends the loop; otherwise each remaining turn could wait another
    // second.
    if (!b) break;
  }
  // The task goes before the FIFO, because producer() works on f.
  OS_TaskDelete(t);
  block_FifoRelease(f);
  report("block FIFO hand-over between tasks", in_order);

  unsigned k0 = OS_GetKHClock();
  OS_MSleep(20);
  unsigned k1 = OS_GetKHClock();
  // The unsigned difference stays right when the counter wraps. The limit of 19 leaves one
  // millisecond for rounding in a 20 ms sleep.
  report("millisecond clock advances", k1 - k0 >= 19 && k1 - k0 < 1000);
  report("real-time clock after 2020", OS_GetMHClock() > 1577836800000000ull);

  int rx = Socket_UDPServer(0);
  bool udp_ok = false;
  if (rx > 0) {
    int tx = Socket_UDPSocket();
    // Port 0 lets the kernel choose; find it and send ourselves a datagram.
    unsigned short port = 0;
    {
      char name[64];
      socklen_t len = sizeof(name);
      if (getsockname(rx, reinterpret_cast<sockaddr*>(name), &len) == 0)
        port = ntohs(reinterpret_cast<sockaddr_in*>(name)->sin_port);
    }
    Socket_SendTo(tx, "ping", 4, Socket_Str2Addr("127.0.0.1"), port);
    char buf[8] = {};
    // The order matters: Socket_Recv() runs only once a packet is reported within a second, so a
    // lost datagram cannot block the check.
    udp_ok = Socket_IsRxPacketMS(rx, 1000) > 0 && Socket_Recv(rx, buf, sizeof(buf)) == 4 && !memcmp(buf, "ping", 4);
    Socket_Close(tx);
    Socket_Close(rx);
  }
  report("UDP loopback round trip", udp_ok);

  // After "abcdef" goes in and four bytes come out, "ef" is left. Six more make 8 bytes held, but
  // 12 written in total, which is beyond the 10 requested. The last read must give "efghijkl" and
  // leave the ring empty.
  ringb_h r = ringb_alloc(10);
  ringb_put(r, "abcdef", 6);
  char out[8] = {};
  ringb_get(r, out, 4);
  ringb_put(r, "ghijkl", 6);
  ringb_get(r, out, 8);
  report("byte ring wraps in order", !memcmp(out, "efghijkl", 8) && ringb_dsize(r) == 0);
  ringb_free(r);

  printf("%s\n", g_failures ? "support library self-check FAILED" : "support library self-check passed");
  return g_failures ? 1 : 0;
}
