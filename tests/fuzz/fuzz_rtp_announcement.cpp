// Announcement datagram -> SDP text -> the SDP read callback into a buffer
// of any size: nothing read or written out of bounds, every text a session.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "instance.h"
#include "sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static playhandle_t* p = new playhandle_t();
  // The first byte picks the size of the demuxer's buffer.
  const int buffer_size = size ? 1 + data[0] * 8 : 1;
  const uint8_t* datagram = size ? data + 1 : data;
  const int datagram_size = size ? (int)(size - 1 > 70000 ? 70000 : size - 1) : 0;

  rtp_info_t info;
  std::vector<uint8_t> copy(datagram, datagram + datagram_size);  // exactly the datagram's bytes
  if (rtp_info_from_datagram(copy.data(), (int)copy.size(), &info)) {
    if (copy.empty() || copy.size() > (size_t)kAnnounceSize) abort();
    std::string sdp = generateSDP(info);
    if (sdp.compare(0, 4, "v=0\n") != 0) abort();
    free(p->sdp_string);
    p->sdp_string = strdup(sdp.c_str());
    p->rtp_payload_type = RTP_P_TYPE_STAN82;
  } else {
    if (!copy.empty() && copy.size() <= (size_t)kAnnounceSize) abort();
    // The fixed template, with a port and flag from the input.
    p->rtp_payload_type = copy.empty() ? RTP_P_TYPE_H264 : copy[0] % 2;
    p->h265_rtp_flag = p->rtp_payload_type == RTP_P_TYPE_H265;
    p->rx_port = copy.size() >= 3 ? (copy[1] | copy[2] << 8) : 0;
    p->rtp_pt = 96;
  }
  std::vector<uint8_t> buffer((size_t)buffer_size);
  p->read_sdp_flag = 1;
  int n = read_sdp(p, buffer.data(), buffer_size);
  if (n >= buffer_size) abort();
  if (n > 0 && buffer[(size_t)n] != 0) abort();
  if (read_sdp(p, buffer.data(), buffer_size) >= 0) abort();
  return 0;
}
