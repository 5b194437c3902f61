#!/usr/bin/env bash
# Checks Tarnwick as its users get it, outside the source tree's own build:
#
#   packaging/check.sh install   static and shared installs to temporary
#                                prefixes, each consumed with find_package,
#                                with pkg-config and by hand; the zstd-through-
#                                pkg-config build; FetchContent of the tree
#   packaging/check.sh deb       the Debian packages (the deb preset): their
#                                contents and dependencies, lintian, then
#                                (root) the tools alone, the development
#                                package consumed three ways, dpkg -r of each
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
  for file in bin/tarnwick-compile-dictionary include/network/state_samples.h \
    include/network/export.h \
    "$libdir/cmake/Tarnwick/TarnwickConfig.cmake" \
    "$libdir/cmake/Tarnwick/TarnwickConfigVersion.cmake" \
    "$libdir/cmake/Tarnwick/TarnwickTargets.cmake" \
    "$libdir/pkgconfig/tarnwick-network.pc"; do
    [[ -e "$prefix/$file" ]] || die "$file not installed"
  done
  for private in dictionary_training.h state_sample_format.h; do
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

# The package files of one build: tools, library, development.
deb_files() { # build-dir
  tools_deb="$(ls "$1"/tarnwick-tools_*.deb)"
  library_deb="$(ls "$1"/libtarnwick-network[0-9]*.deb)"
  dev_deb="$(ls "$1"/libtarnwick-network-dev_*.deb)"
}

deb_name() { dpkg-deb --field "$1" Package; }

# Every file a package installed must be gone once it is removed, and dpkg
# must have forgotten it.
remove_package() { # package
  local files
  files="$(dpkg -L "$1")"
  dpkg -r "$1"
  dpkg -s "$1" >/dev/null 2>&1 && die "$1 still known to dpkg"
  while read -r path; do
    [[ -d "$path" || ! -e "$path" ]] || die "$path of $1 left behind"
  done <<<"$files"
  echo "$1 removed cleanly"
}

expect_depends() { # deb pattern
  dpkg-deb --field "$1" Depends | grep -E "$2" >/dev/null ||
    die "$(deb_name "$1") does not depend on $2"
}
expect_files() { # deb present|absent pattern...
  local deb="$1" want="$2" contents
  shift 2
  contents="$(dpkg-deb --contents "$deb")"
  for file in "$@"; do
    if grep -Eq "$file" <<<"$contents"; then
      [[ "$want" == present ]] || die "$(deb_name "$deb") holds $file"
    else
      [[ "$want" == absent ]] || die "$(deb_name "$deb") lacks $file"
    fi
  done
}

check_deb() {
  step "Debian packages: cpack -G DEB"
  local build="$work/deb"
  cmake --preset deb -B "$build" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
  cmake --build "$build" -j "$jobs" >/dev/null
  (cd "$build" && cpack -G DEB >/dev/null)
  deb_files "$build"
  local tools library dev
  tools="$(deb_name "$tools_deb")"
  library="$(deb_name "$library_deb")"
  dev="$(deb_name "$dev_deb")"
  # The library package is named for the SONAME of the library it holds.
  local soname
  dpkg-deb -x "$library_deb" "$work/library"
  soname="$(readelf -d "$work"/library/usr/lib/*/libtarnwick-network.so.*.*.* |
    sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
  [[ "$library" == "$(sed 's/\.so\.//' <<<"$soname")" ]] ||
    die "library package $library does not match SONAME $soname"
  for deb in "$tools_deb" "$library_deb" "$dev_deb"; do
    dpkg-deb --field "$deb" Package Version Section Depends
  done

  expect_depends "$tools_deb" "(^|, )$library \\(= "
  expect_depends "$library_deb" '(^|, )libzstd1( |,|$)'
  expect_depends "$dev_deb" "(^|, )$library \\(= "
  expect_depends "$dev_deb" '(^|, )libzstd-dev( |,|$)'

  expect_files "$tools_deb" present usr/bin/tarnwick-compile-dictionary \
    usr/share/man/man1/tarnwick-compile-dictionary.1.gz
  expect_files "$tools_deb" absent usr/include libtarnwick-network
  expect_files "$library_deb" present "/$soname " \
    '/libtarnwick-network\.so\.[0-9]+\.[0-9]+\.[0-9]+$'
  expect_files "$library_deb" absent usr/bin usr/include \
    '/libtarnwick-network\.(so|a)( |$)'
  expect_files "$dev_deb" present usr/include/network/state_samples.h \
    '/libtarnwick-network\.so ' '/libtarnwick-network\.a$' TarnwickConfig.cmake \
    pkgconfig/tarnwick-network.pc
  expect_files "$dev_deb" absent usr/bin '/libtarnwick-network\.so\.[0-9]'

  # Maintainer scripts would keep a package in dpkg's "config-files" state
  # after dpkg -r; the ldconfig trigger needs none.
  for deb in "$tools_deb" "$library_deb" "$dev_deb"; do
    dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -E 'postinst|postrm|prerm|preinst' &&
      die "$(deb_name "$deb") has maintainer scripts"
  done
  dpkg-deb --ctrl-tarfile "$library_deb" | tar -xO ./triggers |
    grep 'activate-noawait ldconfig' >/dev/null || die "$library does not trigger ldconfig"

  step "Debian packages: lintian"
  # Errors fail the check; warnings are shown.
  local report
  report="$(lintian --tag-display-limit 0 "$tools_deb" "$library_deb" "$dev_deb" 2>&1 |
    grep -v 'running with root privileges' || true)"
  [[ -z "$report" ]] || echo "$report"
  grep -q '^E: ' <<<"$report" && die "lintian reports errors"
  echo "lintian: no error"

  step "Debian packages: the tools alone"
  dpkg -i "$library_deb" "$tools_deb"
  trap 'dpkg -r "$dev" "$tools" "$library" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
  [[ ! -e /usr/include/network ]] || die "installing the tools installed headers"
  ldconfig -p | grep "$soname" >/dev/null || die "ldconfig does not know $soname"
  tarnwick-compile-dictionary -h 2>&1 | grep '^Usage: ' >/dev/null || die "tool not on PATH"
  # The page as packaged; minimal container images tell dpkg to drop every
  # man page, so the installed one is looked at only where dpkg keeps it.
  dpkg-deb --fsys-tarfile "$tools_deb" |
    tar -xO ./usr/share/man/man1/tarnwick-compile-dictionary.1.gz >"$work/page.1.gz"
  check_man_page "$work/page.1.gz"
  if grep -qs '^path-exclude=/usr/share/man' /etc/dpkg/dpkg.cfg.d/*; then
    echo "dpkg here excludes /usr/share/man: the installed page is not checked"
  else
    check_man_page "$(man -w tarnwick-compile-dictionary)"
  fi

  step "Debian packages: the development files, consumed"
  dpkg -i "$dev_deb"
  local libdir
  libdir="lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)"
  check_prefix /usr "$libdir" ON no
  build_consumer "$work/deb-cmake"
  run_consumer "$work/deb-cmake/consumer" tarnwick-compile-dictionary
  # shellcheck disable=SC2046 # the flags are words
  c++ -std=c++17 -Wall -Wextra -Werror -o "$work/deb-by-hand" \
    "$consumer_dir/main.cpp" $(pkg-config --cflags --libs tarnwick-network)
  run_consumer "$work/deb-by-hand" tarnwick-compile-dictionary
  # The static library beside the shared one, linked in by name.
  # shellcheck disable=SC2046 # the flags are words
  c++ -std=c++17 -Wall -Wextra -Werror -o "$work/deb-static" \
    "$consumer_dir/main.cpp" $(pkg-config --cflags tarnwick-network) \
    -Wl,-Bstatic -ltarnwick-network -Wl,-Bdynamic \
    $(pkg-config --libs-only-l libzstd)
  readelf -d "$work/deb-static" | grep -q 'NEEDED.*libtarnwick-network' &&
    die "the static link still needs the shared library"
  run_consumer "$work/deb-static" tarnwick-compile-dictionary

  step "Debian packages: dpkg -r, one by one"
  remove_package "$dev"
  remove_package "$tools"
  remove_package "$library"
  trap 'rm -rf "$work"' EXIT
  ldconfig -p | grep "$soname" >/dev/null && die "ldconfig still knows $soname"
  echo "all removed cleanly"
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
