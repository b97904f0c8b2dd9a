// Re-encoding of the combined picture as H.264 in MPEG-TS over UDP.
#ifndef CORVANO_SPLIT_TRANSCODE_H
#define CORVANO_SPLIT_TRANSCODE_H

#include <stdint.h>

#include <atomic>
#include <functional>
#include <string>

extern "C" {
#include <libavutil/frame.h>
}

#include "av_owners.h"

struct split_encoder_t;

// Encoders tried in order; one that will not open gives way to the next.
extern const char* const kSplitEncoderNames[];

// Starts the encode task sending to ip:port; *mux_frame counts the packets
// sent.
split_encoder_t* split_encoder_start(uint32_t ip, int port, std::atomic<int>* mux_frame);
// Starts an encode task that records into the MPEG-TS file `path` instead
// (created or truncated). The frame rate is measured over fewer pictures,
// so the file starts soon.
split_encoder_t* split_encoder_start_file(const std::string& path);
// Offers a picture (planar 4:2:0, or any format the scaler converts from);
// taken only when the encoder is idle, so a busy encoder drops frames
// instead of holding up the decoders. `picture` makes the encoder's own
// copy and is called only when one is taken: a dropped frame costs no copy.
void split_encoder_offer(split_encoder_t* e, int64_t emitted_us, const std::function<frame_ptr()>& picture);
void split_encoder_stop(split_encoder_t* e);
// Opens the first encoder of `names` that opens for the given size and rate;
// the name taken goes to *used. Null when none does.
struct AVCodecContext* split_open_encoder(const char* const* names, int width, int height, int fps,
                                          const char** used);

#endif
