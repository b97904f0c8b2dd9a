// The local UDP ports a streaming input receives on, and whether another
// program holds one of them: a unicast port belongs to one receiver, so the
// input would get nothing (or, with shared ports, only part of the stream).
#ifndef CORVANO_RECEIVE_PORT_H
#define CORVANO_RECEIVE_PORT_H

struct playhandle_t;

// True when a receive port of the instance's protocol is taken; says so once
// per port on the debug output and the parser log channel.
bool receive_port_in_use(const playhandle_t* p);

// For inputs that find the port taken only when they bind (FFmpeg's own
// sockets): the same message, once per port until the port is seen free.
void receive_port_report_in_use(int port);

#endif
