// Which ports each protocol receives on, checked before its input starts.
#include "receive_port.h"

#include <mutex>
#include <set>

#include "corvanoapi.h"
#include "debugmsg.h"
#include "instance.h"
#include "socket.h"
#include "syslog.h"

namespace {

std::mutex g_reported_lock;
std::set<int> g_reported;  // ports said to be in use, until seen free

void forget(int port) {
  std::lock_guard<std::mutex> lk(g_reported_lock);
  g_reported.erase(port);
}

}  // namespace

void receive_port_report_in_use(int port) {
  {
    std::lock_guard<std::mutex> lk(g_reported_lock);
    if (!g_reported.insert(port).second) return;
  }
  DBG_MSG("UDP port %d is in use by another program\n", port);
  syslog_message(syslog_id_parser_info, "UDP port %d is in use by another program\n", port);
}

bool receive_port_in_use(const playhandle_t* p) {
  int ports[2] = {p->rx_port, 0};
  switch (p->protocol) {
    case Protocol_UDPTS:
    case Protocol_RAW_H264:
    case Protocol_Split:
    case Protocol_RAW_H265:
    case Protocol_Gige:
      break;
    case Protocol_RTPUDP:
      // RTCP arrives on the next port.
      ports[1] = p->rx_port + 1;
      break;
    default:
      // The others connect out, or learn their ports from announcements.
      return false;
  }
  for (int port : ports) {
    if (port <= 0 || port > 0xFFFF) continue;
    // The RTP input never joins a group: its ports are unicast.
    const unsigned group = p->protocol == Protocol_RTPUDP ? 0 : p->multicast_addr;
    if (Socket_UDPPortInUse(group, (unsigned short)port)) {
      receive_port_report_in_use(port);
      return true;
    }
    forget(port);
  }
  return false;
}
