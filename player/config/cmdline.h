// The player's command line: "-url", "-size", "-pos", "-rec".
#ifndef PLAYER_CONFIG_CMDLINE_H
#define PLAYER_CONFIG_CMDLINE_H

#include <string>

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

class networkCfg;

// The element after the first one equal to `option` in [begin, end); null
// when the option is absent or is the last element.
char* getCmdOption(char** begin, char** end, const std::string& option);

// Applies a "-url" value to the network section (memory only). True when the
// value is a stream the player can start:
//   <rtsp>-<tcp|udp>://@<host>:<port>/<session.file>   RTSP
//   ts://@:<port>                                      MPEG-TS on a local port
//   ts://@<a.b.c.d>:<port>                             MPEG-TS from a group
bool apply_url_option(const QString& url, networkCfg* net);

// "-size" WxH and "-pos" X,Y; false (and nothing written) when malformed.
bool parse_size_option(const QString& text, QSize* size);
bool parse_pos_option(const QString& text, QPoint* pos);

// `wanted` (a window's outer rectangle) made to lie inside `area`: a side
// longer than the area's is cut to it, then the rectangle is moved in. An
// empty area leaves it alone.
QRect fit_window(const QRect& wanted, const QRect& area);

#endif
