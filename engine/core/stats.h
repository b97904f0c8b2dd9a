// The statistics record is written by the decoder, display and input tasks
// while the host copies it on its own thread: every field goes through
// these, so each read and write is one atomic access. A copy may mix
// values from slightly different moments, which the host tolerates; it
// never sees a torn or stale-forever value.
#ifndef CORVANO_STATS_H
#define CORVANO_STATS_H

#include <stdint.h>

#include "corvanoapi.h"

inline void stat_add(int32_t* counter, int n) { __atomic_fetch_add(counter, n, __ATOMIC_RELAXED); }
inline void stat_set(int32_t* field, int32_t v) { __atomic_store_n(field, v, __ATOMIC_RELAXED); }
inline void stat_set(uint32_t* field, uint32_t v) { __atomic_store_n(field, v, __ATOMIC_RELAXED); }
inline int32_t stat_get(const int32_t* field) { return __atomic_load_n(field, __ATOMIC_RELAXED); }
inline uint32_t stat_get(const uint32_t* field) { return __atomic_load_n(field, __ATOMIC_RELAXED); }

// Field by field, each read atomically.
inline void stat_copy(const get_stream_info& from, get_stream_info* to) {
  to->inp_fps = stat_get(&from.inp_fps);
  to->imp_bitrate = stat_get(&from.imp_bitrate);
  to->inp_dec_error = stat_get(&from.inp_dec_error);
  to->inp_dec_frame = stat_get(&from.inp_dec_frame);
  to->inp_disp_frames = stat_get(&from.inp_disp_frames);
  to->protocol = stat_get(&from.protocol);
  to->v_codec = stat_get(&from.v_codec);
  to->a_codec = stat_get(&from.a_codec);
  to->a_sample_rate = stat_get(&from.a_sample_rate);
  to->a_bitrate = stat_get(&from.a_bitrate);
  to->a_channles = stat_get(&from.a_channles);
  to->a_bits_per_ch = stat_get(&from.a_bits_per_ch);
  to->d_codec = stat_get(&from.d_codec);
  to->d_bitrate = stat_get(&from.d_bitrate);
  to->d_packets = stat_get(&from.d_packets);
  to->transcode_tx_frames = stat_get(&from.transcode_tx_frames);
  to->src_ip_addr = stat_get(&from.src_ip_addr);
}

// Zeroes the record's counters and sizes, each with an atomic store.
inline void stat_reset(corvano_info_t* info) {
  get_stream_info* s = &info->get_strm_info;
  stat_set(&info->inp_width, 0);
  stat_set(&info->inp_height, 0);
  stat_set(&s->inp_fps, 0);
  stat_set(&s->imp_bitrate, 0);
  stat_set(&s->inp_dec_error, 0);
  stat_set(&s->inp_dec_frame, 0);
  stat_set(&s->inp_disp_frames, 0);
  stat_set(&s->protocol, 0);
  stat_set(&s->v_codec, 0);
  stat_set(&s->a_codec, 0);
  stat_set(&s->a_sample_rate, 0);
  stat_set(&s->a_bitrate, 0);
  stat_set(&s->a_channles, 0);
  stat_set(&s->a_bits_per_ch, 0);
  stat_set(&s->d_codec, 0);
  stat_set(&s->d_bitrate, 0);
  stat_set(&s->d_packets, 0);
  stat_set(&s->transcode_tx_frames, 0);
  stat_set(&s->src_ip_addr, 0u);
}

#endif
