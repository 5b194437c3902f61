#!/usr/bin/env bash
# Checks Tarnwick as its users get it, outside the source tree's own build:
#
#   packaging/check.sh install   static and shared installs to temporary
#                                prefixes, each consumed with find_package,
#                                with pkg-config and by hand; the zstd-through-
#                                pkg-config build; FetchContent of the tree
#   packaging/check.sh deb       cpack -G DEB, dpkg -i, the installed files
#                                consumed both ways, man, then dpkg -r (root)
#
# With no argument it runs both. Everything is built under a temporary
# directory that is removed at the end.
set -euo pipefail

source_dir="$(cd "$(dirname "$0")/.." && pwd)"
consumer_dir="$source_dir/tests/consumer"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
jobs="$(nproc)"

step() { printf '\n== %s\n' "$*"; }
die() {
  printf 'packaging check: %s\n' "$*" >&2
  exit 1
}

configure_tarnwick() { # build-dir extra-cmake-args...
  local build="$1"
  shift
  cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DTARNWICK_BUILD_TESTS=OFF \
    -DTARNWICK_BUILD_BENCHMARKS=OFF -DTARNWICK_BUILD_EXAMPLES=OFF "$@" >/dev/null
  cmake --build "$build" -j "$jobs" >/dev/null
}

# The consumer's id and the tool's, on the log the consumer recorded, must be
# one and the same dictionary's.
run_consumer() { # consumer-binary tool-binary
  local out="$work/run.$RANDOM"
  mkdir -p "$out"
  local said
  said="$("$1" "$out")" || die "$1 failed"
  echo "$said"
  local summary
  summary="$("$2" --dict-size=4096 "$out/state.log" "$out/tool.bin" 2>&1)" ||
    die "$2 failed: $summary"
  echo "$summary"
  [[ "${said##* }" == "${summary##* }" ]] ||
    die "the consumer's id and the tool's differ"
  cmp -s "$out/dict.bin" "$out/tool.bin" ||
    die "the consumer's dictionary file and the tool's differ"
}

build_consumer() { # build-dir cmake-args...
  local build="$1"
  shift
  cmake -S "$consumer_dir" -B "$build" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
    "$@" >/dev/null
  cmake --build "$build" >/dev/null
}

check_man_page() { # path
  local warnings
  warnings="$(MANWIDTH=80 man --warnings -l "$1" 2>&1 >/dev/null)"
  [[ -z "$warnings" ]] || die "man page warnings: $warnings"
  MANWIDTH=80 man -l "$1" | grep '^EXIT STATUS' >/dev/null || die "man -l $1 fails"
}

check_prefix() { # prefix libdir shared(ON/OFF) [man page too: yes/no]
  local prefix="$1" libdir="$2" shared="$3" man="${4:-yes}"
  for file in bin/tarnwick-compile-dictionary bin/tarnwick-recover-log \
    include/network/state_samples.h include/network/export.h \
    "$libdir/cmake/Tarnwick/TarnwickConfig.cmake" \
    "$libdir/cmake/Tarnwick/TarnwickConfigVersion.cmake" \
    "$libdir/cmake/Tarnwick/TarnwickTargets.cmake" \
    "$libdir/pkgconfig/tarnwick-network.pc"; do
    [[ -e "$prefix/$file" ]] || die "$file not installed"
  done
  for private in dictionary_training.h state_sample_format.h file_input.h \
    state_sample_buffer_filler.h; do
    [[ ! -e "$prefix/include/network/$private" ]] ||
      die "private header $private installed"
  done
  if [[ "$shared" == ON ]]; then
    local lib="$prefix/$libdir/libtarnwick-network.so"
    readelf -d "$lib" | grep 'SONAME.*libtarnwick-network\.so\.[0-9]' >/dev/null ||
      die "no SONAME"
    local foreign
    foreign="$(nm -D --defined-only -C "$lib" | cut -d ' ' -f 3- |
      grep -v '^Network::' || true)"
    [[ -z "$foreign" ]] || die "exported beyond the Network API: $foreign"
    grep -q '^Requires.private: libzstd' "$prefix/$libdir/pkgconfig/tarnwick-network.pc" ||
      die "shared .pc lacks Requires.private: libzstd"
  else
    [[ -e "$prefix/$libdir/libtarnwick-network.a" ]] || die "no static library"
    grep -q '^Requires: libzstd' "$prefix/$libdir/pkgconfig/tarnwick-network.pc" ||
      die "static .pc lacks Requires: libzstd"
  fi
  if [[ "$man" == yes ]]; then
    check_man_page "$prefix/share/man/man1/tarnwick-compile-dictionary.1"
    check_man_page "$prefix/share/man/man1/tarnwick-recover-log.1"
  fi
}

check_install() { # name shared(ON/OFF) extra-cmake-args...
  local name="$1" shared="$2"
  shift 2
  step "$name: build, install to a prefix"
  local build="$work/$name" prefix="$work/$name-prefix"
  configure_tarnwick "$build" -DBUILD_SHARED_LIBS="$shared" "$@"
  cmake --install "$build" --prefix "$prefix" >/dev/null
  check_prefix "$prefix" lib "$shared"
  local tool="$prefix/bin/tarnwick-compile-dictionary"

  step "$name: consumer with find_package"
  build_consumer "$work/$name-cmake" -DCMAKE_PREFIX_PATH="$prefix"
  run_consumer "$work/$name-cmake/consumer" "$tool"

  step "$name: consumer with pkg-config, through CMake and by hand"
  PKG_CONFIG_PATH="$prefix/lib/pkgconfig" \
    build_consumer "$work/$name-pc" -DCONSUMER_WITH_PKG_CONFIG=ON
  run_consumer "$work/$name-pc/consumer" "$tool"
  local flags
  flags="$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs tarnwick-network)"
  echo "pkg-config: $flags"
  # shellcheck disable=SC2086 # the flags are words
  c++ -std=c++17 -Wall -Wextra -Werror -o "$work/$name-by-hand" \
    "$consumer_dir/main.cpp" $flags
  LD_LIBRARY_PATH="$prefix/lib" run_consumer "$work/$name-by-hand" "$tool"
}

check_fetch_content() {
  step "FetchContent of the source tree"
  build_consumer "$work/fetch" -DCONSUMER_TARNWICK_SOURCE_DIR="$source_dir"
  # Inside another project only the library and the tool are on, and the
  # parent's build type and flags are left alone.
  local cache="$work/fetch/CMakeCache.txt" on
  on="$(grep -E '^TARNWICK_[A-Z_]+:BOOL=ON' "$cache" | grep -v '^TARNWICK_BUILD_TOOLS:' || true)"
  [[ -z "$on" ]] || die "on in a parent project: $on"
  grep -E '^CMAKE_(BUILD_TYPE|CXX_FLAGS):STRING=.' "$cache" &&
    die "Tarnwick set the parent's build type or flags"
  run_consumer "$work/fetch/consumer" \
    "$work/fetch/_deps/tarnwick-build/tools/compile_dictionary/tarnwick-compile-dictionary"
}

check_deb() {
  step "Debian package: cpack -G DEB"
  local build="$work/deb"
  configure_tarnwick "$build" -DBUILD_SHARED_LIBS=ON -DCMAKE_INSTALL_PREFIX=/usr
  (cd "$build" && cpack -G DEB >/dev/null)
  local deb
  deb="$(ls "$build"/tarnwick_*.deb)"
  dpkg-deb --info "$deb"
  dpkg-deb --field "$deb" Depends | grep 'libzstd1' >/dev/null || die "no dependency on libzstd1"
  local contents
  contents="$(dpkg-deb --contents "$deb")"
  for file in usr/bin/tarnwick-compile-dictionary usr/bin/tarnwick-recover-log \
    usr/include/network/state_samples.h \
    usr/share/man/man1/tarnwick-compile-dictionary.1 \
    usr/share/man/man1/tarnwick-recover-log.1 TarnwickConfig.cmake \
    pkgconfig/tarnwick-network.pc 'libtarnwick-network\.so\.[0-9]'; do
    grep -q "$file" <<<"$contents" || die "$file not in the package"
  done

  # Maintainer scripts would keep the package in dpkg's "config-files" state
  # after dpkg -r; the ldconfig trigger needs none.
  dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -E 'postinst|postrm|prerm|preinst' &&
    die "the package has maintainer scripts"
  dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./triggers | grep 'activate-noawait ldconfig' >/dev/null ||
    die "the package does not trigger ldconfig"

  step "Debian package: dpkg -i, consume the installed files"
  dpkg -i "$deb"
  trap 'dpkg -r tarnwick >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
  local libdir
  libdir="lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)"
  # The page as packaged; minimal container images tell dpkg to drop every
  # man page, so the installed one is looked at only where dpkg keeps it.
  dpkg-deb --fsys-tarfile "$deb" |
    tar -xO ./usr/share/man/man1/tarnwick-compile-dictionary.1 >"$work/page.1"
  check_man_page "$work/page.1"
  if grep -qs '^path-exclude=/usr/share/man' /etc/dpkg/dpkg.cfg.d/*; then
    echo "dpkg here excludes /usr/share/man: the installed page is not checked"
    check_prefix /usr "$libdir" ON no
  else
    check_prefix /usr "$libdir" ON yes
    man -w tarnwick-compile-dictionary >/dev/null || die "man does not find the page"
  fi
  ldconfig -p | grep 'libtarnwick-network\.so\.' >/dev/null || die "ldconfig does not know the library"
  tarnwick-compile-dictionary -h 2>&1 | grep '^Usage: ' >/dev/null || die "tool not on PATH"
  build_consumer "$work/deb-cmake"
  run_consumer "$work/deb-cmake/consumer" tarnwick-compile-dictionary
  # shellcheck disable=SC2046 # the flags are words
  c++ -std=c++17 -Wall -Wextra -Werror -o "$work/deb-by-hand" \
    "$consumer_dir/main.cpp" $(pkg-config --cflags --libs tarnwick-network)
  run_consumer "$work/deb-by-hand" tarnwick-compile-dictionary

  step "Debian package: dpkg -r"
  local files
  files="$(dpkg -L tarnwick)"
  dpkg -r tarnwick
  trap 'rm -rf "$work"' EXIT
  dpkg -s tarnwick >/dev/null 2>&1 && die "tarnwick still known to dpkg"
  while read -r path; do
    [[ -d "$path" || ! -e "$path" ]] || die "$path left behind"
  done <<<"$files"
  echo "removed cleanly"
}

what="${1:-all}"
case "$what" in
  install | deb | all) ;;
  *) die "usage: $0 [install|deb|all]" ;;
esac
if [[ "$what" != deb ]]; then
  check_install static OFF
  check_install shared ON
  # The build found zstd through pkg-config; so must the CMake package.
  check_install static-zstd-pkgconfig OFF -DCMAKE_DISABLE_FIND_PACKAGE_zstd=ON
  check_fetch_content
fi
if [[ "$what" != install ]]; then
  check_deb
fi
step "packaging checks passed"
