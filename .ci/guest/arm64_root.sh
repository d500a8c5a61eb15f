# Run in the arm64 guest's root before the suite (busybox sh, from .ci/guest/init's SETUP): the
# root is this machine's x86-64 one under a tmpfs overlay, so the arm64 programs get what an arm64
# system would give them, in the overlay only. The cross toolchain's loader and C libraries
# (/usr/aarch64-linux-gnu/lib) stand where the loader looks for them; /bin/sh and the tools that
# tests start are busybox's; the cross build's test runner (qemu-user, $1), compiled into the
# fileop tests, becomes a plain exec of the program it is given.
set -eu
B=/run/guest/busybox
$B mkdir -p /run/guest/bin
$B --install -s /run/guest/bin
cross=/usr/aarch64-linux-gnu/lib
$B ln -sf $cross/ld-linux-aarch64.so.1 /lib/ld-linux-aarch64.so.1
$B rm -rf /usr/lib/aarch64-linux-gnu
$B ln -s $cross /usr/lib/aarch64-linux-gnu
$B ln -sf $B /bin/sh
$B rm -f "$1"
$B printf '#!%s sh\n# qemu-user -L DIR PROGRAM ARGS: here PROGRAM runs as it is.\n[ "$1" = -L ] && shift 2\nexec "$@"\n' $B >"$1"
$B chmod 755 "$1"
