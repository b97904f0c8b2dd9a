// Audio: the decoder task opens the decoder and the output device; SDL's pull
// callback decodes the queued packets and converts them to the device format.
// Also the host's one-shot sound file player.
#include "audio.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/common.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}
#include <SFML/Audio.hpp>

#include "av_owners.h"
#include "debugmsg.h"
#include "stats.h"

std::atomic<audio_device_open_t> g_audio_device_open{SDL_OpenAudioDevice};
std::atomic<audio_output_tap_t> g_audio_output_tap{nullptr};

namespace {

// Carry-over of converted bytes that did not fit into one callback's output.
constexpr int kCarryOverSize = 576000;
// Most samples per channel one frame may convert into aud_buff.
constexpr int kMaxConvertSamples = 192000;
// Fewest samples per device buffer; above it the buffer holds about 1/30 s.
constexpr int kMinDeviceSamples = 512;
constexpr int kMaxCallbacksPerSec = 30;
// The callback waits this long for a packet before playing silence.
constexpr int kPacketWaitMs = 10;
// More packets than this waiting while the output is behind (just started,
// or deeper than this for kLagMs): drop them all once and play the newest.
constexpr int kLatencyCutPackets = 4;
// A queue that stays deeper than the cut this long is lag, not a burst:
// senders that pack many audio frames into one PES deliver bursts of 10 and
// more packets that drain within a few callbacks.
constexpr int64_t kLagMs = 1000;
// The decoder task checks its run flag this often.
constexpr unsigned kTaskSleepMs = 50;

// Channel count to try after a refused one (index capped at 7), and the
// rates to fall back to, lowest last tried.
constexpr int next_nb_channels[] = {0, 0, 1, 6, 2, 6, 4, 6};
constexpr int next_sample_rates[] = {0, 44100, 48000, 96000, 192000};

// An owned channel layout (some layouts hold an allocated channel map).
struct Layout {
  AVChannelLayout l{};
  Layout() = default;
  Layout(const Layout&) = delete;
  Layout& operator=(const Layout&) = delete;
  ~Layout() { av_channel_layout_uninit(&l); }
};

// Per instance, kept from the first audio start to close.
struct audio_state_t {
  // The formats the kept resampler converts between: it is rebuilt only
  // when a frame or the device asks for different ones.
  AVChannelLayout in_layout{};
  int in_fmt = AV_SAMPLE_FMT_NONE;
  int in_rate = 0;
  AVChannelLayout out_layout{};
  int out_rate = 0;
  // Scratch packet of the callback: the decoder wants zeroed padding behind
  // the payload, which blocks do not carry.
  packet_ptr pkt{av_packet_alloc()};
  // Since when the queue has been deeper than the cut; -1 while it is not.
  int64_t deep_since_ms = -1;

  ~audio_state_t() {
    av_channel_layout_uninit(&in_layout);
    av_channel_layout_uninit(&out_layout);
  }
};

audio_state_t* state_of(playhandle_t* p) {
  if (!p->audio_priv) p->audio_priv = new (std::nothrow) audio_state_t();
  return static_cast<audio_state_t*>(p->audio_priv);
}

// FFmpeg's default layout for n channels, as a native layout without the
// stereo-downmix bits; an unordered layout where FFmpeg has no default.
void default_layout(AVChannelLayout* out, int nb_channels) {
  av_channel_layout_uninit(out);
  av_channel_layout_default(out, nb_channels);
  if (out->order == AV_CHANNEL_ORDER_NATIVE) {
    uint64_t mask = out->u.mask & ~(uint64_t)AV_CH_LAYOUT_STEREO_DOWNMIX;
    av_channel_layout_uninit(out);
    av_channel_layout_from_mask(out, mask);
  }
}

int64_t layout_mask(const AVChannelLayout& l) {
  return l.order == AV_CHANNEL_ORDER_NATIVE ? (int64_t)l.u.mask : 0;
}

void copy_layout(AVChannelLayout* dst, const AVChannelLayout& src) {
  av_channel_layout_uninit(dst);
  if (av_channel_layout_copy(dst, &src) < 0) *dst = AVChannelLayout{};
}

// Keeps the instance's resampler converting from the given input format to
// the device format; rebuilds it only when either side changed. 0 when a
// resampler is ready.
int ensure_resampler(playhandle_t* p, const AVChannelLayout& in_layout_given, int in_fmt, int in_rate) {
  audio_state_t* st = state_of(p);
  if (!st || in_rate <= 0 || in_fmt < 0 || in_fmt >= AV_SAMPLE_FMT_NB || in_layout_given.nb_channels <= 0)
    return -1;
  if (p->audio_params.freq <= 0 || p->audio_params.channels <= 0) return -1;

  Layout in, out;
  if (in_layout_given.order == AV_CHANNEL_ORDER_NATIVE)
    copy_layout(&in.l, in_layout_given);
  else
    default_layout(&in.l, in_layout_given.nb_channels);
  if (p->audio_params.channel_layout)
    av_channel_layout_from_mask(&out.l, (uint64_t)p->audio_params.channel_layout);
  if (out.l.nb_channels != p->audio_params.channels) default_layout(&out.l, p->audio_params.channels);

  bool same = p->swr && st->in_fmt == in_fmt && st->in_rate == in_rate && st->out_rate == p->audio_params.freq &&
              av_channel_layout_compare(&st->in_layout, &in.l) == 0 &&
              av_channel_layout_compare(&st->out_layout, &out.l) == 0;
  if (same) return 0;

  swr_free(&p->swr);
  copy_layout(&st->in_layout, in.l);
  copy_layout(&st->out_layout, out.l);
  st->in_fmt = in_fmt;
  st->in_rate = in_rate;
  st->out_rate = p->audio_params.freq;
  SwrContext* swr = nullptr;
  if (swr_alloc_set_opts2(&swr, &out.l, AV_SAMPLE_FMT_S16, p->audio_params.freq, &in.l, (AVSampleFormat)in_fmt,
                          in_rate, 0, nullptr) < 0 ||
      swr_init(swr) < 0) {
    av_log(nullptr, AV_LOG_ERROR, "Cannot create sample rate converter for conversion of %d Hz %s %d channels!\n",
           in_rate, av_get_sample_fmt_name((AVSampleFormat)in_fmt), in.l.nb_channels);
    swr_free(&swr);
    return -1;
  }
  p->swr = swr;
  return 0;
}

// --- carry-over of converted bytes between callbacks

int take_carry_over(playhandle_t* p, uint8_t* out, int len) {
  int n = std::min(p->audio_input_buff_count, len);
  if (n <= 0 || !p->audio_input_buff_p) return 0;
  memcpy(out, p->audio_input_buff_p, (size_t)n);
  p->audio_input_buff_count -= n;
  memmove(p->audio_input_buff_p, p->audio_input_buff_p + n, (size_t)p->audio_input_buff_count);
  return n;
}

void keep_carry_over(playhandle_t* p, const uint8_t* data, int n) {
  if (!p->audio_input_buff_p) return;
  // What does not fit is dropped: the output already lags by seconds then.
  n = std::min(n, p->audio_input_buff_size - p->audio_input_buff_count);
  if (n <= 0) return;
  memcpy(p->audio_input_buff_p + p->audio_input_buff_count, data, (size_t)n);
  p->audio_input_buff_count += n;
}

// Hands every frame the decoder has ready to the output, the rest to the
// carry-over. False on a decode error.
bool drain_frames(playhandle_t* p, AVCodecContext* ctx, AVFrame* frame, uint8_t* out, int len, int* done) {
  int ret;
  while ((ret = avcodec_receive_frame(ctx, frame)) >= 0) {
    uint8_t* converted = nullptr;
    int n = convert_audio_samples(p, frame, &converted);
    av_frame_unref(frame);
    if (n <= 0) continue;
    int fit = std::min(n, len - *done);
    memcpy(out + *done, converted, (size_t)fit);
    *done += fit;
    keep_carry_over(p, converted + fit, n - fit);
  }
  return ret == AVERROR(EAGAIN) || ret == AVERROR_EOF;
}

// Decodes one block (and releases it). False on a decode error.
bool decode_block(playhandle_t* p, block_t* b, uint8_t* out, int len, int* done) {
  task_decode_t& s = p->task_decode[DECODE_STREAM_AUDIO];
  audio_state_t* st = static_cast<audio_state_t*>(p->audio_priv);
  AVCodecContext* ctx = s.p_context;
  AVFrame* frame = s.p_frame_dest;
  AVPacket* pkt = st ? st->pkt.get() : nullptr;
  // An empty packet would put the decoder into draining for good.
  if (!ctx || !frame || !pkt || b->i_buffer <= 0 || av_new_packet(pkt, b->i_buffer) < 0) {
    block_Release(b);
    return true;
  }
  memcpy(pkt->data, b->p_buffer, (size_t)b->i_buffer);
  block_Release(b);

  int ret = avcodec_send_packet(ctx, pkt);
  if (ret == AVERROR(EAGAIN)) {
    if (!drain_frames(p, ctx, frame, out, len, done)) {
      av_packet_unref(pkt);
      return false;
    }
    ret = avcodec_send_packet(ctx, pkt);
  }
  av_packet_unref(pkt);
  if (ret < 0) return false;
  return drain_frames(p, ctx, frame, out, len, done);
}

// --- decoder task

// A decoder for the stream the slot serves, opened; null when the stream
// has no parameters or no decoder exists for it.
codec_context_ptr open_decoder(playhandle_t* p, int stream_index) {
  // The input swaps its demuxer context under the codec lock: read the
  // stream's parameters under it too, never from a context being freed.
  const AVCodec* codec = nullptr;
  codec_context_ptr ctx;
  {
    codec_lock_t lock(p);
    AVFormatContext* fmt = p->avformat;
    if (!fmt || stream_index < 0 || (unsigned)stream_index >= fmt->nb_streams) return nullptr;
    const AVCodecParameters* par = fmt->streams[stream_index]->codecpar;
    if (!par || par->codec_type != AVMEDIA_TYPE_AUDIO) return nullptr;
    codec = avcodec_find_decoder(par->codec_id);
    if (!codec) return nullptr;
    ctx.reset(avcodec_alloc_context3(codec));
    if (ctx && avcodec_parameters_to_context(ctx.get(), par) < 0) ctx.reset();
  }
  if (!ctx) return nullptr;
  ctx->request_sample_fmt = AV_SAMPLE_FMT_S16;
  ctx->opaque = p;
  int ret = -1;
  {
    codec_lock_t lock(p);
    ret = avcodec_open2(ctx.get(), codec, nullptr);
  }
  if (ret < 0) {
    DBG_MSG("cannot open audio decoder %s\n", codec->name);
    return nullptr;
  }
  return ctx;
}

void close_device(playhandle_t* p) {
  if (!p->aud_device) return;
  SDL_PauseAudioDevice(p->aud_device, 1);
  // Returns only once the callback has finished for good.
  SDL_CloseAudioDevice(p->aud_device);
  p->aud_device = 0;
}

void report_stream(playhandle_t* p, const AVCodecContext* ctx) {
  get_stream_info& info = p->cur_info.get_strm_info;
  stat_set(&info.a_codec, ctx->codec_id);
  stat_set(&info.a_sample_rate, ctx->sample_rate);
  stat_set(&info.a_channles, ctx->ch_layout.nb_channels);
  stat_set(&info.a_bits_per_ch, 16);
  stat_set(&info.a_bitrate, 0);
}

}  // namespace

void* audio_task_decode(void* param) {
  playhandle_t* p = static_cast<playhandle_t*>(param);
  task_decode_t& s = p->task_decode[DECODE_STREAM_AUDIO];

  bytes_ptr carry(static_cast<uint8_t*>(malloc(kCarryOverSize)));
  codec_context_ptr ctx = carry ? open_decoder(p, s.i_stream) : nullptr;
  frame_ptr frame(ctx ? av_frame_alloc() : nullptr);
  audio_state_t* st = frame ? state_of(p) : nullptr;
  if (st && st->pkt) {
    p->audio_input_buff_count = 0;
    p->audio_input_buff_size = kCarryOverSize;
    p->audio_input_buff_p = carry.get();
    s.p_codec = ctx->codec;
    s.p_frame_dest = frame.get();
    s.p_context = ctx.get();
    sdl_audio_open(p, layout_mask(ctx->ch_layout), ctx->ch_layout.nb_channels, ctx->sample_rate, ctx->sample_fmt);
    report_stream(p, ctx.get());
    p->audio_reset_state = 1;
    st->deep_since_ms = -1;
    if (p->aud_device) SDL_PauseAudioDevice(p->aud_device, 0);
  }

  while (s.active_task_decode.load()) {
    if (p->aud_device) {
      OS_MSleep(kTaskSleepMs);
    } else {
      // No decoder or no device: nothing pulls the queue, so drop what
      // arrives instead of letting it grow for the life of the stream.
      block_Release(block_FifoGetTimeout(s.p_qdecode, kTaskSleepMs));
    }
  }

  close_device(p);
  s.p_context = nullptr;
  s.p_codec = nullptr;
  s.p_frame_dest = nullptr;
  p->audio_input_buff_p = nullptr;
  p->audio_input_buff_count = 0;
  p->audio_input_buff_size = 0;
  if (ctx) {
    codec_lock_t lock(p);
    ctx.reset();
  }
  // SDL keeps per-thread data (its error text) for threads it did not
  // create until told to let it go.
  SDL_TLSCleanup();
  return nullptr;
}

int sdl_audio_open(playhandle_t* p, int64_t wanted_channel_layout, int wanted_nb_channels, int wanted_sample_rate,
                   int wanted_sample_fmt) {
  Layout layout;
  if (wanted_channel_layout) av_channel_layout_from_mask(&layout.l, (uint64_t)wanted_channel_layout);
  if (!wanted_channel_layout || layout.l.nb_channels != wanted_nb_channels) {
    if (wanted_nb_channels > 0) default_layout(&layout.l, wanted_nb_channels);
  }
  wanted_nb_channels = layout.l.nb_channels;
  // SDL counts channels in a byte.
  if (wanted_sample_rate <= 0 || wanted_nb_channels <= 0 || wanted_nb_channels > 255) {
    av_log(nullptr, AV_LOG_ERROR, "Invalid sample rate or channel count!\n");
    return -1;
  }
  // The stream's own format is what the resampler takes in, whatever the
  // device ends up accepting.
  Layout stream_layout;
  copy_layout(&stream_layout.l, layout.l);

  int rate_idx = FF_ARRAY_ELEMS(next_sample_rates) - 1;
  while (rate_idx > 0 && next_sample_rates[rate_idx] >= wanted_sample_rate) rate_idx--;

  SDL_AudioSpec wanted{};
  wanted.freq = wanted_sample_rate;
  wanted.channels = (Uint8)wanted_nb_channels;
  wanted.format = AUDIO_S16SYS;
  wanted.silence = 0;
  wanted.samples = (Uint16)std::max(kMinDeviceSamples, 2 << av_log2((unsigned)(wanted.freq / kMaxCallbacksPerSec)));
  wanted.callback = audio_callback;
  wanted.userdata = p;

  SDL_AudioSpec spec{};
  SDL_AudioDeviceID dev;
  audio_device_open_t open_device = g_audio_device_open.load();
  // No changes allowed: SDL converts to what the hardware takes itself.
  while (!(dev = open_device(nullptr, 0, &wanted, &spec, 0))) {
    av_log(nullptr, AV_LOG_WARNING, "SDL_OpenAudio (%d channels, %d Hz): %s\n", wanted.channels, wanted.freq,
           SDL_GetError());
    wanted.channels = (Uint8)next_nb_channels[std::min(7, (int)wanted.channels)];
    if (!wanted.channels) {
      wanted.freq = next_sample_rates[rate_idx--];
      wanted.channels = (Uint8)wanted_nb_channels;
      if (!wanted.freq) {
        av_log(nullptr, AV_LOG_ERROR, "No more combinations to try, audio open failed\n");
        return -1;
      }
    }
    default_layout(&layout.l, wanted.channels);
  }
  p->aud_device = dev;

  if (spec.format != AUDIO_S16SYS)
    av_log(nullptr, AV_LOG_ERROR, "SDL advised audio format %d is not supported!\n", spec.format);
  if (spec.channels != wanted.channels) {
    default_layout(&layout.l, spec.channels);
    if (layout.l.order != AV_CHANNEL_ORDER_NATIVE) {
      av_log(nullptr, AV_LOG_ERROR, "SDL advised channel count %d is not supported!\n", spec.channels);
      // A device we cannot feed must not start pulling.
      close_device(p);
      return -1;
    }
  }

  p->audio_params.fmt = AV_SAMPLE_FMT_S16;
  p->audio_params.freq = spec.freq;
  p->audio_params.channel_layout = layout_mask(layout.l);
  p->audio_params.channels = layout.l.nb_channels;
  p->audio_params.frame_size = av_samples_get_buffer_size(nullptr, layout.l.nb_channels, 1, AV_SAMPLE_FMT_S16, 1);
  p->audio_params.bytes_per_sec =
      av_samples_get_buffer_size(nullptr, layout.l.nb_channels, spec.freq, AV_SAMPLE_FMT_S16, 1);
  if (p->audio_params.frame_size <= 0 || p->audio_params.bytes_per_sec <= 0) {
    av_log(nullptr, AV_LOG_ERROR, "av_samples_get_buffer_size failed\n");
    close_device(p);
    return -1;
  }

  ensure_resampler(p, stream_layout.l, wanted_sample_fmt, wanted_sample_rate);
  return (int)spec.size;
}

namespace {

// Marks the output as behind once the queue has stayed deeper than the cut
// for kLagMs.
void watch_lag(playhandle_t* p, block_fifo_t* q) {
  audio_state_t* st = static_cast<audio_state_t*>(p->audio_priv);
  if (!st) return;
  int64_t now = OS_GetKHClock();
  if (block_FifoCount(q) <= kLatencyCutPackets) {
    st->deep_since_ms = -1;
  } else if (st->deep_since_ms < 0) {
    st->deep_since_ms = now;
  } else if (now - st->deep_since_ms >= kLagMs) {
    p->audio_reset_state = 1;
    st->deep_since_ms = -1;
  }
}

}  // namespace

void audio_callback(void* opaque, uint8_t* out, int len) {
  playhandle_t* p = static_cast<playhandle_t*>(opaque);
  task_decode_t& s = p->task_decode[DECODE_STREAM_AUDIO];
  int done = 0;
  // SDL does not clear the buffer: whatever is not written plays again.
  if (s.active_task_decode.load()) {
    watch_lag(p, s.p_qdecode);
    done = take_carry_over(p, out, len);
    while (done < len && s.active_task_decode.load()) {
      block_t* b = block_FifoGetTimeout(s.p_qdecode, kPacketWaitMs);
      if (b && block_FifoCount(s.p_qdecode) > kLatencyCutPackets && p->audio_reset_state == 1) {
        // The output is behind: jump to the newest audio, accepting a glitch.
        block_Release(b);
        block_FifoEmpty(s.p_qdecode);
        p->audio_reset_state = 0;
        continue;
      }
      if (!b) break;
      // Playing in step now: a later burst is heard, not cut.
      p->audio_reset_state = 0;
      stat_add(&p->cur_info.get_strm_info.a_bitrate, 1);
      if (!decode_block(p, b, out, len, &done)) break;
    }
  }
  if (done < len) memset(out + done, 0, (size_t)(len - done));
  if (audio_output_tap_t tap = g_audio_output_tap.load()) tap(p, out, len);
}

int convert_audio_samples(playhandle_t* p, AVFrame* frame, uint8_t** out) {
  if (!frame || frame->nb_samples <= 0 || !frame->extended_data || !frame->extended_data[0] || !p->aud_buff)
    return 0;
  if (ensure_resampler(p, frame->ch_layout, frame->format, frame->sample_rate) != 0 || !p->swr) return 0;
  int frame_size = p->audio_params.frame_size;
  if (frame_size <= 0) return 0;
  // aud_buff bounds the samples as well when the device has many channels.
  int max_samples = std::min(kMaxConvertSamples, kAudioBuffSize / frame_size);
  uint8_t* dst[1] = {p->aud_buff};
  int n = swr_convert(p->swr, dst, max_samples, const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
  if (n <= 0) return 0;
  *out = p->aud_buff;
  return n * frame_size;
}

void audio_instance_free(playhandle_t* p) {
  if (!p) return;
  swr_free(&p->swr);
  delete static_cast<audio_state_t*>(p->audio_priv);
  p->audio_priv = nullptr;
}

int corvano_get_audio_ch_count(corvano_handle_t h) {
  playhandle_t* p = instance_of(h);
  return p ? p->audio_ch_count.load() : no_instance_result(h, 0);
}

void corvano_set_active_audio_ch(corvano_handle_t h, int ch) {
  playhandle_t* p = instance_of(h);
  // A negative number would select no stream at all.
  if (p && ch >= 0 && ch < p->audio_ch_count.load()) p->active_audio_ch = ch;
}

int corvano_get_active_audio_ch(corvano_handle_t h) {
  playhandle_t* p = instance_of(h);
  return p ? p->active_audio_ch.load() : no_instance_result(h, 0);
}

int corvano_play_sound(const char* file_name, int ms) {
  if (!file_name) return -1;
  try {
    sf::SoundBuffer buffer;
    if (!buffer.loadFromFile(file_name)) return -1;
    sf::Sound sound(buffer);
    sound.play();
    OS_MSleep((unsigned)std::max(ms, 0));
    // Destroying the sound stops it.
  } catch (...) {
    return -1;
  }
  return 0;
}
