#!/usr/bin/python3
"""Controller of aravis's fake GigE Vision camera for the GigE input tests.

Opens the camera, sets region, frame rate and pixel format, grabs one picture
through aravis's own stream (the reference a test compares with), then points
the camera's stream channel at --host:--port through the bootstrap registers
and starts the acquisition. Prints "streaming" when the camera sends, and
keeps the camera open until SIGTERM or SIGINT comes or --seconds pass.
"""
import argparse
import resource
import signal
import sys
import time

import gi

gi.require_version('Aravis', '0.8')
from gi.repository import Aravis  # noqa: E402

REG_SCP_HOST_PORT = 0x0D00
REG_SCP_PACKET_SIZE = 0x0D04
REG_SCP_DEST_ADDR = 0x0D18


def fail(text):
    print('gige_fake_camera: ' + text, file=sys.stderr, flush=True)
    sys.exit(1)


def open_camera(address, timeout_s):
    end = time.monotonic() + timeout_s
    last = None
    while time.monotonic() < end:
        try:
            Aravis.update_device_list()
            return Aravis.Camera.new(address)
        except Exception as e:  # the camera may still be starting
            last = e
            time.sleep(0.2)
    fail('no camera at %s: %s' % (address, last))


def grab_reference(cam, path, timeout_s):
    stream = cam.create_stream(None, None)
    size = cam.get_payload()
    for _ in range(4):
        stream.push_buffer(Aravis.Buffer.new_allocate(size))
    cam.start_acquisition()
    data = None
    end = time.monotonic() + timeout_s
    while data is None and time.monotonic() < end:
        buf = stream.timeout_pop_buffer(1000000)
        if buf is None:
            continue
        if buf.get_status() == Aravis.BufferStatus.SUCCESS:
            data = bytes(buf.get_data())
        stream.push_buffer(buf)
    cam.stop_acquisition()
    del stream
    if data is None:
        fail('no reference picture from the camera')
    with open(path, 'wb') as f:
        f.write(data)


def aravis_receive(cam, seconds, socket_only):
    if socket_only:
        # Where it may, aravis reads a packet socket's ring; this asks for its
        # plain UDP socket, as an unprivileged process has.
        cam.get_device().set_stream_options(Aravis.GvStreamOption.PACKET_SOCKET_DISABLED)
    stream = cam.create_stream(None, None)
    size = cam.get_payload()
    for _ in range(32):
        stream.push_buffer(Aravis.Buffer.new_allocate(size))
    counts = {'success': 0, 'other': 0}
    cam.start_acquisition()
    print('streaming aravis', flush=True)
    cpu0, t0 = time.process_time(), time.monotonic()
    ru0 = resource.getrusage(resource.RUSAGE_SELF)
    while time.monotonic() - t0 < seconds:
        buf = stream.timeout_pop_buffer(200000)
        if buf is None:
            continue
        counts['success' if buf.get_status() == Aravis.BufferStatus.SUCCESS else 'other'] += 1
        stream.push_buffer(buf)
    cpu, wall = time.process_time() - cpu0, time.monotonic() - t0
    ru1 = resource.getrusage(resource.RUSAGE_SELF)
    switches = (ru1.ru_nvcsw + ru1.ru_nivcsw) - (ru0.ru_nvcsw + ru0.ru_nivcsw)
    cam.stop_acquisition()
    infos = {stream.get_info_name(i): stream.get_info_uint64(i) for i in range(stream.get_n_infos())
             if stream.get_info_type(i).name == 'guint64'}
    print('aravis seconds=%.1f cpu_s=%.2f switches=%d pictures=%d incomplete=%d %s' % (
        wall, cpu, switches, counts['success'], counts['other'],
        ' '.join('%s=%d' % kv for kv in sorted(infos.items()))), flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument('--camera', default='127.0.0.1', help='camera address')
    ap.add_argument('--host', default='127.0.0.1', help='where the stream goes')
    ap.add_argument('--port', type=int, required=True, help='UDP port of the stream')
    ap.add_argument('--format', default='Mono8', help='pixel format name (Mono8, RGB8, ...)')
    ap.add_argument('--width', type=int, default=512)
    ap.add_argument('--height', type=int, default=512)
    ap.add_argument('--fps', type=float, default=25.0)
    ap.add_argument('--packet-size', type=int, default=1400, help='GVSP packet size with IP and UDP headers')
    ap.add_argument('--reference', help='file for one picture grabbed through aravis')
    ap.add_argument('--seconds', type=float, default=120.0, help='longest run')
    ap.add_argument('--aravis-receive', type=float, metavar='S',
                    help="receive for S seconds with aravis's own stream instead of pointing the stream "
                         "elsewhere, then print its counts and this process's CPU seconds")
    ap.add_argument('--aravis-socket', action='store_true',
                    help="with --aravis-receive: aravis reads its UDP socket, not a packet socket's ring")
    a = ap.parse_args()

    cam = open_camera(a.camera, 15.0)
    cam.set_region(0, 0, a.width, a.height)
    cam.set_pixel_format_from_string(a.format)
    cam.set_frame_rate(a.fps)
    if a.reference:
        grab_reference(cam, a.reference, 15.0)
    if a.aravis_receive:
        cam.gv_set_packet_size(a.packet_size)
        aravis_receive(cam, a.aravis_receive, a.aravis_socket)
        return

    dev = cam.get_device()
    host = [int(x) for x in a.host.split('.')]
    dev.write_register(REG_SCP_HOST_PORT, a.port)
    dev.write_register(REG_SCP_DEST_ADDR, (host[0] << 24) | (host[1] << 16) | (host[2] << 8) | host[3])
    dev.write_register(REG_SCP_PACKET_SIZE, a.packet_size)
    cam.start_acquisition()
    print('streaming %dx%d %s' % (a.width, a.height, cam.get_pixel_format_as_string()), flush=True)

    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    end = time.monotonic() + a.seconds
    while not stop and time.monotonic() < end:
        time.sleep(0.1)
    cam.stop_acquisition()


if __name__ == '__main__':
    main()
