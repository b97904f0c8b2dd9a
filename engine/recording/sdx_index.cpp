// Tag index (SDX) file: in-memory images shared through a process-wide
// registry, checked on reading and replaced atomically on writing.
#include "sdx_index.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "debugmsg.h"
#include "write_all.h"

struct sdx_file {
  int majic;
  std::string sdx_file_name;
  std::string base_name;
  int i_handle;
  int max_index;
  int sec;
  int reader_count;  // changed only under the registry lock
  int play_modefy_flag;
  bool recording;    // the recorder's own open is still among the readers
  std::mutex index_lock;
  std::vector<uint8_t> image;
  int tags_version;  // counts tag changes, so a save knows the table is new

  // A recording's index on disk: two files that take turns. The one under
  // the index's name is always whole; the spare (".tmp") is brought up to
  // date with what is new and then swapped in by one atomic exchange of the
  // two names. A kill at any moment so leaves a valid index, and a save
  // writes only what grew (twice) and the changed header fields.
  struct disk_copy_t {
    int fd = -1;
    int entries = 0;
    int tags_version = -1;
  } live, spare;
  bool exchange_works = true;
  bool save_failed_said = false;
};

namespace {

// Guards handle_list and every reader_count: a playback open finds a handle
// and counts itself in under the same lock a close takes to count itself
// out and free it, so no handle is freed while someone is finding it.
std::mutex g_registry_lock;
sdx_file* handle_list[kSdxRegistrySlots];

// Little-endian whatever the host: bytes 78 56 34 12 (hex) give 0x12345678. The casts come before
// the shifts because a byte promoted to int could overflow when shifted by 24.
uint32_t rd32(const uint8_t* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }
void wr32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}
// Holds 0 to 16777215, which as seconds is about 194 days; higher bits are not stored.
void wr24(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
}
uint32_t rd24(const uint8_t* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16; }

int get_i32(const std::vector<uint8_t>& img, int off) { return (int)rd32(img.data() + off); }
void set_i32(std::vector<uint8_t>& img, int off, int v) { wr32(img.data() + off, (uint32_t)v); }

// The recording's base: the SDX path without its extension. Only the final
// extension of the file name counts, never a dot inside a folder name.
std::string base_of(const std::string& sdx) {
  // "/rec.1/a.sdx" gives "/rec.1/a", while "/rec.1/a" comes back unchanged because its last dot
  // lies before the slash.
  size_t slash = sdx.rfind('/');
  size_t dot = sdx.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return sdx;
  return sdx.substr(0, dot);
}

// Answers -1 for a missing file, so callers can tell it from an empty one of size 0.
int64_t file_size(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return (int64_t)st.st_size;
}

// Total size of the recording: its split files "<base>NN.ts" when there are
// any, else the one file "<base>.ts". Capped at what the 32-bit field holds.
int calc_total_size(const std::string& base) {
  int64_t sum = 0;
  bool split = false;
  for (int i = 0; i < 100; ++i) {
    char suffix[16];
    snprintf(suffix, sizeof(suffix), "%02d.ts", i);
    int64_t s = file_size(base + suffix);
    // The numbering has to be unbroken from 00: with 00, 01 and 03 present only the first two are
    // counted.
    if (s < 0) break;
    split = true;
    sum += s;
    if (sum > INT32_MAX) return INT32_MAX;
  }
  if (!split) sum = file_size(base + ".ts");
  if (sum < 0) return 0;
  return sum > INT32_MAX ? INT32_MAX : (int)sum;
}

// Where a save writes before it puts the file in place.
std::string spare_name(const sdx_file* f) { return f->sdx_file_name + ".tmp"; }

size_t image_size(const sdx_file* f) {
  size_t size = (size_t)get_i32(f->image, kSdxOffIndexCount) * kSdxEntrySize + kSdxImageHeader;
  return size > f->image.size() ? f->image.size() : size;
}

// Stamps the image's checksum over what a save writes; its size.
size_t seal_image(sdx_file* f) {
  const size_t size = image_size(f);
  wr32(f->image.data() + kSdxOffChecksum, sdx_checksum(f->image.data() + 4, size - 4));
  return size;
}

// Writes the image beside the file and renames it over the old one, so a
// crash or a full disk never leaves a half-written index. Caller holds
// index_lock.
int write_image(sdx_file* f) {
  std::vector<uint8_t>& img = f->image;
  const size_t size = seal_image(f);
  const std::string tmp = spare_name(f);
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    DBG_MSG("cannot create %s: %s\n", tmp.c_str(), strerror(errno));
    return -1;
  }
  bool ok = write_all(fd, img.data(), size);
  ok = (fdatasync(fd) == 0) && ok;
  ok = (close(fd) == 0) && ok;
  if (ok && rename(tmp.c_str(), f->sdx_file_name.c_str()) == 0) {
    f->play_modefy_flag = 0;
    return 0;
  }
  DBG_MSG("cannot write %s: %s\n", f->sdx_file_name.c_str(), strerror(errno));
  unlink(tmp.c_str());
  return -1;
}

bool pwrite_all(int fd, const uint8_t* p, size_t n, off_t at) {
  while (n > 0) {
    ssize_t w = pwrite(fd, p, n, at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= (size_t)w;
    at += w;
  }
  return true;
}

void close_copy(sdx_file::disk_copy_t* c) {
  if (c->fd >= 0) close(c->fd);
  *c = sdx_file::disk_copy_t{};
}

// Writes the whole image into a new file at `path`.
bool write_whole(const sdx_file* f, const std::string& path, bool sync, sdx_file::disk_copy_t* c) {
  close_copy(c);
  c->fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (c->fd < 0) return false;
  bool ok = write_all(c->fd, f->image.data(), image_size(f)) && (!sync || fdatasync(c->fd) == 0);
  if (!ok) {
    const int err = errno;
    close_copy(c);
    unlink(path.c_str());
    errno = err;
    return false;
  }
  c->entries = get_i32(f->image, kSdxOffIndexCount);
  c->tags_version = f->tags_version;
  return true;
}

// Brings an existing copy up to the image: the entries it lacks, then the
// header fields (the whole header and tag table when a tag changed).
bool update_copy(const sdx_file* f, sdx_file::disk_copy_t* c, bool sync) {
  const uint8_t* img = f->image.data();
  const int count = get_i32(f->image, kSdxOffIndexCount);
  bool ok = true;
  if (count > c->entries) {
    off_t at = (off_t)kSdxImageHeader + (off_t)c->entries * kSdxEntrySize;
    ok = pwrite_all(c->fd, img + at, (size_t)(count - c->entries) * kSdxEntrySize, at);
  }
  if (ok && c->tags_version != f->tags_version) {
    ok = pwrite_all(c->fd, img, kSdxImageHeader, 0);
  } else if (ok) {
    // Checksum, revision, tag and entry counts; size, duration, split count.
    ok = pwrite_all(c->fd, img, kSdxOffIndexCount + 4, 0) &&
         pwrite_all(c->fd, img + kSdxOffRecordSize, 12, kSdxOffRecordSize);
  }
  ok = ok && (!sync || fdatasync(c->fd) == 0);
  if (ok) {
    c->entries = count;
    c->tags_version = f->tags_version;
  }
  return ok;
}

// Saves a recording's image (see disk_copy_t). Caller holds index_lock.
int save_recording(sdx_file* f, bool sync) {
  seal_image(f);
  const std::string spare = spare_name(f);
  bool ok;
  if (f->live.fd < 0) {
    // The first save: a whole file, put in place by a rename.
    ok = write_whole(f, spare, sync, &f->live) && rename(spare.c_str(), f->sdx_file_name.c_str()) == 0;
    if (!ok) {
      const int err = errno;
      close_copy(&f->live);
      unlink(spare.c_str());
      errno = err;
    }
  } else if (f->exchange_works) {
    ok = f->spare.fd >= 0 ? update_copy(f, &f->spare, sync) : write_whole(f, spare, sync, &f->spare);
    if (ok && renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, f->sdx_file_name.c_str(), RENAME_EXCHANGE) == 0) {
      std::swap(f->live, f->spare);
    } else if (ok) {
      // A file system without the exchange (NFS, FAT): the index is then
      // brought up to date in place, entries before the header.
      DBG_MSG("%s: no atomic exchange here (%s); saved in place\n", f->sdx_file_name.c_str(), strerror(errno));
      f->exchange_works = false;
      close_copy(&f->spare);
      unlink(spare.c_str());
      ok = update_copy(f, &f->live, sync);
    }
  } else {
    ok = update_copy(f, &f->live, sync);
  }
  if (ok) {
    f->play_modefy_flag = 0;
    return 0;
  }
  if (!f->save_failed_said) {
    f->save_failed_said = true;
    DBG_MSG("cannot write %s: %s\n", f->sdx_file_name.c_str(), strerror(errno));
  }
  return -1;
}

// The recording's files are done with: the spare goes, the index stays
// (or goes too when the recording is dropped).
void end_recording_files(sdx_file* f, bool remove_index) {
  const bool had_index = f->live.fd >= 0;
  close_copy(&f->live);
  if (f->spare.fd >= 0) {
    close_copy(&f->spare);
    unlink(spare_name(f).c_str());
  }
  if (remove_index && had_index) unlink(f->sdx_file_name.c_str());
}


// Caller holds g_registry_lock.
void register_handle(sdx_file* f) {
  f->i_handle = -1;
  for (int i = 0; i < kSdxRegistrySlots; ++i) {
    if (!handle_list[i]) {
      handle_list[i] = f;
      f->i_handle = i;
      return;
    }
  }
}

// Reads a whole regular file of bounded size; false on any short read.
bool read_whole(const char* path, std::vector<uint8_t>* out) {
  // O_NONBLOCK keeps the open from hanging on a named pipe, which the regular-file test then
  // rejects.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  // The size is bounded before the buffer is allocated, so an oversized file costs no memory.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= kSdxImageHeader &&
            st.st_size <= (off_t)kSdxImageHeader + (off_t)kSdxMaxEntries * kSdxEntrySize;
  if (ok) {
    out->resize((size_t)st.st_size);
    size_t got = 0;
    while (got < out->size()) {
      ssize_t r = read(fd, out->data() + got, out->size() - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += (size_t)r;
    }
    ok = got == out->size();
  }
  close(fd);
  return ok;
}

// The opener is counted as the first reader. The value-initialising new leaves the remaining plain
// fields zero or false.
sdx_file* new_handle(const char* name) {
  sdx_file* f = new sdx_file();
  f->majic = MAJIC;
  f->sdx_file_name = name;
  f->base_name = base_of(f->sdx_file_name);
  f->reader_count = 1;
  return f;
}

}  // namespace

// Plain byte sum, wrapping at 32 bits: bytes 1, 2 and 255 give 258.
uint32_t sdx_checksum(const uint8_t* data, size_t size) {
  uint32_t sum = 0;
  for (size_t i = 0; i < size; ++i) sum += data[i];
  return sum;
}

int sdx_check_image(const uint8_t* data, size_t size) {
  if (!data || size < (size_t)kSdxImageHeader) return 0;
  int32_t tags = (int32_t)rd32(data + kSdxOffTagsCount);
  int32_t count = (int32_t)rd32(data + kSdxOffIndexCount);
  if (tags < 0 || tags > kSdxMaxTags) return 0;
  if (count < 0 || count > kSdxMaxEntries) return 0;
  // Done in 64 bits so the product cannot overflow; both a truncated file and one with trailing
  // bytes are refused.
  if ((uint64_t)kSdxImageHeader + (uint64_t)count * kSdxEntrySize != size) return 0;
  return rd32(data) == sdx_checksum(data + 4, size - 4) ? 1 : 0;
}

// -1 when there is no regular file of at least header size, 0 when it cannot be read or fails the
// check, 1 when it is valid.
int is_valid_file(const char* path) {
  if (!path) return -1;
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < kSdxImageHeader) return -1;
  std::vector<uint8_t> img;
  if (!read_whole(path, &img)) return 0;
  return sdx_check_image(img.data(), img.size());
}

// Turns "/rec/a.ts" into "/rec/a.sdx" and succeeds only if that index exists and is valid. The
// path stays in out even when the index is refused.
int SdxCreateSdxFile(const char* record_path, char* out, size_t out_size) {
  if (!record_path || !out || out_size == 0) return -1;
  out[0] = '\0';
  std::string rec = record_path;
  size_t slash = rec.rfind('/');
  size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  // The recording's own extension: ".ts" ending its file name.
  if (rec.size() < name_start + 3 || rec.compare(rec.size() - 3, 3, ".ts") != 0) return -1;
  std::string sdx = rec.substr(0, rec.size() - 3) + ".sdx";
  if (sdx.size() >= out_size) return -1;
  memcpy(out, sdx.c_str(), sdx.size() + 1);
  return is_valid_file(out) == 1 ? 0 : -1;
}

sdx_handle_t SdxOpen(sdx_param param) {
  // One byte longer than the field, so a name filling it completely still ends in a terminator.
  char name[sizeof(param.sdx_file_name) + 1];
  memcpy(name, param.sdx_file_name, sizeof(param.sdx_file_name));
  name[sizeof(param.sdx_file_name)] = '\0';
  if (!name[0]) return nullptr;

  if (param.type == RECORDING_OPEN) {
    if (param.index_count < 0 || param.index_count > kSdxMaxEntries) return nullptr;
    sdx_file* f = new_handle(name);
    f->max_index = param.index_count;
    f->recording = true;
    // Entries are added as they come; the capacity only bounds the growth.
    f->image.assign(kSdxImageHeader, 0);
    // Once registered, a playback open of the same path string joins this handle and sees entries
    // as they are added. The file itself first appears at a save or at the close.
    std::lock_guard<std::mutex> reg(g_registry_lock);
    register_handle(f);
    return f;
  }
  if (param.type != PLAYBACK_OPEN) return nullptr;

  {
    std::lock_guard<std::mutex> reg(g_registry_lock);
    for (sdx_file* f : handle_list) {
      if (f && f->sdx_file_name == name) {
        f->reader_count += 1;
        return f;
      }
    }
  }
  // Read and checked without the registry lock, so a slow disk does not hold up other opens and
  // closes. That gap is why the list is searched again below.
  std::vector<uint8_t> img;
  if (!read_whole(name, &img) || !sdx_check_image(img.data(), img.size())) return nullptr;
  sdx_file* f = new_handle(name);
  f->image.swap(img);
  f->sec = get_i32(f->image, kSdxOffDuration);
  std::lock_guard<std::mutex> reg(g_registry_lock);
  // Another player may have loaded the same file meanwhile: share its image.
  for (sdx_file* other : handle_list) {
    if (other && other->sdx_file_name == name) {
      other->reader_count += 1;
      delete f;
      return other;
    }
  }
  register_handle(f);
  return f;
}

namespace {

// Closes one open of a handle; a recording's open writes its index (or,
// when `discard`, removes whatever its saves had written).
int close_handle(sdx_file* f, int type, bool discard) {
  if (!f) return -1;
  if (f->majic != MAJIC) {
    DBG_MSG("%s\n", "not an index handle");
    return -1;
  }
  std::unique_lock<std::mutex> reg(g_registry_lock);
  int left;
  {
    std::lock_guard<std::mutex> lk(f->index_lock);
    left = --f->reader_count;
    if (type == RECORDING_OPEN && f->recording) {
      f->recording = false;
      if (!discard) {
        set_i32(f->image, kSdxOffDuration, f->sec);
        set_i32(f->image, kSdxOffRecordSize, calc_total_size(f->base_name));
        save_recording(f, true);
      }
      end_recording_files(f, discard);
    } else if (type == PLAYBACK_OPEN && left == 0 && f->play_modefy_flag) {
      // Only the last user writes, and only a write clears the flag: tags
      // another player added must survive this one closing.
      write_image(f);
    }
    if (left == 0 && f->i_handle >= 0 && handle_list[f->i_handle] == f) handle_list[f->i_handle] = nullptr;
  }
  if (left == 0) {
    f->majic = 0;
    delete f;
  }
  return left;
}

}  // namespace

int SdxClose(sdx_handle_t f, int type) { return close_handle(f, type, false); }

int SdxDiscard(sdx_handle_t f) { return close_handle(f, RECORDING_OPEN, true); }

int SdxSave(sdx_handle_t f) {
  if (!f || f->majic != MAJIC) return -1;
  std::lock_guard<std::mutex> lk(f->index_lock);
  if (!f->recording) return -1;
  set_i32(f->image, kSdxOffDuration, f->sec);
  return save_recording(f, false);
}

int SdxWriteIndex(sdx_handle_t f, int64_t rec_pos, int rec_sec, int split_index) {
  if (!f || f->majic != MAJIC) return -1;
  std::lock_guard<std::mutex> lk(f->index_lock);
  int count = get_i32(f->image, kSdxOffIndexCount);
  // A full index leaves the duration at the last stored entry.
  if (count >= f->max_index) return -1;
  f->sec = rec_sec;
  set_i32(f->image, kSdxOffDuration, rec_sec);
  size_t at = (size_t)kSdxImageHeader + (size_t)count * kSdxEntrySize;
  f->image.resize(at + kSdxEntrySize);
  uint8_t* e = f->image.data() + at;
  uint64_t off = (uint64_t)rec_pos;
  // The offset is stored low half first: 5000000000 is 0x12A05F200, stored as 0x2A05F200 and then
  // 1.
  wr32(e, (uint32_t)off);
  wr32(e + 4, (uint32_t)(off >> 32));
  e[8] = (uint8_t)split_index;
  wr24(e + 9, (uint32_t)rec_sec);
  set_i32(f->image, kSdxOffIndexCount, count + 1);
  return 0;
}

int SdxSetTag(sdx_handle_t f, unsigned second) {
  if (!f || f->majic != MAJIC) return -1;
  std::lock_guard<std::mutex> lk(f->index_lock);
  int tags = get_i32(f->image, kSdxOffTagsCount);
  if (tags < 0 || tags >= kSdxMaxTags) return 0;
  wr24(f->image.data() + kSdxOffTags + 4 * tags, second);
  set_i32(f->image, kSdxOffTagsCount, tags + 1);
  f->play_modefy_flag = 1;
  f->tags_version++;
  return 0;
}

int SdxGetTag(sdx_handle_t f, int i) {
  if (!f || f->majic != MAJIC) return -1;
  if (i < 0 || i >= kSdxMaxTags) return -1;
  std::lock_guard<std::mutex> lk(f->index_lock);
  if (i >= get_i32(f->image, kSdxOffTagsCount)) return -1;
  return (int)rd24(f->image.data() + kSdxOffTags + 4 * i);
}

int SdxIsRecording(sdx_handle_t f) {
  if (!f || f->majic != MAJIC) return 0;
  std::lock_guard<std::mutex> reg(g_registry_lock);
  // The recorder alone does not count: the answer is 1 only while somebody else shares its handle.
  return f->recording && f->reader_count > 1 ? 1 : 0;
}

int SdxGetTotalSec(sdx_handle_t f, int* total_sec) {
  if (!f || f->majic != MAJIC || !total_sec) return -1;
  std::lock_guard<std::mutex> lk(f->index_lock);
  *total_sec = get_i32(f->image, kSdxOffDuration);
  return 0;
}

int SdxIndexCount(sdx_handle_t f) {
  if (!f || f->majic != MAJIC) return -1;
  std::lock_guard<std::mutex> lk(f->index_lock);
  return get_i32(f->image, kSdxOffIndexCount);
}

// Either output may be null. The entry is copied out under the lock because a running recording
// may move the image when it grows.
int SdxGetEntry(sdx_handle_t f, int i, uint64_t* offset, int* second) {
  if (!f || f->majic != MAJIC) return -1;
  std::lock_guard<std::mutex> lk(f->index_lock);
  if (i < 0 || i >= get_i32(f->image, kSdxOffIndexCount)) return -1;
  const uint8_t* e = f->image.data() + kSdxImageHeader + (size_t)i * kSdxEntrySize;
  if (offset) *offset = (uint64_t)rd32(e) | (uint64_t)rd32(e + 4) << 32;
  if (second) *second = (int)rd24(e + 9);
  return 0;
}
