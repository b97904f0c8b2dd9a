// Whether the ports an input receives on are free, checked before it starts.
#include "receive_port.h"

#include <mutex>
#include <set>

#include "debugmsg.h"
#include "input_api.h"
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
  // The inputs that connect out, or learn their ports from announcements,
  // bind nothing of their own here.
  const input_desc_t* in = input_for(p->protocol);
  if (!in || !(in->ports & kInputPortRx)) return false;
  const int ports[2] = {p->rx_port, (in->ports & kInputPortRxNext) ? p->rx_port + 1 : 0};
  const unsigned group = (in->ports & kInputPortUnicast) ? 0 : p->multicast_addr;
  for (int port : ports) {
    if (port <= 0 || port > 0xFFFF) continue;
    if (Socket_UDPPortInUse(group, (unsigned short)port)) {
      receive_port_report_in_use(port);
      return true;
    }
    forget(port);
  }
  return false;
}
