// Where the live input hands its packets to the recorder and to the route
// stream. Both outputs run on the input's thread, so a slow output delays
// reading; they see every video and audio packet of the current source.
#ifndef CORVANO_INPUT_HOOKS_H
#define CORVANO_INPUT_HOOKS_H

struct AVFormatContext;
struct AVPacket;
struct playhandle_t;

// Recorder: called for every video and audio packet while the record bit is
// set (the recorder opens itself on the first one); closed when the bit goes
// away and when the input ends.
void input_record_packet(playhandle_t* p, AVFormatContext* fmt, const AVPacket* pkt);
void input_record_close(playhandle_t* p);
// 1 when an input of this protocol writes a recording while the record bit
// is set; a start asking to record on any other is refused. An input that
// records says so in the table in recorder.cpp.
int input_records(int protocol);

// Route stream: called for every video and audio packet while a stream
// callback is registered; closed when it is unregistered and when the input
// ends.
void input_route_packet(playhandle_t* p, AVFormatContext* fmt, const AVPacket* pkt);
void input_route_close(playhandle_t* p);

#endif
