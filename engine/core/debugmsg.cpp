#include "debugmsg.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

extern "C" {
#include <libavutil/log.h>
}

namespace {

// The debug echo is quiet unless CORVANO_DEBUG is set, so a host's terminal
// is not flooded; developers switch it on when they need it.
bool debug_enabled() {
  static const bool on = getenv("CORVANO_DEBUG") != nullptr;
  return on;
}

void discard_ffmpeg_log(void*, int, const char*, va_list) {}

}  // namespace

void debug_output(const char* format, ...) {
  if (!debug_enabled()) return;
  va_list ap;
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
}

void debug_silence_ffmpeg(void) { av_log_set_callback(discard_ffmpeg_log); }
