#!/usr/bin/python3
"""RTSP server for the live-input tests: GStreamer's RTSP server with a live
H.264 test pattern at rtsp://127.0.0.1:PORT/mux1.sdp, over UDP and TCP.

usage: rtsp_server.py PORT [--user NAME --password SECRET] [--size WxH] [--kbps N]

With --user/--password, clients must authenticate (basic); others are
refused. Run it with Debian's /usr/bin/python3 (GStreamer bindings)."""
import argparse
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("port")
    ap.add_argument("--user")
    ap.add_argument("--password")
    ap.add_argument("--size", default="640x480")
    ap.add_argument("--kbps", type=int, default=300)
    a = ap.parse_args()
    width, height = a.size.split("x")

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(a.port)
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(
        "( videotestsrc is-live=true pattern=ball ! video/x-raw,width=%s,height=%s,framerate=25/1"
        " ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 bitrate=%d"
        ' option-string="nal-hrd=cbr" ! rtph264pay name=pay0 pt=96 config-interval=1 )' % (width, height, a.kbps))
    factory.set_shared(True)

    if a.user:
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string(GstRtspServer.RTSP_TOKEN_MEDIA_FACTORY_ROLE, "user")
        auth.add_basic(GstRtspServer.RTSPAuth.make_basic(a.user, a.password), token)
        server.set_auth(auth)
        perms = GstRtspServer.RTSPPermissions()
        perms.add_permission_for_role("user", GstRtspServer.RTSP_PERM_MEDIA_FACTORY_ACCESS, True)
        perms.add_permission_for_role("user", GstRtspServer.RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, True)
        factory.set_permissions(perms)

    server.get_mount_points().add_factory("/mux1.sdp", factory)
    if server.attach(None) == 0:
        print("cannot listen on port", a.port, file=sys.stderr)
        return 1
    print("ready", flush=True)
    GLib.MainLoop().run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
