#!/usr/bin/env bash
# Runs the suite on the kernel that devices run, Debian bookworm's own long-term kernel (6.1),
# booted under qemu-system with TCG: `guest_kernel.sh` (x86-64) runs the whole suite of the
# default build (./build) and of the `ring-steps` build with ctest; `guest_kernel.sh arm64` runs
# the cross-built test programs of .ci/arm64.sh (build-aarch64) on an arm64 guest, every test
# that ctest lists there, each as ctest would run it.
#
# The kernel is the Debian package (linux-image-amd64 or linux-image-arm64 and the versioned
# image it depends on), fetched with `apt-get download`, unpacked with dpkg-deb and its modules
# indexed with depmod; the arm64 packages through an apt state of this script's own, as
# .ci/arm64.sh fetches its arm64 libraries. The initramfs is busybox-static with the modules the
# guest needs (virtio, 9p, overlay, fuse) and .ci/guest/init, which lays a tmpfs overlay over this
# machine's root (shared read-only over 9p) and gives the guest /proc, /sys, devpts, /dev/shm,
# /tmp and a writable 9p directory for the results. The guest has no network. memfd_secret(2),
# which the tests take for a buffer that maps but neither reads nor splices, is off by default
# before 6.5: the kernel's command line turns it on (secretmem.enable=1).
#
# It prints the guest's `uname -r` first and fails as the suite fails there; where the guest
# cannot boot or run the suite (no qemu, no 9p, no result), it says so and fails: it never passes
# having run nothing. FILE_OPERATE_GUEST_ACCEL=kvm boots under KVM instead of TCG (on a machine
# where that boots: on some hosts the guest stalls under KVM); FILE_OPERATE_GUEST_CPUS sets the
# guest's CPUs (4 to 8 by default, from nproc); FILE_OPERATE_GUEST_TESTS=REGEX runs only the tests
# whose names match (ctest -R), and says so.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
ARCH="${1:-x86-64}"
GUEST_DIR="${FILE_OPERATE_GUEST_DIR:-$ROOT/build-guest-$ARCH}"
cd "$ROOT"
source tools/packages.sh

say() { echo "guest $ARCH: $*"; }
fail() {
  echo "guest $ARCH: $*" >&2
  exit 1
}

cpus="${FILE_OPERATE_GUEST_CPUS:-$(nproc)}"
((cpus >= 4)) || cpus=4
((cpus <= 8)) || cpus=8
accel="${FILE_OPERATE_GUEST_ACCEL:-tcg}"
# The modules that the guest loads, each with what it needs (from modules.dep).
modules="virtio_pci 9pnet_virtio 9p overlay fuse"

case "$ARCH" in
  x86-64)
    install_packages qemu-system-x86 busybox-static kmod
    meta=linux-image-amd64
    qemu=(qemu-system-x86_64 -M pc)
    console=ttyS0
    if [[ "$accel" == kvm ]]; then cpu=(-accel kvm -cpu host); else cpu=(-accel "tcg,thread=multi" -cpu max); fi
    ;;
  arm64)
    install_packages qemu-system-arm busybox-static kmod
    meta=linux-image-arm64
    qemu=(qemu-system-aarch64 -M virt)
    console=ttyAMA0
    # Pointer authentication's architected cipher is slow under TCG; QEMU's own is not.
    cpu=(-accel "tcg,thread=multi" -cpu "max,pauth-impdef=on")
    ;;
  *) fail "unknown architecture '$ARCH' (x86-64 or arm64)" ;;
esac
command -v "${qemu[0]}" >/dev/null || fail "no ${qemu[0]}: the guest cannot boot, nothing ran"
command -v busybox >/dev/null || fail "no busybox: no initramfs, nothing ran"
mkdir -p "$GUEST_DIR"

# apt-get and apt-cache on this machine's lists, or for arm64 on lists of this script's own with
# an empty status, so that dpkg never hears of the download.
apt_state="$GUEST_DIR/apt"
guest_apt() {
  local tool="$1"
  shift
  if [[ "$ARCH" == x86-64 ]]; then
    "$tool" -q "$@"
  else
    "$tool" -q -o APT::Architecture=arm64 -o APT::Architectures=arm64 \
      -o Dir::State="$apt_state" -o Dir::State::status="$apt_state/status" \
      -o Dir::Cache="$apt_state/cache" -o Debug::NoLocking=1 \
      -o APT::Sandbox::User="$(id -un)" "$@"
  fi
}
if [[ "$ARCH" == arm64 && ! -s "$apt_state/lists/.updated" ]]; then
  rm -rf "$apt_state"
  mkdir -p "$apt_state/lists/partial" "$apt_state/cache/archives/partial"
  : >"$apt_state/status"
  guest_apt apt-get update -qq
  touch "$apt_state/lists/.updated" && echo updated >"$apt_state/lists/.updated"
fi

# The kernel: the versioned image package that the metapackage depends on, unpacked once.
kernel_image() { guest_apt apt-cache depends "$meta" | awk '/Depends: linux-image-/ {print $2; exit}'; }
image="$(kernel_image)"
if [[ -z "$image" && "$ARCH" == x86-64 ]]; then
  apt-get update -qq # Lists that predate the package, or none at all.
  image="$(kernel_image)"
fi
[[ -n "$image" ]] || fail "no kernel package behind $meta in the package lists"
kver="${image#linux-image-}"
kroot="$GUEST_DIR/kernel"
if [[ "$(cat "$kroot/.unpacked" 2>/dev/null)" != "$image" ]]; then
  rm -rf "$kroot" "$GUEST_DIR/debs"
  mkdir -p "$kroot" "$GUEST_DIR/debs"
  wanted="$image"
  [[ "$ARCH" == arm64 ]] && wanted+=" busybox-static"
  # shellcheck disable=SC2086  # one word per package
  (cd "$GUEST_DIR/debs" && guest_apt apt-get download $wanted >/dev/null 2>&1) ||
    fail "cannot download $wanted"
  dpkg-deb -x "$GUEST_DIR"/debs/"$image"_*.deb "$kroot"
  depmod -b "$kroot" "$kver"
  if [[ "$ARCH" == arm64 ]]; then
    mkdir -p "$GUEST_DIR/busybox"
    dpkg-deb -x "$GUEST_DIR"/debs/busybox-static_*.deb "$GUEST_DIR/busybox"
  fi
  echo "$image" >"$kroot/.unpacked"
fi
vmlinuz="$kroot/boot/vmlinuz-$kver"
[[ -f "$vmlinuz" ]] || fail "$image holds no /boot/vmlinuz-$kver"
if [[ "$ARCH" == arm64 ]]; then
  guest_busybox="$GUEST_DIR/busybox/bin/busybox"
else
  guest_busybox="$(command -v busybox)"
fi
say "kernel package $image ($(dpkg-deb -f "$GUEST_DIR"/debs/"$image"_*.deb Version))"

# What the guest runs, and what the host then reads in the result directory.
out="$GUEST_DIR/out"
rm -rf "$out"
mkdir -p "$out"
[[ -z "${FILE_OPERATE_GUEST_TESTS:-}" ]] ||
  say "only the tests that match '$FILE_OPERATE_GUEST_TESTS' (FILE_OPERATE_GUEST_TESTS)"
setup=""
case "$ARCH" in
  x86-64)
    # The two builds, made here if CI has not made them yet (tools/test.sh, .ci/ring_steps.sh).
    blog="$GUEST_DIR/build.log"
    { BUILD_DIR="$ROOT/build" bash tools/setup.sh &&
      cmake --preset ring-steps && cmake --build --preset ring-steps -j"$(nproc)"; } >"$blog" 2>&1 ||
      { tail -n 60 "$blog"; fail "the builds failed"; }
    builds=("$ROOT/build" "$ROOT/build-ring-steps")
    printf '%s' "${FILE_OPERATE_GUEST_TESTS:-}" >"$out/only"
    command="/bin/bash $ROOT/.ci/guest/ctest.sh $out ${builds[*]}"
    ;;
  arm64)
    build="${FILE_OPERATE_ARM64_BUILD_DIR:-$ROOT/build-aarch64}"
    if [[ ! -f "$build/CTestTestfile.cmake" ]]; then
      BUILD_DIR="$build" bash .ci/arm64.sh
    fi
    # The tests as ctest lists them, with its emulator prefix (qemu-user) taken off.
    python3 .ci/guest/results.py list "$build" "$out" "${FILE_OPERATE_GUEST_TESTS:-}"
    say "$(wc -l <"$out/tests") tests of $build"
    # The programs' loader and C library are the cross toolchain's, found in the guest where an
    # arm64 system keeps them; the cross build's runner (qemu-user) becomes a plain exec.
    runner="$(sed -n 's/^FILE_OPERATE_QEMU_AARCH64:[A-Z]*=//p' "$build/CMakeCache.txt")"
    setup="chroot \$R /run/guest/busybox sh $ROOT/.ci/guest/arm64_root.sh ${runner:-/usr/bin/qemu-aarch64}"
    command="/run/guest/busybox sh $ROOT/.ci/guest/arm64_run.sh $out $cpus"
    ;;
esac

# The initramfs: busybox, the init, its settings, and the modules with their dependencies.
initramfs="$GUEST_DIR/initramfs"
rm -rf "$initramfs"
mkdir -p "$initramfs"/{bin,proc,sys,dev,lib/modules/"$kver"}
cp "$guest_busybox" "$initramfs/bin/busybox"
cp .ci/guest/init "$initramfs/init"
chmod 755 "$initramfs/init"
# A module that this kernel has built in is not loaded.
load=""
for m in $modules; do
  deps="$(modprobe -d "$kroot" -S "$kver" --show-depends "$m")" || fail "$kver has no module $m"
  for ko in $(awk '$1 == "insmod" {print $2}' <<<"$deps"); do
    rel="${ko#"$kroot"/}"
    mkdir -p "$initramfs/$(dirname "$rel")"
    cp "$ko" "$initramfs/$rel"
  done
  grep -q '^insmod ' <<<"$deps" && load+="${load:+ }$m"
done
cp "$kroot/lib/modules/$kver"/modules.{order,builtin,builtin.modinfo} "$initramfs/lib/modules/$kver/"
depmod -b "$initramfs" "$kver"
cat >"$initramfs/guest.conf" <<EOF
MODULES='$load'
OUT_DIR='$out'
COMMAND='$command'
SETUP='$setup'
EOF
(cd "$initramfs" && find . | busybox cpio -o -H newc 2>/dev/null) | gzip -1 >"$GUEST_DIR/initrd.gz"

memory="${FILE_OPERATE_GUEST_MEMORY:-4096}"
limit="${FILE_OPERATE_GUEST_TIMEOUT:-1500}"
say "booting $kver: ${qemu[*]} ${cpu[*]} -smp $cpus -m $memory (at most $limit s)"
start=$SECONDS
set +e
timeout -k 10 "$limit" "${qemu[@]}" "${cpu[@]}" -smp "$cpus" -m "$memory" -nodefaults -no-reboot \
  -display none -monitor none -serial stdio \
  -kernel "$vmlinuz" -initrd "$GUEST_DIR/initrd.gz" \
  -append "console=$console panic=-1 quiet secretmem.enable=1" \
  -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
  -virtfs local,path="$out",mount_tag=out,security_model=none </dev/null 2>&1 |
  tee "$GUEST_DIR/console.log"
qemu_status=${PIPESTATUS[0]}
set -e
say "the guest ran $((SECONDS - start)) s (qemu exited $qemu_status)"
((qemu_status != 124)) || fail "the guest did not finish within $limit s"
grep -q '^guest: uname -r: ' "$GUEST_DIR/console.log" || fail "the guest did not boot: nothing ran"

# The results: each run's status ("EXIT SECONDS") and log.
failed=0
case "$ARCH" in
  x86-64)
    for b in "${builds[@]}"; do
      name="$(basename "$b")"
      if [[ ! -s "$out/$name.status" ]]; then
        say "$name: no result from the guest: the suite did not run"
        failed=1
        continue
      fi
      read -r rc secs <"$out/$name.status"
      if ((rc != 0)); then
        cat "$out/$name.log"
        failed=1
      else
        grep -E 'tests passed|Total Test time' "$out/$name.log" | sed "s|^|$name on $kver: |"
        python3 .ci/guest/results.py skipped "$out/$name.xml" "$name on $kver"
      fi
      say "$name: ctest exited $rc after $secs s in the guest"
    done
    ;;
  arm64)
    python3 .ci/guest/results.py report "$build" "$out" "$kver" "${FILE_OPERATE_GUEST_TESTS:-}" || failed=1
    ;;
esac
((failed == 0)) || fail "the suite failed on $kver"
say "the suite passed on $kver"
