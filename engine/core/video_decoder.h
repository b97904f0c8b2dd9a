// Video decoder internals that the display, the file player and the tests
// reach; the display-block helpers inputs use are in input_api.h. The task
// itself (video_task_decode) is declared in instance.h.
#ifndef CORVANO_VIDEO_DECODER_H
#define CORVANO_VIDEO_DECODER_H

#include <atomic>
#include <functional>

#include "input_api.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavutil/hwcontext.h>
}

struct playhandle_t;
struct block_t;

// Consecutive decode errors after which the decoder is opened afresh.
constexpr int kDecodeErrorsBeforeReopen = 5;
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

#endif
