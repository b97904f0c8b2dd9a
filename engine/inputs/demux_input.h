// Pieces of the live input that other modules and the tests reach.
#ifndef CORVANO_DEMUX_INPUT_H
#define CORVANO_DEMUX_INPUT_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

struct AVFormatContext;
struct AVPacket;
struct block_t;
struct playhandle_t;

// Consecutive read errors after which a network source is opened afresh.
constexpr int kReopenAfterReadErrors = 20;

// Counts consecutive read errors; only a packet read successfully clears it.
class read_error_count_t {
 public:
  // Counts one error; true when the source should be re-opened (the 20th
  // consecutive error and every one after it).
  bool on_error() { return ++count_ >= kReopenAfterReadErrors; }
  void on_packet() { count_ = 0; }
  int count() const { return count_; }

 private:
  int count_ = 0;
};

// A URL as it may appear in a log line: the password of "user:password@"
// is replaced by "***", everything else is kept.
std::string mask_url_password(const char* url);

// Whether an Annex B payload (start codes) begins a picture: its first NAL
// unit is an access unit delimiter, a parameter set or SEI, or the first
// slice of a picture. codec_id is FFmpeg's (H.264 or H.265); false for any
// other codec and for bytes that do not begin with a start code.
bool packet_starts_picture(int codec_id, const uint8_t* data, size_t size);

// Numbers the audio streams of the context 0, 1, 2 ... in stream order into
// the map (index = stream index, -1 for other streams) and returns how many
// there are.
int map_audio_stream(AVFormatContext* fmt, std::vector<int>* map);

// An audio packet of stream `stream_index` of the context: the audio
// decoder is started for the active audio stream (or stopped when its codec
// changed), and a block of the packet's size is made for it; null when the
// packet is not to be decoded. audio_map is the caller's numbering.
block_t* input_route_audio(playhandle_t* p, AVFormatContext* fmt, int stream_index, const AVPacket* pkt,
                           std::vector<int>* audio_map);

// FFmpeg's stream-info probe with no options.
int find_stream_info(AVFormatContext* fmt, int protocol);

// Interrupt callbacks of the demuxer (opaque = the instance).
int mpegts_monitor(void* opaque);
int rtp_monitor(void* opaque);

// The demuxer's input task, and the RTP input's, which receives H.264 and
// H.265 video itself and hands every other payload to the demuxer.
void* task_gen_rx(void* param);
void* rtp_task(void* param);

#endif
