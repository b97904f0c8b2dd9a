// UDP socket layer. IPv4 addresses are 32-bit numbers in host byte order
// (first octet in the top byte); ports are plain integers.
#ifndef OS_AUX_SOCKET_H
#define OS_AUX_SOCKET_H

#include <stdint.h>

// Largest datagram Socket_SendTo emits; bigger sends are cut into pieces.
#define SOCKET_MAX_DATAGRAM 32768
#define SOCKET_SEND_BUFFER_SIZE 8388608
#define SOCKET_RECV_BUFFER_SIZE 8388608
#define SOCKET_SERVER_RECV_BUFFER_SIZE 2097152

int Socket_Init(void);
unsigned Socket_Str2Addr(const char* text);
char* Socket_Addr2Str(char* text, unsigned ip);
int Socket_UDPSocket(void);
int Socket_UDPServer(unsigned short port);
int Socket_MUDPServer(unsigned group, unsigned short port);
// Addresses from 224.0.0.0 to 239.255.255.255 (host order) are multicast groups.
#define SOCKET_IS_MULTICAST(ip) (((ip) >> 28) == 0xE)
// 1 when another socket holds the port, so that a receive socket for it
// (for the multicast group when `group` is one, else for unicast) cannot be
// bound now; 0 otherwise.
int Socket_UDPPortInUse(unsigned group, unsigned short port);
int Socket_ReceiveFrom(int sock, void* buffer, int size, unsigned* ip, unsigned short* port);
int Socket_Recv(int sock, void* buffer, int size);
int Socket_SendTo(int sock, const void* data, int size, unsigned ip, unsigned short port);
int Socket_IsRxPacket(int sock);
int Socket_IsRxPacketMS(int sock, unsigned ms);
int Socket_SetMulticast(int sock, int ttl, int loop, const char* iface);
int Socket_Close(int sock);

// Multicast receive socket for a group of either family; -1 on failure.
int mcast_recv_socket(const char* group, const char* port, int rcvbuf);

#endif
