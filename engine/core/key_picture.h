// What an H.264 or H.265 access unit holds, read from its NAL unit headers:
// a picture a decoder can start from, a picture that needs earlier ones,
// only parameter sets and messages, or bytes that are no NAL units at all.
// A pure function over bytes; the video decoder uses it to skip the
// pictures before the first key picture of a stream it joined.
#ifndef CORVANO_KEY_PICTURE_H
#define CORVANO_KEY_PICTURE_H

#include <stddef.h>
#include <stdint.h>

enum class access_unit_t {
  other_codec,  // not H.264 or H.265: nothing is known
  garbage,      // no NAL unit in it
  no_picture,   // NAL units, but no slice (parameter sets, SEI, delimiters)
  picture,      // slices of a picture that refers to earlier pictures
  key_picture,  // an IDR/IRAP or intra picture, or a recovery point
};

// extradata is the stream's codec configuration: when it is an avcC/hvcC
// record, the payload may hold length-prefixed NAL units instead of start
// codes. Either may be null/empty.
access_unit_t classify_access_unit(int codec_id, const uint8_t* extradata, size_t extradata_size,
                                   const uint8_t* data, size_t size);

#endif
