#!/usr/bin/env bash
# Lets the loopback device carry multicast so multicast tests can run on one
# machine. Needs root (or sudo); without it the multicast tests skip.
set -u
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo -n"
$sudo ip link set lo multicast on 2>/dev/null || exit 0
ip route show 224.0.0.0/4 | grep -q 'dev lo' || $sudo ip route add 224.0.0.0/4 dev lo 2>/dev/null || true
exit 0
