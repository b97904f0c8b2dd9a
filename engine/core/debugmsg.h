// Developer diagnostics: "function.line text" lines on the debug output.
#ifndef CORVANO_DEBUGMSG_H
#define CORVANO_DEBUGMSG_H

// Writes one already formatted message to the debug output (standard error
// here, the engine has no Qt): the text as given.
void debug_output(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Installs the FFmpeg log callback that discards every FFmpeg message.
void debug_silence_ffmpeg(void);

#define DBG_MSG(fmt, ...) debug_output("%s.%d " fmt, __func__, __LINE__, ##__VA_ARGS__)

#endif
