#!/usr/bin/env bash
# Meets the Debian packages as a packager and a user of the machine do: makes them by the
# documented commands (the presets "deb", with Debian's build flags), checks each package's
# dependencies and runs lintian on them, installs them with dpkg -i, builds the integrator's
# program against /usr through pkg-config and find_package(FileOperate) with no prefix given, runs
# it and the installed fileop, reads the manual page, and purges the packages again (on failure
# too), so that dpkg keeps no trace of them.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="$ROOT/build-deb"  # the preset's
cd "$ROOT"
source tools/packages.sh
# dpkg-dev (dpkg-buildflags, dpkg-shlibdeps, dpkg-gensymbols) and file(1) make the packages;
# lintian checks them; man-db reads the page.
install_packages cmake g++ make pkg-config liburing-dev libcli11-dev help2man dpkg-dev file \
  lintian man-db
WORK="$(mktemp -d "${TMPDIR:-/tmp}/file_operate_packages.XXXXXX")"
unset LD_LIBRARY_PATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
packages=(fileop libfile-operate-dev libfile-operate1)
remove_packages() { $SUDO dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true; }
trap 'remove_packages; rm -rf "$WORK"' EXIT

echo "== cmake --preset deb && cmake --build --preset deb && cpack --preset deb"
rm -f "$BUILD_DIR"/*.deb
cmake --preset deb >/dev/null
CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" cmake --build --preset deb \
  >/dev/null
cpack --preset deb >"$WORK/cpack.log" 2>&1 || { cat "$WORK/cpack.log" >&2; exit 1; }
version="$(sed -n 's/^#define FILE_OPERATE_VERSION_STRING "\(.*\)"$/\1/p' \
  "$BUILD_DIR/include/file_operate/Version.h")"
debs=()
for p in "${packages[@]}"; do
  debs+=("$(ls "$BUILD_DIR/${p}_${version}-"*.deb)")
done

echo "== Depends, Recommends, Multi-Arch"
# expect_entries DEB FIELD PATTERN...: FIELD of DEB lists exactly one entry for each PATTERN (an
# extended regular expression for the whole entry) and nothing else.
expect_entries() {
  local deb="$1" field="$2" value entry pattern found
  shift 2
  value="$(dpkg-deb -f "$deb" "$field")"
  echo "$(basename "$deb"): $field: $value"
  local entries=()
  mapfile -t entries < <(tr ',' '\n' <<<"$value" | sed 's/^ *//;/^$/d')
  for pattern in "$@"; do
    found=0
    for entry in "${entries[@]}"; do
      if [[ $entry =~ ^$pattern$ ]]; then found=$((found + 1)); fi
    done
    if ((found != 1)); then
      echo "packages: $(basename "$deb"): $field has $found entries like '$pattern'" >&2
      exit 1
    fi
  done
  if ((${#entries[@]} != $#)); then
    echo "packages: $(basename "$deb"): $field has ${#entries[@]} entries, not $#" >&2
    exit 1
  fi
}
exact="libfile-operate1 \(= ${version//./\\.}-1\)"
at_least='\(>= [0-9][0-9A-Za-z.+~:-]*\)'
expect_entries "${debs[0]}" Depends "$exact" "libc6 $at_least" "libgcc-s1 $at_least" \
  "libstdc\+\+6 $at_least"
expect_entries "${debs[1]}" Depends "$exact" liburing-dev
expect_entries "${debs[1]}" Recommends "pkgconf \| pkg-config"
expect_entries "${debs[2]}" Depends "libc6 $at_least" "libgcc-s1 $at_least" \
  "libstdc\+\+6 $at_least" "liburing2 $at_least"
for i in 0 1 2; do
  want=no
  if ((i > 0)); then want=same; fi
  multiarch="$(dpkg-deb -f "${debs[$i]}" Multi-Arch)"
  if [[ "$multiarch" != "$want" ]]; then
    echo "packages: ${packages[$i]}: Multi-Arch '$multiarch', not '$want'" >&2
    exit 1
  fi
done
# The runtime package carries the soname in its name, as Debian names it.
dpkg-deb -x "${debs[2]}" "$WORK/runtime"
soname="$(readelf -d "$WORK"/runtime/usr/lib/*/libfile_operate.so.*.*.* |
  sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')"
if [[ "$soname" != libfile_operate.so.1 || ${packages[2]} != libfile-operate1 ]]; then
  echo "packages: soname $soname in package ${packages[2]}" >&2
  exit 1
fi

echo "== lintian"
# Every tag, down to the pedantic and experimental ones, fails the run unless accepted here with
# its reason; what is true of every build of these packages is overridden in the packages
# themselves, with its reason (cmake/debian/lintian-overrides, shown as O:).
accepted=("O: *")
for i in 0 1 2; do
  p="${packages[$i]}"
  # The Maintainer is the packager's setting (FILE_OPERATE_PACKAGE_CONTACT), which names no
  # address by default: lintian then finds the contact malformed, in the field and in the
  # changelog's trailer line, its last.
  if [[ "$(dpkg-deb -f "${debs[$i]}" Maintainer)" != *"<"*">" ]]; then
    changelog="usr/share/doc/$p/changelog.Debian.gz"
    lines="$(dpkg-deb --fsys-tarfile "${debs[$i]}" | tar -xO "./$changelog" | zcat | wc -l)"
    syntax="W: $p: syntax-error-in-debian-changelog"
    eof="found eof where expected more change data or trailer"
    accepted+=("E: $p: malformed-contact Maintainer *"
      "$syntax \"badly formatted trailer line\" \\[$changelog:$lines\\]"
      "$syntax \"$eof\" \\[$changelog:$((lines + 1))\\]")
  fi
done
status=0
lintian --pedantic --display-info --display-experimental --show-overrides --fail-on none \
  --tag-display-limit 0 "${debs[@]}" >"$WORK/lintian.out" 2>"$WORK/lintian.err" || status=$?
if ((status != 0)); then
  echo "packages: lintian failed ($status):" >&2
  cat "$WORK/lintian.err" "$WORK/lintian.out" >&2
  exit 1
fi
unaccepted=0
while IFS= read -r line; do
  [[ $line == N:* ]] && continue
  verdict="NOT ACCEPTED"
  for pattern in "${accepted[@]}"; do
    # shellcheck disable=SC2053  # the pattern is meant to match as one
    if [[ $line == $pattern ]]; then verdict="accepted"; fi
  done
  echo "lintian: $verdict: $line"
  if [[ $verdict != accepted ]]; then unaccepted=$((unaccepted + 1)); fi
done <"$WORK/lintian.out"
if ((unaccepted > 0)); then
  echo "packages: lintian: $unaccepted tags not accepted" >&2
  exit 1
fi

echo "== dpkg -i"
$SUDO dpkg -i "${debs[@]}" >/dev/null
installed=()
for p in "${packages[@]}"; do
  mapfile -t -O "${#installed[@]}" installed < <(dpkg -L "$p" | while read -r f; do
    [[ -f "$f" || -L "$f" ]] && echo "$f"; done)
done
printf '%s\n' "${installed[@]}" | LC_ALL=C sort

echo "== pkg-config --cflags --libs file_operate (against /usr)"
[[ "$(pkg-config --modversion file_operate)" == "$version" ]]
grep -qx 'License: Apache-2.0' "$(pkg-config --variable=pcfiledir file_operate)/file_operate.pc"
# shellcheck disable=SC2046  # the flags are meant to split
g++ -std=c++17 -o "$WORK/by-pkg-config" tests/consumer/main.cpp $(pkg-config --cflags --libs file_operate)
"$WORK/by-pkg-config" | tee "$WORK/by-pkg-config.out"
grep -qx "consumer: built against libfile_operate $version" "$WORK/by-pkg-config.out"
# Its dependency, as dpkg-shlibdeps makes it from the installed symbols file: the version of the
# newest symbol it uses (all of them 1.0.0), not the shlibs file's (>= VERSION-1).
# The program goes where a package build would stage it (debian/PACKAGE, with its DEBIAN/).
mkdir -p "$WORK/shlibdeps/debian/consumer/DEBIAN"
printf 'Source: consumer\n\nPackage: consumer\nArchitecture: any\n' \
  >"$WORK/shlibdeps/debian/control"
install -D "$WORK/by-pkg-config" "$WORK/shlibdeps/debian/consumer/usr/bin/consumer"
depends="$(cd "$WORK/shlibdeps" && dpkg-shlibdeps -O debian/consumer/usr/bin/consumer)"
echo "dpkg-shlibdeps of the consumer: $depends"
if [[ $depends != *"libfile-operate1 (>= 1.0.0)"* ]]; then
  echo "packages: the consumer's dependency is not versioned by the symbols file" >&2
  exit 1
fi

echo "== find_package(FileOperate) (against /usr)"
cmake -S tests/consumer -B "$WORK/by-cmake" >/dev/null
cmake --build "$WORK/by-cmake" >/dev/null
"$WORK/by-cmake/consumer"

echo "== fileop"
[[ "$(fileop --version)" == "fileop (libfile_operate) $version" ]]
(cd "$WORK" && fileop demo --frames 4 --frame-size 1M | tail -1)
rendered="$(MANWIDTH=100 man -P cat fileop 2>&1)"
for section in SUBCOMMANDS "EXIT STATUS" ENVIRONMENT EXAMPLES "SEE ALSO"; do
  grep -q "$section" <<<"$rendered" || { echo "packages: man fileop has no $section" >&2; exit 1; }
done
echo "man fileop: $(grep -c . <<<"$rendered") lines"

echo "== dpkg --purge"
remove_packages
for p in "${packages[@]}"; do
  if dpkg-query -W "$p" >/dev/null 2>&1; then
    echo "packages: dpkg still knows $p: $(dpkg-query -W -f='${Status}' "$p")" >&2
    exit 1
  fi
done
for f in "${installed[@]}"; do
  if [[ -e "$f" || -L "$f" ]]; then
    echo "packages: $f was left behind" >&2
    exit 1
  fi
done
echo "packages: made, installed, used and purged: ${packages[*]} $version"
