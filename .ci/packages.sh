#!/usr/bin/env bash
# Meets the Debian packages as a packager and a user of the machine do: makes them by the
# documented commands (the presets "deb", with Debian's build flags), makes them again in another
# build directory and compares them byte for byte (and the packages' time of sources without git),
# checks each package's fields and dependencies and runs lintian on them, installs them with
# dpkg -i, builds the integrator's program against /usr through pkg-config and
# find_package(FileOperate) with no prefix given (also where no pkg-config is installed), and the
# example of examples/, runs them and the installed fileop, reads the manual page, and purges the
# packages again (on failure too), so that dpkg keeps no trace of them. FILE_OPERATE_PACKAGE_CONTACT and
# FILE_OPERATE_PACKAGE_HOMEPAGE, where set, are the packager's settings of those names.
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

# The packager's settings, or their defaults (-U: the default again where a run before set one).
settings=()
for setting in FILE_OPERATE_PACKAGE_CONTACT FILE_OPERATE_PACKAGE_HOMEPAGE; do
  if [[ -n "${!setting:-}" ]]; then
    settings+=("-D$setting=${!setting}")
  else
    settings+=("-U$setting")
  fi
done
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

echo "== cmake --preset deb && cmake --build --preset deb && cpack --preset deb"
rm -f "$BUILD_DIR"/*.deb
cmake --preset deb "${settings[@]}" >/dev/null
cmake --build --preset deb >/dev/null
cpack --preset deb >"$WORK/cpack.log" 2>&1 || { cat "$WORK/cpack.log" >&2; exit 1; }
grep "The packages' time" "$WORK/cpack.log" | sed 's/^-- //'
version="$(sed -n 's/^#define FILE_OPERATE_VERSION_STRING "\(.*\)"$/\1/p' \
  "$BUILD_DIR/include/file_operate/Version.h")"
debs=()
for p in "${packages[@]}"; do
  debs+=("$(ls "$BUILD_DIR/${p}_${version}-"*.deb)")
done

echo "== the same packages from a second build"
# Another build directory, another time: no name of the build's place and no time of the build
# may reach the packages (cmake/source_date.cmake, cmake/debian/buildflags.cmake).
again="$WORK/again"
cmake --preset deb "${settings[@]}" -B "$again" >/dev/null
cmake --build "$again" >/dev/null
(cd "$again" && cpack -G DEB >"$WORK/cpack-again.log" 2>&1) ||
  { cat "$WORK/cpack-again.log" >&2; exit 1; }
# show_deb DEB DIR: the control fields, the files with their times and the files' sums of DEB.
show_deb() {
  dpkg-deb -I "$1"
  dpkg-deb -c "$1"
  dpkg-deb -e "$1" "$2" && cat "$2/md5sums"
}
for deb in "${debs[@]}"; do
  if ! cmp -s "$deb" "$again/$(basename "$deb")"; then
    echo "packages: $(basename "$deb") differs between two builds:" >&2
    diff <(show_deb "$deb" "$WORK/c1") <(show_deb "$again/$(basename "$deb")" "$WORK/c2") >&2 ||
      true
    exit 1
  fi
  echo "$(basename "$deb"): the same from $BUILD_DIR and $again"
done
# Sources without git (a release tarball) take the date of NEWS.md's heading of the release, and
# without one the packing stops, rather than take the time of the build.
mkdir -p "$WORK/tarball"
sed "s/^## $version .*/## $version (2027-01-04)/" NEWS.md >"$WORK/tarball/NEWS.md"
dated="$(env -u SOURCE_DATE_EPOCH cmake -DSOURCE_DIR="$WORK/tarball" -DVERSION="$version" \
  -P cmake/source_date.cmake 2>&1)"
if [[ "$dated" != "$(date -u -d 2027-01-04 +%s) (the release date of $version in NEWS.md)" ]]; then
  echo "packages: sources without git are dated '$dated'" >&2
  exit 1
fi
sed "s/^## $version .*/## $version (not released yet)/" NEWS.md >"$WORK/tarball/NEWS.md"
if env -u SOURCE_DATE_EPOCH cmake -DSOURCE_DIR="$WORK/tarball" -DVERSION="$version" \
  -P cmake/source_date.cmake >/dev/null 2>&1; then
  echo "packages: sources without git or a release date are dated all the same" >&2
  exit 1
fi
echo "without git: dated by NEWS.md's '## $version (2027-01-04)'; without that date, no packages"

echo "== Depends, Recommends, Multi-Arch, Homepage"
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
expect_entries "${debs[1]}" Recommends  # Its CMake package needs no pkg-config.
expect_entries "${debs[2]}" Depends "libc6 $at_least" "libgcc-s1 $at_least" \
  "libstdc\+\+6 $at_least" "liburing2 $at_least"
homepage="$(sed -n 's/^FILE_OPERATE_PACKAGE_HOMEPAGE:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt")"
for i in 0 1 2; do
  want=foreign
  if ((i > 0)); then want=same; fi
  multiarch="$(dpkg-deb -f "${debs[$i]}" Multi-Arch)"
  if [[ "$multiarch" != "$want" ]]; then
    echo "packages: ${packages[$i]}: Multi-Arch '$multiarch', not '$want'" >&2
    exit 1
  fi
  if [[ -z "$homepage" || "$(dpkg-deb -f "${debs[$i]}" Homepage)" != "$homepage" ]]; then
    echo "packages: ${packages[$i]}: Homepage '$(dpkg-deb -f "${debs[$i]}" Homepage)'" >&2
    exit 1
  fi
  echo "$(basename "${debs[$i]}"): Multi-Arch: $multiarch, Homepage: $homepage"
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
  # The Homepage is the packager's setting too (FILE_OPERATE_PACKAGE_HOMEPAGE), by default the
  # installed documents, a file: URL, which lintian takes for no web page.
  if [[ "$homepage" == file:* ]]; then
    accepted+=("W: $p: bad-homepage $homepage")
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

echo "== examples/camera_burst.cpp (against /usr)"
cmake -S examples -B "$WORK/example" >/dev/null
cmake --build "$WORK/example" >/dev/null
mkdir -p "$WORK/example-run"
TMPDIR="$WORK/example-run" "$WORK/example/camera_burst" | tail -1

echo "== find_package(FileOperate) where no pkg-config is installed"
# A root as the -dev package's dependencies leave it: in a mount namespace of its own, every
# pkg-config program of this machine is covered by an empty file that cannot run, so that CMake
# finds none (find_package(PkgConfig) fails there, as it does without the package).
: >"$WORK/no-program"
chmod 644 "$WORK/no-program"
$SUDO unshare --mount bash -euo pipefail -c '
  for program in /usr/bin/*pkg-config /usr/bin/pkgconf; do
    [[ -e "$program" ]] && mount --bind "$1/no-program" "$program"
  done
  mkdir -p "$1/pkgconfig-probe"
  printf "cmake_minimum_required(VERSION 3.25)\nproject(p NONE)\nfind_package(PkgConfig REQUIRED)\n" \
    >"$1/pkgconfig-probe/CMakeLists.txt"
  if cmake -S "$1/pkgconfig-probe" -B "$1/pkgconfig-probe/build" >/dev/null 2>&1; then
    echo "packages: CMake still finds pkg-config in the root without it" >&2
    exit 1
  fi
  cmake -S tests/consumer -B "$1/by-cmake-without-pkg-config" >"$1/without.log" 2>&1 ||
    { cat "$1/without.log" >&2; exit 1; }
  cmake --build "$1/by-cmake-without-pkg-config" >/dev/null
  "$1/by-cmake-without-pkg-config/consumer" | tail -1
' _ "$WORK"
echo "find_package(FileOperate): found, built and run without pkg-config"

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
