// SAP datagram -> SDP text -> announcement values: nothing read outside the
// datagram, and whatever is accepted is within the input's limits.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "stan82_sap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> copy(data, data + size);  // exactly the datagram's bytes
  const char* sdp = nullptr;
  size_t len = 0;
  uint64_t session = 0;
  int kind = stan82_sap_parse(copy.data(), copy.size(), &sdp, &len, &session);
  if (kind < 0) return 0;
  const char* begin = reinterpret_cast<const char*>(copy.data());
  if (sdp < begin || sdp + len > begin + copy.size()) abort();
  stan82_sdp_t d{};
  const char* why = nullptr;
  if (stan82_sdp_parse(sdp, len, &d, &why) == 0) {
    if (d.width <= 0 || d.height <= 0 || d.width > kStan82MaxSide || d.height > kStan82MaxSide) abort();
    if (d.depth != 8 && d.depth != 10) abort();
    if ((int64_t)(d.width + 1) / 2 * d.height * (d.depth == 8 ? 4 : 5) > kStan82MaxPictureBytes) abort();
    if (d.video_port <= 0 || d.video_port > 65535) abort();
    // The session table: announced, then deleted, the followed one is this.
    stan82_sessions_t sessions(d.video_ip, 0, 1000);
    if (!sessions.announce(session, d, 0) || !sessions.following()) abort();
    if (sessions.followed().video_port != d.video_port) abort();
    sessions.remove(session, kind == kSapDeletion ? &d : nullptr, 10);
    if (sessions.following() || sessions.known() != 0) abort();
  } else if (!why) {
    abort();
  }
  return 0;
}
