/*
 * Turns command-line text into typed values: stream addresses into network settings, size and
 * position text into Qt geometry. The functions do not depend on each other's results and keep
 * nothing between calls but the compiled patterns. The option parsers match a pattern first, then
 * convert the captured digits, and report rejected text on stderr along with a false result.
 */
#include "config/cmdline.h"

#include <stdio.h>

#include <algorithm>

#include <QHostAddress>
#include <QRegularExpression>

#include "config/jsncfg.h"

// The returned pointer is the array's own element, not a copy, so it is valid only as long as the
// array's strings are.
char* getCmdOption(char** begin, char** end, const std::string& option) {
  char** it = std::find(begin, end, option);
  if (it != end && ++it != end) return *it;
  return nullptr;
}

namespace {

// A port the receiver can bind or connect to; anything else is refused rather
// than handed on as port 0.
bool parse_port(const QString& text, int* port) {
  bool ok = false;
  const int v = text.toInt(&ok);
  // toInt fails on trailing text and on overflow; 70000 converts and is stopped by the range.
  if (!ok || v < 1 || v > 65535) return false;
  *port = v;
  return true;
}

bool is_ipv4(const QString& text) {
  QHostAddress a;
  return a.setAddress(text) && a.protocol() == QAbstractSocket::IPv4Protocol;
}

void refuse(const QString& url, const char* why) {
  fprintf(stderr, "-url %s: %s\n", qUtf8Printable(url), why);
}

}  // namespace

bool apply_url_option(const QString& url, networkCfg* net) {
  static const QRegularExpression rtsp_form("(\\w+)-(\\w+)://@(\\w.*):(\\d+)/(\\w+[.]\\w*)");
  static const QRegularExpression port_form("(\\w+)://@:(\\d.*)");
  static const QRegularExpression group_form("(\\w+)://@(\\d+.\\d+.\\d+.\\d+):(\\d+)");
  bool accepted = false;

  const QRegularExpressionMatch m1 = rtsp_form.match(url);
  const bool form1 = m1.hasMatch() && m1.captured(0).length() > 5;
  if (form1) {
    int port = 0;
    if (!parse_port(m1.captured(4), &port)) {
      refuse(url, "the port is not a number from 1 to 65535");
    } else {
      if (m1.captured(1) == "rtsp") {
        net->ts = networkCfg::RTSP;
        if (m1.captured(2) == "tcp") {
          net->rtsp_mode = networkCfg::RTSP_TCP;
          accepted = true;
        } else if (m1.captured(2) == "udp") {
          net->rtsp_mode = networkCfg::RTSP_UDP;
          accepted = true;
        }
      }
      net->rtsp_url = QString::fromLatin1(m1.captured(3).toLatin1());
      net->port = port;
      // The number in the address is the server's port; the RTSP connection
      // is made to rtsp_serial_port, so it goes there as well.
      net->rtsp_serial_port = port;
      net->rtsp_sdp = m1.captured(5);
    }
  } else {
    const QRegularExpressionMatch m2 = port_form.match(url);
    if (m2.hasMatch() && m2.captured(0).length() > 2 && m2.captured(1) == "ts") {
      int port = 0;
      // The capture runs from the first digit to the end, so "5000abc" arrives whole and is
      // refused instead of being cut to 5000.
      if (parse_port(m2.captured(2), &port)) {
        net->ts = networkCfg::TRANSPORT;
        net->port = port;
        accepted = true;
      } else {
        refuse(url, "the port is not a number from 1 to 65535");
      }
    }
  }

  const QRegularExpressionMatch m3 = group_form.match(url);
  // The pattern is not anchored, so an RTSP address with a numeric host can match as well,
  // starting at its "tcp" or "udp"; requiring "ts" keeps it out.
  if (m3.hasMatch() && m3.captured(0).length() > 3 && m3.captured(1) == "ts") {
    int port = 0;
    if (!is_ipv4(m3.captured(2))) {
      refuse(url, "the group is not an IPv4 address");
    } else if (!parse_port(m3.captured(3), &port)) {
      refuse(url, "the port is not a number from 1 to 65535");
    } else {
      net->mode = networkCfg::MULTICAST;
      net->ts = networkCfg::TRANSPORT;
      net->ip = m3.captured(2);
      net->port = port;
      accepted = true;
    }
  }

  if (!accepted) refuse(url, "not a stream address the player can start");
  return accepted;
}

bool parse_size_option(const QString& text, QSize* size) {
  static const QRegularExpression re("(\\d+)x(\\d+)");
  const QRegularExpressionMatch m = re.match(text);
  bool ok_w = false, ok_h = false;
  const int w = m.hasMatch() ? m.captured(1).toInt(&ok_w) : 0;
  const int h = m.hasMatch() ? m.captured(2).toInt(&ok_h) : 0;
  // Without a match both flags stay false, so one test covers bad form, overflow and a zero side
  // such as "0x480".
  if (!ok_w || !ok_h || w <= 0 || h <= 0) {
    fprintf(stderr, "-size %s: expected WIDTHxHEIGHT\n", qUtf8Printable(text));
    return false;
  }
  *size = QSize(w, h);
  return true;
}

bool parse_pos_option(const QString& text, QPoint* pos) {
  static const QRegularExpression re("(\\d+),(\\d+)");
  const QRegularExpressionMatch m = re.match(text);
  bool ok_x = false, ok_y = false;
  const int x = m.hasMatch() ? m.captured(1).toInt(&ok_x) : 0;
  const int y = m.hasMatch() ? m.captured(2).toInt(&ok_y) : 0;
  // Zero is a valid coordinate, so only the conversions are tested here.
  if (!ok_x || !ok_y) {
    fprintf(stderr, "-pos %s: expected X,Y\n", qUtf8Printable(text));
    return false;
  }
  *pos = QPoint(x, y);
  return true;
}

QRect fit_window(const QRect& wanted, const QRect& area) {
  if (area.isEmpty()) return wanted;
  // Cutting comes first because qBound needs a lower limit that is not above the upper one.
  const QSize size = wanted.size().boundedTo(area.size());
  // Both sides now fit, so each bound is at least the area's own edge; the
  // sums stay far from int overflow because `size` is at most the area's.
  const int x = qBound(area.left(), wanted.left(), area.left() + area.width() - size.width());
  // A 600-high window wanted at 900 in an area from 0 to 1080 gets qBound(0, 900, 480) = 480.
  // top() + height() is used because QRect::bottom() is one less than that sum.
  const int y = qBound(area.top(), wanted.top(), area.top() + area.height() - size.height());
  return QRect(QPoint(x, y), size);
}
