// Video decoder internals that the display, the file player and the tests
// reach. The task itself (video_task_decode) is declared in instance.h.
#ifndef CORVANO_VIDEO_DECODER_H
#define CORVANO_VIDEO_DECODER_H

#include <atomic>
#include <functional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavutil/hwcontext.h>
}

struct playhandle_t;
struct block_t;

// Consecutive decode errors after which the decoder is opened afresh.
constexpr int kDecodeErrorsBeforeReopen = 5;
// A display block whose frame's first plane the producer allocated with
// av_malloc carries this data type; the consumer frees that plane too.
constexpr int kDisplayPlaneOwned = 1234;
// The deinterlacer's source time base, whatever the stream's rate.
constexpr int kDeinterlaceTimeBaseDen = 50;

// init_vcodec result when the input has no stream parameters to offer right
// now (its source is being re-opened): the packet is dropped, the task goes on.
constexpr int kVcodecNoStream = -2;

// Decoders opened by video tasks in this process, re-opens included.
extern std::atomic<int> g_vdec_opens;

int init_vcodec(playhandle_t* p, int* codec_id);
int Term_vcodec(playhandle_t* p);
int hw_decoder_init(AVCodecContext* ctx, enum AVHWDeviceType type);
// Walks the device types of this FFmpeg build in FFmpeg's order and, for
// each, the decoder's device configurations, calling try_device(type, surface
// format) until one returns 0 or more. Returns that result, or -1 when no
// device could be made.
int walk_hw_devices(const AVCodec* codec, const std::function<int(AVHWDeviceType, AVPixelFormat)>& try_device);
// Makes a device of this type; a failure is logged once per type on the
// decoder's error channel. FFmpeg's result.
int hw_device_create(AVBufferRef** device, AVHWDeviceType type);
// Logs, once per process, that a decoder offered no surface of the device's
// format.
void hw_report_no_surface();
enum AVPixelFormat get_hw_format(AVCodecContext* ctx, const enum AVPixelFormat* pix_fmts);
int copy_frame(AVCodecContext* ctx, AVFrame** frame);
int create_filter_graph(const AVFrame* frame, AVFilterContext** src, AVFilterContext** sink, AVFilterGraph** graph);

// Wraps a decoded frame in a display block (the block owns the frame until
// a consumer takes it), and frees a display block with its frame.
block_t* display_block_new(AVFrame* frame, uint64_t pts);
void display_block_free(block_t* b);

// The display task of an instance, for every input that makes pictures:
// started on the first picture (the window renderer with a window, the
// headless consumer without), stopped when the input ends, which also frees
// the pictures left in the display queue and the queue itself.
void display_task_start(playhandle_t* p, const char* name);
void display_task_stop(playhandle_t* p);
// Tells the host (video event callback) when the picture size changes.
void report_picture_size(playhandle_t* p, int width, int height);

#endif
