// The precision time stamp of a KLV metadata packet (the UAS datalink local
// set): finding it, and reading the BER lengths on the way. Plain bytes in,
// no Qt, so the parser can be fuzzed on its own.
#ifndef PLAYER_KLV_TIME_H
#define PLAYER_KLV_TIME_H

#include <stdint.h>

// Universal key of the UAS datalink local set.
constexpr int kKlvKeySize = 16;
extern const uint8_t kUasLocalSetKey[kKlvKeySize];
// Local-set tag of the precision time stamp: 8 bytes, microseconds since
// 1970, big-endian.
constexpr int kKlvTagPrecisionTime = 2;
constexpr int kKlvPrecisionTimeSize = 8;
// A BER long form names 1 to this many length bytes.
constexpr int kKlvMaxLengthBytes = 4;

// Decodes the BER length that starts at buf[*pos] and moves *pos past it.
// Short form: one byte below 128. Long form: 0x80 | n, then n (1 to 4)
// big-endian bytes. -1 when the length field runs past `size` bytes or uses
// more than 4 length bytes (or none); the packet's parse ends there.
int key_get_len(const uint8_t* buf, int size, int* pos);

// Looks for the precision time stamp in one packet of `size` bytes. True
// with *stamp_us set when the packet starts with the local-set key and holds
// tag 2 with its 8 bytes; items are skipped by their lengths, and any length
// that runs past the packet ends the search.
bool klv_precision_time(const uint8_t* buf, int size, int64_t* stamp_us);

// Milliseconds from the packet's time to its time stamp, as the player keeps
// it: stamp / 1000 - packet time, cut to 32 bits.
int32_t klv_time_diff_ms(int64_t stamp_us, int64_t packet_time_ms);

#endif
