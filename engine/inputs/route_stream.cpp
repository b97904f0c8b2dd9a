/*
 * Both route hooks do nothing, so a packet passed here goes no further.
 */
#include "input_hooks.h"
void input_route_packet(playhandle_t*, AVFormatContext*, const AVPacket*) {}
void input_route_close(playhandle_t*) {}
