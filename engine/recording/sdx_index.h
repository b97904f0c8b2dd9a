// Tag index of a recording: a ".sdx" file beside the TS file with a header,
// up to 128 user tags (seconds) and one entry per recorded video key frame.
// Open images are shared through a small process-wide registry, so a player
// that opens the index of a recording still being written sees the
// recorder's live image and its growing length.
#ifndef CORVANO_SDX_INDEX_H
#define CORVANO_SDX_INDEX_H

#include <stddef.h>
#include <stdint.h>

constexpr int SDX_HEADER_SIZE = 1024;
// Header and tag table: where the entries begin.
constexpr int kSdxImageHeader = 1536;
constexpr int kSdxEntrySize = 12;
constexpr int kSdxMaxTags = 128;
constexpr int kSdxRegistrySlots = 10;
constexpr int MAJIC = 0x12345;
// Largest index a file may claim: a day of key frames four times a second
// and then some; a longer claim is a damaged file, not a recording.
constexpr int kSdxMaxEntries = 16 * 1024 * 1024;

enum { RECORDING_OPEN = 0, PLAYBACK_OPEN = 1 };

// Byte offsets of the header fields (all little-endian).
enum {
  kSdxOffChecksum = 0,
  kSdxOffRevision = 4,
  kSdxOffTagsCount = 8,
  kSdxOffIndexCount = 12,
  kSdxOffRecordSize = 100,
  kSdxOffDuration = 104,
  kSdxOffTags = 1024,
};

struct sdx_param {
  int type;
  char sdx_file_name[200];
  int index_count;
  char record_file_name[200];
};

struct sdx_file;
typedef sdx_file* sdx_handle_t;

sdx_handle_t SdxOpen(sdx_param param);
// Returns how many opens still share the handle, -1 for a null handle.
int SdxClose(sdx_handle_t h, int type);
int SdxWriteIndex(sdx_handle_t h, int64_t rec_pos, int rec_sec, int split_index);
int SdxSetTag(sdx_handle_t h, unsigned second);
int SdxGetTag(sdx_handle_t h, int i);
int SdxIsRecording(sdx_handle_t h);
int SdxGetTotalSec(sdx_handle_t h, int* total_sec);
// Saves a recording's index now: what grew since the last save, so a save
// costs about what the index grew by. The file under the index's name is
// whole and valid at every moment, also when the program is killed during
// a save. 0, or -1 when it could not be written (or h is no recording).
// The recorder saves from time to time so that a crash leaves an index.
int SdxSave(sdx_handle_t h);
// Closes a recording's open without keeping an index: removes what its
// saves wrote. For a recording that ends with nothing in it.
int SdxDiscard(sdx_handle_t h);
// Number of entries and the offset/second of entry i (for tests and seeks);
// -1 when i is out of range.
int SdxIndexCount(sdx_handle_t h);
int SdxGetEntry(sdx_handle_t h, int i, uint64_t* offset, int* second);

// 1 valid, 0 bad checksum, inconsistent counts or unreadable, -1 missing,
// too short or not a regular file.
int is_valid_file(const char* path);
// out receives the SDX path of a recording (its final ".ts" replaced);
// 0 when a valid SDX file exists there, -1 otherwise. Creates no file.
int SdxCreateSdxFile(const char* record_path, char* out, size_t out_size);

// Checks a whole file image: 1 when its length matches its counts, the tag
// count is 0..128 and the checksum agrees; else 0. Pure, for any bytes.
int sdx_check_image(const uint8_t* data, size_t size);
// Checksum of a buffer: wrapping sum of its bytes.
uint32_t sdx_checksum(const uint8_t* data, size_t size);

#endif
