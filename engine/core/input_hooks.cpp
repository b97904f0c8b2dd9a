// Recorder and route-stream hand-off of the live input. Neither output is
// part of this build yet: the hooks take the packets and do nothing, so the
// input's routing stays in its final shape when the outputs arrive.
#include "input_hooks.h"

void input_record_packet(playhandle_t*, AVFormatContext*, const AVPacket*) {}
void input_record_close(playhandle_t*) {}

void input_route_packet(playhandle_t*, AVFormatContext*, const AVPacket*) {}
void input_route_close(playhandle_t*) {}
