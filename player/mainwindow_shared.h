// What the files of the main window share: the engine's action masks and
// the copying of texts into the engine's fixed fields.
#ifndef PLAYER_MAINWINDOW_SHARED_H
#define PLAYER_MAINWINDOW_SHARED_H

#include <string.h>

#include <QByteArray>
#include <QtGlobal>

#include "corvanoapi.h"

constexpr int kPlaybackMask = 1 << PLAYBACK_BIT;
constexpr int kPlaybackStreamingMask = 1 << PLAYBACK_STREAMING_BIT;
constexpr int kStreamingMask = 1 << STREAMING_BIT;
constexpr int kRecordMask = 1 << RECORD_BIT;

// Period of the check that a resize of the window has settled.
constexpr int kResizeSettleMs = 1;

// Copies at most size - 1 bytes and always terminates.
inline void copy_text(char* dst, size_t size, const QByteArray& src) {
  const size_t n = qMin(static_cast<size_t>(src.size()), size - 1);
  memcpy(dst, src.constData(), n);
  dst[n] = '\0';
}

#endif
