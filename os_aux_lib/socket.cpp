/*
 * Wraps the platform's UDP sockets: opening plain, unicast and multicast receive sockets, probing
 * a port, and sending, receiving and waiting with a time limit. IPv4 addresses and ports passed as
 * integers are in host byte order, and the conversion to network order happens in here. A caller
 * opens a socket, waits on it with the poll helpers, then reads it. Sockets are bare descriptors
 * that the caller owns and closes. The failure value differs between the openers, so check each
 * one before testing its result.
 */
#include "socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

static int m_initialized = 0;

int Socket_Init(void) {
  // Nothing to start on this platform; the flag keeps the first-call contract.
  if (!m_initialized) m_initialized = 1;
  return 0;
}

// Null or empty text gives 0, while text that cannot be parsed gives 0xFFFFFFFF, so the two cases
// stay distinguishable. All ones is also what the broadcast address parses to.
unsigned Socket_Str2Addr(const char* text) {
  if (!text || !*text) return 0;
  in_addr_t a = inet_addr(text);  // INADDR_NONE (all ones) when unparsable
  return ntohl(a);
}

// The buffer must hold 16 bytes: four numbers of up to three digits, three dots and the
// terminator.
char* Socket_Addr2Str(char* text, unsigned ip) {
  snprintf(text, 16, "%d.%d.%d.%d", (ip >> 24) & 0xFF, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
  return text;
}

int Socket_UDPSocket(void) {
  Socket_Init();
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return s;
  // Buffer sizes are requests: the kernel may cap them, and a refusal is ignored because the
  // socket works without them.
  int size = SOCKET_RECV_BUFFER_SIZE;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  size = SOCKET_SEND_BUFFER_SIZE;
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  return s;
}

// Returns 0 on failure, not -1, so a caller must test for zero here.
int Socket_UDPServer(unsigned short port) {
  Socket_Init();
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return 0;
  // No address reuse: a unicast port belongs to one socket. With reuse a
  // second program binds without error and the kernel hands each datagram
  // to one of the two, so neither sees the whole stream.
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  if (bind(s, (struct sockaddr*)&addr, sizeof(addr)) < 0) {
    perror("setsockopt() **** failed");
    fprintf(stderr, "%s.%d addr in use\n\r", __func__, __LINE__);
    close(s);
    return 0;
  }
  int size = SOCKET_SERVER_RECV_BUFFER_SIZE;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  return s;
}

// Probes by binding a throwaway socket, so the answer holds only for that moment and the later
// real bind can still fail. Port 0 is reported free, since binding it lets the kernel pick a port.
int Socket_UDPPortInUse(unsigned group, unsigned short port) {
  if (port == 0) return 0;
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return 0;
  // The same sharing rules as the receive sockets: members of a multicast
  // group share the port, a unicast receiver has it alone.
  int on = 1;
  if (SOCKET_IS_MULTICAST(group)) setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  // Only an address conflict counts as in use; other bind errors yield 0. errno is read before
  // close, which could overwrite it.
  const int in_use = bind(s, (struct sockaddr*)&addr, sizeof(addr)) < 0 && errno == EADDRINUSE;
  close(s);
  return in_use;
}

int mcast_recv_socket(const char* group, const char* port, int rcvbuf) {
  Socket_Init();
  struct addrinfo hints;
  struct addrinfo* group_ai = nullptr;
  struct addrinfo* local_ai = nullptr;
  int sock = -1;
  int rc;

  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  // Numeric text only, so no name lookup can block here.
  hints.ai_flags = AI_NUMERICHOST;
  if ((rc = getaddrinfo(group, nullptr, &hints, &group_ai)) != 0) {
    fprintf(stderr, "getaddrinfo: %s\n", gai_strerror(rc));
    return -1;
  }

  memset(&hints, 0, sizeof(hints));
  // The local wildcard address must be of the group's family, or the bind and the join below would
  // not match.
  hints.ai_family = group_ai->ai_family;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE;
  if ((rc = getaddrinfo(nullptr, port, &hints, &local_ai)) != 0) {
    fprintf(stderr, "getaddrinfo: %s\n", gai_strerror(rc));
    freeaddrinfo(group_ai);
    return -1;
  }

  // Declared ahead of the first goto, because C++ forbids jumping over an initialised variable
  // into its scope.
  int on = 1;
  int cur = 0;
  socklen_t len = sizeof(cur);

  sock = socket(local_ai->ai_family, local_ai->ai_socktype, 0);
  if (sock < 0) goto fail;
  if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
    perror("setsockopt");
    goto fail;
  }
  // Address reuse alone: every member on the port gets every datagram of
  // the group. Port reuse would have the kernel spread them over the
  // members instead.
  if (bind(sock, local_ai->ai_addr, local_ai->ai_addrlen) != 0) {
    perror("bind() failed");
    goto fail;
  }

  if (getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &cur, &len) != 0) {
    perror("getsockopt");
    goto fail;
  }
  if (setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf)) != 0) perror("setsockopt");
  len = sizeof(cur);
  if (getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &cur, &len) != 0) perror("getsockopt");

  if (group_ai->ai_family == AF_INET && group_ai->ai_addrlen == sizeof(struct sockaddr_in)) {
    struct ip_mreq req;
    memset(&req, 0, sizeof(req));
    req.imr_multiaddr = ((struct sockaddr_in*)group_ai->ai_addr)->sin_addr;
    // The wildcard leaves the choice of interface to the kernel, as index 0 does in the IPv6
    // branch.
    req.imr_interface.s_addr = htonl(INADDR_ANY);
    if (setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof(req)) != 0) {
      perror("setsockopt() failed");
      goto fail;
    }
  } else if (group_ai->ai_family == AF_INET6 && group_ai->ai_addrlen == sizeof(struct sockaddr_in6)) {
    struct ipv6_mreq req;
    memset(&req, 0, sizeof(req));
    req.ipv6mr_multiaddr = ((struct sockaddr_in6*)group_ai->ai_addr)->sin6_addr;
    req.ipv6mr_interface = 0;
    if (setsockopt(sock, IPPROTO_IPV6, IPV6_JOIN_GROUP, &req, sizeof(req)) != 0) {
      perror("setsockopt() failed");
      goto fail;
    }
  } else {
    fprintf(stderr, "Neither IPv4 or IPv6\n");
    goto fail;
  }

  freeaddrinfo(group_ai);
  freeaddrinfo(local_ai);
  return sock;

// Reached only after both lookups succeeded, so both lists are valid to free; sock is still
// negative if its creation failed.
fail:
  if (sock >= 0) close(sock);
  freeaddrinfo(group_ai);
  freeaddrinfo(local_ai);
  return -1;
}

// Goes through text because the shared helper parses its group and port from strings. Failure is
// -1 here, unlike Socket_UDPServer.
int Socket_MUDPServer(unsigned group, unsigned short port) {
  char group_text[16];
  char port_text[16];
  Socket_Addr2Str(group_text, group);
  snprintf(port_text, sizeof(port_text), "%d", port);
  return mcast_recv_socket(group_text, port_text, SOCKET_SERVER_RECV_BUFFER_SIZE);
}

int Socket_ReceiveFrom(int sock, void* buffer, int size, unsigned* ip, unsigned short* port) {
  struct sockaddr_in from;
  socklen_t len = sizeof(from);
  // Zeroed so that a failed receive reports address and port 0 instead of leftover stack bytes.
  memset(&from, 0, sizeof(from));
  int r = (int)recvfrom(sock, buffer, size > 0 ? (size_t)size : 0, 0, (struct sockaddr*)&from, &len);
  if (ip) *ip = ntohl(from.sin_addr.s_addr);
  if (port) *port = ntohs(from.sin_port);
  return r;
}

int Socket_Recv(int sock, void* buffer, int size) {
  int r = (int)recv(sock, buffer, size > 0 ? (size_t)size : 0, 0);
  return r < 0 ? -1 : r;
}

// Returns the bytes sent before the first failure, so an error shows as a short count, or 0, and
// not as -1. Data above SOCKET_MAX_DATAGRAM leaves as separate datagrams: two and a half times the
// limit becomes two full ones and a half one, which the receiver must join itself.
int Socket_SendTo(int sock, const void* data, int size, unsigned ip, unsigned short port) {
  struct sockaddr_in to;
  memset(&to, 0, sizeof(to));
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(ip);
  to.sin_port = htons(port);
  const char* p = static_cast<const char*>(data);
  int sent = 0;
  while (sent < size) {
    int chunk = size - sent;
    if (chunk > SOCKET_MAX_DATAGRAM) chunk = SOCKET_MAX_DATAGRAM;
    ssize_t r = sendto(sock, p + sent, (size_t)chunk, 0, (struct sockaddr*)&to, sizeof(to));
    if (r != chunk) break;
    sent += chunk;
  }
  return sent;
}

// Gives 1 when the socket is ready, 0 on timeout and -1 on error. A signal restarts the wait with
// the full time, and a value above INT_MAX turns negative, which poll takes as no limit.
int Socket_IsRxPacketMS(int sock, unsigned ms) {
  if (sock < 0) return -1;
  // poll() rather than select(): select cannot watch descriptors above 1023.
  struct pollfd p;
  p.fd = sock;
  p.events = POLLIN;
  p.revents = 0;
  int r;
  do {
    r = poll(&p, 1, (int)ms);
  } while (r < 0 && errno == EINTR);
  // poll counts a closed descriptor as ready, so without this test a caller would go on to read
  // from it.
  if (r > 0 && (p.revents & POLLNVAL)) return -1;
  return r;
}

int Socket_IsRxPacket(int sock) { return Socket_IsRxPacketMS(sock, 3); }

int Socket_SetMulticast(int sock, int ttl, int loop, const char* iface) {
  (void)sock;
  (void)ttl;
  (void)loop;
  (void)iface;
  return 0;
}

int Socket_Close(int sock) { return close(sock); }
