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
#                                package consumed three ways, the Python
#                                package, and dpkg -r of each, the rest still
#                                working without it
#
# With no argument it runs both. Every tool, public header and user document
# is checked wherever it is installed, and every consumer run drives every
# tool on what the consumer recorded. Everything is built under a temporary
# directory that is removed at the end.
set -euo pipefail

source_dir="$(cd "$(dirname "$0")/.." && pwd)"
consumer_dir="$source_dir/tests/consumer"
c_consumer_dir="$consumer_dir/c"
csharp_consumer_dir="$consumer_dir/csharp"
python_consumer_dir="$consumer_dir/python"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
jobs="$(nproc)"

step() { printf '\n== %s\n' "$*"; }
die() {
  printf 'packaging check: %s\n' "$*" >&2
  exit 1
}

# What Tarnwick ships, each list made in one place. The tools are those that
# tarnwick_add_tool declares, and each has its page in man/ (the install rules
# skip a tool's page silently when there is none). The public headers are
# those under include/network/, installed as they stand; the headers under
# network/internal/ (the library's own) and network/support/ (what it shares
# with the tools and tests) are never installed, under any name. The users'
# documents are README.md and docs/, but for the maintainers' design.md,
# installed at the same paths relative to each other.
mapfile -t tools < <(sed -n 's/^tarnwick_add_tool(\([^ )]*\).*/\1/p' \
  "$source_dir"/tools/*/CMakeLists.txt | sort)
mapfile -t pages < <(cd "$source_dir/man" && printf '%s\n' *.1 | sed 's/\.1$//' | sort)
((${#tools[@]} > 0)) || die "no tool declared"
[[ "${tools[*]}" == "${pages[*]}" ]] ||
  die "the tools (${tools[*]}) and the man pages (${pages[*]}) differ"
mapfile -t public_headers < <(cd "$source_dir/include/network" && printf '%s\n' *.h)
((${#public_headers[@]} > 0)) || die "no public header"
mapfile -t private_headers < <(cd "$source_dir/network" &&
  printf '%s\n' internal/*.h support/*.h)
((${#private_headers[@]} > 0)) || die "no private header"
# The C# binding's source, installed for engine projects to compile in.
csharp_sources=(Tarnwick.cs README.md)
# The Python binding: the package, where python3 imports it from, and its
# README.
python_dir=lib/python3/dist-packages
python_module="$python_dir/tarnwick/__init__.py"
mapfile -t user_docs < <(cd "$source_dir" && printf '%s\n' README.md docs/*.md |
  grep -vxF docs/design.md)

# Minimal container images tell dpkg to drop documentation; what dpkg drops
# here is checked in the package alone.
dpkg_drops() { # directory
  grep -Eqs "^path-exclude[= ]*$1" /etc/dpkg/dpkg.cfg.d/*
}

configure_tarnwick() { # build-dir extra-cmake-args...
  local build="$1"
  shift
  cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DTARNWICK_BUILD_TESTS=OFF \
    -DTARNWICK_BUILD_BENCHMARKS=OFF -DTARNWICK_BUILD_EXAMPLES=OFF "$@" >/dev/null
  cmake --build "$build" -j "$jobs" >/dev/null
}

# Every tool, on the log the consumer recorded, must agree with it: the
# compiler makes the same dictionary file with the same id, the recovered log
# holds every sample and compiles to that file again, so does the log merged
# alone, a merge of two holds both, and the evaluation's
# packets of the dictionary add up to the consumer's own state packets.
run_consumer() { # consumer-binary tools-directory
  local bin="$2" out="$work/run.$RANDOM"
  mkdir -p "$out"
  local said
  said="$("$1" "$out")" || die "$1 failed"
  echo "$said"
  local id="${said##* }" samples="${said%% *}" packet_bytes
  packet_bytes="$(sed -n 's/.* \([0-9]*\) packet bytes,.*/\1/p' <<<"$said")"
  [[ -n "$packet_bytes" ]] || die "the consumer printed no packet bytes"

  local summary
  summary="$("$bin/tarnwick-compile-dictionary" --dict-size=4096 \
    "$out/state.log" "$out/tool.bin" 2>&1)" || die "compiling failed: $summary"
  echo "$summary"
  [[ "${summary##* }" == "$id" ]] || die "the consumer's id and the tool's differ"
  cmp -s "$out/dict.bin" "$out/tool.bin" ||
    die "the consumer's dictionary file and the tool's differ"

  summary="$("$bin/tarnwick-recover-log" "$out/state.log" "$out/saved.log" 2>&1)" ||
    die "recovering failed: $summary"
  echo "$summary"
  grep -q ": wrote $samples samples to .* from a complete log, dropping 0 " <<<"$summary" ||
    die "the recovered log is not the whole log"
  summary="$("$bin/tarnwick-compile-dictionary" --dict-size=4096 \
    "$out/saved.log" "$out/saved.bin" 2>&1)" || die "compiling failed: $summary"
  cmp -s "$out/dict.bin" "$out/saved.bin" ||
    die "the recovered log compiles to another dictionary"

  summary="$("$bin/tarnwick-merge-logs" -o "$out/merged.log" --jobs=2 \
    "$out/state.log" "$out/saved.log" 2>&1)" || die "merging failed: $summary"
  echo "$summary"
  [[ "$summary" == "tarnwick-merge-logs: wrote $((2 * samples)) samples to $out/merged.log from $((2 * samples)) samples in 2 logs" ]] ||
    die "the merged log does not hold both logs"
  summary="$("$bin/tarnwick-merge-logs" -o "$out/one.log" "$out/state.log" 2>&1)" ||
    die "merging failed: $summary"
  summary="$("$bin/tarnwick-compile-dictionary" --dict-size=4096 \
    "$out/one.log" "$out/one.bin" 2>&1)" || die "compiling failed: $summary"
  cmp -s "$out/dict.bin" "$out/one.bin" ||
    die "a log merged alone compiles to another dictionary"

  local report row
  report="$("$bin/tarnwick-evaluate-dictionary" --json --jobs=1 \
    "$out/state.log" "$out/dict.bin")" || die "evaluating failed"
  row="$(grep -o '{[^{}]*"kind": *"dictionary"[^{}]*}' <<<"$report")" ||
    die "no dictionary row in the evaluation: $report"
  grep -q "\"id\": *\"$id\"" <<<"$row" || die "the evaluation's id differs: $row"
  grep -q "\"packet_bytes\": *${packet_bytes}[,}]" <<<"$row" ||
    die "the evaluation's packets differ from the consumer's $packet_bytes bytes: $row"
  echo "tarnwick-evaluate-dictionary: $packet_bytes packet bytes, id $id"
}

# The C consumer records a log through the C API; the compiler must count
# every sample it wrote, and the consumer, given the dictionary file that
# the compiler made of it, must print the compiler's id and the packet bytes
# that the evaluation gives for that dictionary.
run_c_consumer() { # c-consumer-binary tools-directory
  local bin="$2" out="$work/c-run.$RANDOM"
  mkdir -p "$out/none" "$out/dict"
  local said samples summary id packet_bytes report row
  said="$("$1" "$out/none")" || die "$1 failed"
  echo "$said"
  samples="${said%% *}"
  summary="$("$bin/tarnwick-compile-dictionary" --dict-size=4096 \
    "$out/none/state.log" "$out/c.dict" 2>&1)" || die "compiling failed: $summary"
  echo "$summary"
  [[ "$summary" == *" and $samples samples, id "* ]] ||
    die "the compiler did not read the $samples samples that the C consumer wrote"
  id="${summary##* }"
  said="$("$1" "$out/dict" "$out/c.dict")" || die "$1 with a dictionary failed"
  echo "$said"
  [[ "${said##* }" == "$id" ]] || die "the C consumer's id and the tool's differ"
  packet_bytes="$(sed -n 's/.* samples, \([0-9]*\) packet bytes,.*/\1/p' <<<"$said")"
  report="$("$bin/tarnwick-evaluate-dictionary" --json --jobs=1 \
    "$out/dict/state.log" "$out/c.dict")" || die "evaluating failed"
  row="$(grep -o '{[^{}]*"kind": *"dictionary"[^{}]*}' <<<"$report")" ||
    die "no dictionary row in the evaluation: $report"
  grep -q "\"packet_bytes\": *${packet_bytes}[,}]" <<<"$row" ||
    die "the evaluation's packets differ from the C consumer's $packet_bytes bytes: $row"
  echo "tarnwick-evaluate-dictionary: $packet_bytes packet bytes of the C consumer, id $id"
}

build_consumer() { # source-dir build-dir cmake-args...
  local source="$1" build="$2"
  shift 2
  cmake -S "$source" -B "$build" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
    "$@" >/dev/null
  cmake --build "$build" >/dev/null
}

# The C# consumer, built with mcs from the installed binding's source and
# run with mono on the installed shared library, must say what the C
# consumer says, and pass the same checks. Without mono it is not checked,
# and the check says so.
check_csharp_consumer() { # binding-dir tools-directory c-consumer-binary
  if ! command -v mcs >/dev/null || ! command -v mono >/dev/null; then
    echo "no mono here: the C# consumer is not checked"
    return
  fi
  local exe="$work/csharp-consumer.$RANDOM"
  mcs -unsafe -warnaserror+ -nologo -out:"$exe.exe" "$1/Tarnwick.cs" \
    "$csharp_consumer_dir/Consumer.cs" || die "the C# consumer does not build"
  printf '#!/bin/sh\nexec mono "%s" "$@"\n' "$exe.exe" >"$exe"
  chmod +x "$exe"
  local csharp c
  mkdir -p "$work/cs-vs-c/csharp" "$work/cs-vs-c/c"
  csharp="$("$exe" "$work/cs-vs-c/csharp")" || die "the C# consumer failed"
  c="$("$3" "$work/cs-vs-c/c")" || die "$3 failed"
  [[ "$csharp" == "$c" ]] || die "the C# consumer says $csharp, the C one $c"
  cmp -s "$work/cs-vs-c/csharp/state.log" "$work/cs-vs-c/c/state.log" ||
    die "the C# consumer's log differs from the C consumer's"
  rm -rf "$work/cs-vs-c"
  run_c_consumer "$exe" "$2"
}

# The Python consumer, on the installed package and shared library, must say
# what the C consumer says and write the same log, and pass the same checks.
# PYTHON is the interpreter: Debian's for the Debian package, which must
# find the package with no help. Without one it is not checked, and the
# check says so.
check_python_consumer() { # python tools-directory c-consumer-binary
  if [[ ! -x "$1" ]]; then
    echo "no $1 here: the Python consumer is not checked"
    return
  fi
  local run="$work/python-consumer.$RANDOM"
  printf '#!/bin/sh\nPYTHONDONTWRITEBYTECODE=1 exec "%s" "%s" "$@"\n' "$1" \
    "$python_consumer_dir/consumer.py" >"$run"
  chmod +x "$run"
  local python c
  mkdir -p "$work/py-vs-c/python" "$work/py-vs-c/c"
  python="$("$run" "$work/py-vs-c/python")" || die "the Python consumer failed"
  c="$("$3" "$work/py-vs-c/c")" || die "$3 failed"
  [[ "$python" == "$c" ]] || die "the Python consumer says $python, the C one $c"
  cmp -s "$work/py-vs-c/python/state.log" "$work/py-vs-c/c/state.log" ||
    die "the Python consumer's log differs from the C consumer's"
  rm -rf "$work/py-vs-c"
  run_c_consumer "$run" "$2"
}

# The Python binding and its README, installed as they are in the tree.
check_python_files() { # prefix
  cmp -s "$1/$python_module" "$source_dir/bindings/python/tarnwick/__init__.py" ||
    die "the Python binding is not installed as $1/$python_module"
  cmp -s "$1/share/tarnwick/python/README.md" "$source_dir/bindings/python/README.md" ||
    die "bindings/python/README.md is not installed as $1/share/tarnwick/python/README.md"
}

check_man_page() { # path
  local warnings
  warnings="$(MANWIDTH=80 man --warnings -l "$1" 2>&1 >/dev/null)"
  [[ -z "$warnings" ]] || die "man page warnings in $1: $warnings"
  MANWIDTH=80 man -l "$1" | grep '^EXIT STATUS' >/dev/null || die "man -l $1 fails"
}

# -h prints the usage text and exits with status 0.
check_tool_runs() { # binary
  local said
  said="$("$1" -h 2>&1)" || die "$1 -h fails: $said"
  [[ "$said" == "Usage: $1 "* ]] || die "$1 -h prints no usage: $said"
}

# An installed header is the source tree's, and compiles on its own, with the
# warnings Tarnwick builds with, in a project that includes nothing else.
check_header() { # include-dir header
  local installed="$1/network/$2"
  cmp -s "$installed" "$source_dir/include/network/$2" ||
    die "$installed differs from include/network/$2"
  local include=(-I"$1")
  # -I/usr/include would hide the system headers from the C++ library's.
  [[ "$1" != /usr/include ]] || include=()
  printf '#include <network/%s>\n' "$2" |
    c++ -std=c++17 -fsyntax-only -Wall -Wextra -Wpedantic -Wshadow -Wconversion \
      -Wsign-conversion -Werror "${include[@]}" -x c++ - ||
    die "network/$2 does not compile on its own"
}

# The C header compiles as strict C, with each compiler there is.
check_c_header() { # include-dir
  local include=(-I"$1") compiler standard
  [[ "$1" != /usr/include ]] || include=()
  for compiler in gcc clang; do
    command -v "$compiler" >/dev/null || continue
    for standard in c99 c11 c17; do
      printf '#include <network/tarnwick.h>\n' |
        "$compiler" -std="$standard" -fsyntax-only -Wall -Wextra -pedantic \
          -Werror "${include[@]}" -x c - ||
        die "network/tarnwick.h does not compile as $standard with $compiler"
    done
  done
}

check_prefix() { # prefix libdir shared(ON/OFF) [pages and documents too: yes/no]
  local prefix="$1" libdir="$2" shared="$3" share="${4:-yes}"
  for file in "${tools[@]/#/bin/}" "${public_headers[@]/#/include/network/}" \
    "$libdir/cmake/Tarnwick/TarnwickConfig.cmake" \
    "$libdir/cmake/Tarnwick/TarnwickConfigVersion.cmake" \
    "$libdir/cmake/Tarnwick/TarnwickTargets.cmake" \
    "$libdir/pkgconfig/tarnwick-network.pc"; do
    [[ -e "$prefix/$file" ]] || die "$file not installed"
  done
  for tool in "${tools[@]}"; do
    check_tool_runs "$prefix/bin/$tool"
  done
  for header in "${public_headers[@]}"; do
    check_header "$prefix/include" "$header"
  done
  check_c_header "$prefix/include"
  if [[ "$share" == yes ]]; then
    for file in "${csharp_sources[@]}"; do
      cmp -s "$prefix/share/tarnwick/csharp/$file" "$source_dir/bindings/csharp/$file" ||
        die "bindings/csharp/$file is not installed as share/tarnwick/csharp/$file"
    done
    check_python_files "$prefix"
  fi
  for private in "${private_headers[@]}"; do
    [[ ! -e "$prefix/include/network/$private" &&
      ! -e "$prefix/include/network/${private#*/}" ]] ||
      die "private header $private installed"
  done
  if [[ "$shared" == ON ]]; then
    local lib="$prefix/$libdir/libtarnwick-network.so"
    readelf -d "$lib" | grep 'SONAME.*libtarnwick-network\.so\.[0-9]' >/dev/null ||
      die "no SONAME"
    local foreign
    # The Network classes' type information and vtables are exported too, so
    # that a program's catch of Network::Error matches what the library
    # throws.
    foreign="$(nm -D --defined-only -C "$lib" | cut -d ' ' -f 3- |
      grep -Ev '^((typeinfo|typeinfo name|vtable) for )?Network::' |
      grep -v '^tarnwick_[a-z_]*$' || true)"
    [[ -z "$foreign" ]] || die "exported beyond the Network API and the C API: $foreign"
    # Every function the C header declares is exported, and no other C one.
    local declared exported
    declared="$(gcc -E -P -x c -I"$source_dir/include" "$source_dir/include/network/tarnwick.h" |
      grep -o 'tarnwick_[a-z_]* *(' | grep -o 'tarnwick_[a-z_]*' | sort -u)"
    exported="$(nm -D --defined-only "$lib" | cut -d ' ' -f 3 | grep '^tarnwick_' | sort -u)"
    [[ "$declared" == "$exported" ]] ||
      die "the C API exported differs from tarnwick.h: $(diff <(echo "$declared") <(echo "$exported") || true)"
    grep -q '^Requires.private: libzstd' "$prefix/$libdir/pkgconfig/tarnwick-network.pc" ||
      die "shared .pc lacks Requires.private: libzstd"
  else
    [[ -e "$prefix/$libdir/libtarnwick-network.a" ]] || die "no static library"
    grep -q '^Requires: libzstd' "$prefix/$libdir/pkgconfig/tarnwick-network.pc" ||
      die "static .pc lacks Requires: libzstd"
  fi
  if [[ "$share" == yes ]]; then
    for tool in "${tools[@]}"; do
      check_man_page "$prefix/share/man/man1/$tool.1"
    done
    check_docs "$prefix/share/doc/tarnwick"
  fi
}

# Every user document installed as it is in the tree, at the same path
# relative to the README, and every relative link in it naming a file that
# is installed.
check_docs() { # directory
  local doc target
  for doc in "${user_docs[@]}"; do
    cmp -s "$1/$doc" "$source_dir/$doc" || die "$doc is not installed as $1/$doc"
  done
  for doc in "${user_docs[@]}"; do
    while IFS= read -r target; do
      target="${target%%#*}"
      [[ -z "$target" || "$target" =~ ^[a-z]+: ]] && continue
      [[ -e "$(dirname "$1/$doc")/$target" ]] ||
        die "$1/$doc links to $target, which is not installed there"
    done < <(grep -o '\]([^)]*)' "$1/$doc" | sed 's/^](\(.*\))$/\1/')
  done
}

check_install() { # name shared(ON/OFF) extra-cmake-args...
  local name="$1" shared="$2"
  shift 2
  step "$name: build, install to a prefix"
  local build="$work/$name" prefix="$work/$name-prefix"
  configure_tarnwick "$build" -DBUILD_SHARED_LIBS="$shared" "$@"
  cmake --install "$build" --prefix "$prefix" >/dev/null
  check_prefix "$prefix" lib "$shared"
  local bin="$prefix/bin"

  step "$name: consumer with find_package"
  build_consumer "$consumer_dir" "$work/$name-cmake" -DCMAKE_PREFIX_PATH="$prefix"
  run_consumer "$work/$name-cmake/consumer" "$bin"

  step "$name: consumer with pkg-config, through CMake and by hand"
  PKG_CONFIG_PATH="$prefix/lib/pkgconfig" \
    build_consumer "$consumer_dir" "$work/$name-pc" -DCONSUMER_WITH_PKG_CONFIG=ON
  run_consumer "$work/$name-pc/consumer" "$bin"
  local flags
  flags="$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs tarnwick-network)"
  echo "pkg-config: $flags"
  # shellcheck disable=SC2086 # the flags are words
  c++ -std=c++17 -Wall -Wextra -Werror -o "$work/$name-by-hand" \
    "$consumer_dir/main.cpp" $flags
  LD_LIBRARY_PATH="$prefix/lib" run_consumer "$work/$name-by-hand" "$bin"

  step "$name: C consumer with find_package, with pkg-config, by hand"
  build_consumer "$c_consumer_dir" "$work/$name-c-cmake" -DCMAKE_PREFIX_PATH="$prefix"
  run_c_consumer "$work/$name-c-cmake/c_consumer" "$bin"
  PKG_CONFIG_PATH="$prefix/lib/pkgconfig" \
    build_consumer "$c_consumer_dir" "$work/$name-c-pc" -DCONSUMER_WITH_PKG_CONFIG=ON
  run_c_consumer "$work/$name-c-pc/c_consumer" "$bin"
  # shellcheck disable=SC2086 # the flags are words
  cc -std=c99 -Wall -Wextra -pedantic -Werror -o "$work/$name-c-by-hand" \
    "$c_consumer_dir/main.c" $flags
  LD_LIBRARY_PATH="$prefix/lib" run_c_consumer "$work/$name-c-by-hand" "$bin"
  if [[ "$shared" == ON ]]; then
    step "$name: C# consumer on the installed binding and library"
    LD_LIBRARY_PATH="$prefix/lib" check_csharp_consumer \
      "$prefix/share/tarnwick/csharp" "$bin" "$work/$name-c-cmake/c_consumer"
    step "$name: Python consumer on the installed binding and library"
    PYTHONPATH="$prefix/$python_dir" LD_LIBRARY_PATH="$prefix/lib" \
      check_python_consumer "$(command -v python3 || echo python3)" "$bin" \
      "$work/$name-c-cmake/c_consumer"
  fi
}

check_fetch_content() {
  step "FetchContent of the source tree"
  build_consumer "$consumer_dir" "$work/fetch" -DCONSUMER_TARNWICK_SOURCE_DIR="$source_dir"
  # Inside another project only the library and the tool are on, and the
  # parent's build type and flags are left alone.
  local cache="$work/fetch/CMakeCache.txt" on
  on="$(grep -E '^TARNWICK_[A-Z_]+:BOOL=ON' "$cache" | grep -v '^TARNWICK_BUILD_TOOLS:' || true)"
  [[ -z "$on" ]] || die "on in a parent project: $on"
  grep -E '^CMAKE_(BUILD_TYPE|CXX_FLAGS):STRING=.' "$cache" &&
    die "Tarnwick set the parent's build type or flags"
  # The tools built along, gathered in one directory as an install has them.
  local bin="$work/fetch-bin" built
  mkdir -p "$bin"
  for tool in "${tools[@]}"; do
    built="$(find "$work/fetch/_deps/tarnwick-build/tools" -type f -name "$tool")"
    [[ -x "$built" ]] || die "$tool not built along"
    ln -s "$built" "$bin/$tool"
  done
  run_consumer "$work/fetch/consumer" "$bin"
}

# The package files of one build: tools, library, development.
deb_files() { # build-dir
  tools_deb="$(ls "$1"/tarnwick-tools_*.deb)"
  library_deb="$(ls "$1"/libtarnwick-network[0-9]*.deb)"
  dev_deb="$(ls "$1"/libtarnwick-network-dev_*.deb)"
  python_deb="$(ls "$1"/python3-tarnwick_*_all.deb)"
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

# The files of a package, directories aside, must each match a pattern.
expect_only_files() { # deb pattern...
  local deb="$1" pattern stray
  shift
  pattern="^\./($(
    IFS='|'
    echo "$*"
  ))$"
  stray="$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' |
    grep -Ev "$pattern" || true)"
  [[ -z "$stray" ]] || die "$(deb_name "$deb") holds $stray"
}

check_deb() {
  step "Debian packages: cpack -G DEB"
  local build="$work/deb"
  cmake --preset deb -B "$build" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
  cmake --build "$build" -j "$jobs" >/dev/null
  (cd "$build" && cpack -G DEB >/dev/null)
  deb_files "$build"
  local tools_package library dev python
  tools_package="$(deb_name "$tools_deb")"
  library="$(deb_name "$library_deb")"
  dev="$(deb_name "$dev_deb")"
  python="$(deb_name "$python_deb")"
  # The library package is named for the SONAME of the library it holds.
  local soname
  dpkg-deb -x "$library_deb" "$work/library"
  soname="$(readelf -d "$work"/library/usr/lib/*/libtarnwick-network.so.*.*.* |
    sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
  [[ "$library" == "${soname/.so./}" ]] ||
    die "library package $library does not match SONAME $soname"
  for deb in "$tools_deb" "$library_deb" "$dev_deb" "$python_deb"; do
    dpkg-deb --field "$deb" Package Version Section Architecture Depends
  done

  expect_depends "$tools_deb" "(^|, )$library \\(= "
  expect_depends "$library_deb" '(^|, )libzstd1( |,|$)'
  expect_depends "$dev_deb" "(^|, )$library \\(= "
  expect_depends "$dev_deb" '(^|, )libzstd-dev( |,|$)'
  expect_depends "$python_deb" "(^|, )$library \\(= "
  expect_depends "$python_deb" '(^|, )python3( |,|$)'
  [[ "$(dpkg-deb --field "$python_deb" Architecture)" == all ]] ||
    die "$python is not of architecture all"

  # Whoever wants only the tools gets the tools, their pages and the
  # package's own copyright and changelog: no header, no library.
  local tool_names
  tool_names="$(
    IFS='|'
    echo "${tools[*]}"
  )"
  for tool in "${tools[@]}"; do
    expect_files "$tools_deb" present "usr/bin/$tool\$" \
      "usr/share/man/man1/$tool\\.1\\.gz\$"
  done
  expect_files "$tools_deb" absent usr/include libtarnwick-network
  expect_only_files "$tools_deb" "usr/bin/($tool_names)" \
    "usr/share/man/man1/($tool_names)\\.1\\.gz" \
    "usr/share/doc/$tools_package/(copyright|changelog\\.gz)"
  expect_files "$library_deb" present "/$soname " \
    '/libtarnwick-network\.so\.[0-9]+\.[0-9]+\.[0-9]+$'
  expect_files "$library_deb" absent usr/bin usr/include usr/share/man \
    '/libtarnwick-network\.(so|a)( |$)'
  for header in "${public_headers[@]}"; do
    expect_files "$dev_deb" present "usr/include/network/$header\$"
  done
  for private in "${private_headers[@]}"; do
    expect_files "$dev_deb" absent "/$private\$" "/network/${private#*/}\$"
  done
  for doc in "${user_docs[@]}"; do
    expect_files "$dev_deb" present "usr/share/doc/tarnwick/$doc\$"
  done
  for file in "${csharp_sources[@]}"; do
    expect_files "$dev_deb" present "usr/share/tarnwick/csharp/$file\$"
  done
  expect_files "$dev_deb" absent python3
  # The Python package holds the binding as it is in the tree, its README
  # and Debian's two files, and no bytecode.
  expect_only_files "$python_deb" "usr/$python_module" \
    'usr/share/tarnwick/python/README\.md' \
    "usr/share/doc/$python/(copyright|changelog\\.gz)"
  expect_files "$python_deb" present "usr/$python_module\$"
  expect_files "$dev_deb" present '/libtarnwick-network\.so ' \
    '/libtarnwick-network\.a$' TarnwickConfig.cmake pkgconfig/tarnwick-network.pc
  expect_files "$dev_deb" absent usr/bin usr/share/man '/libtarnwick-network\.so\.[0-9]'

  # Maintainer scripts would keep a package in dpkg's "config-files" state
  # after dpkg -r; the ldconfig trigger needs none.
  for deb in "$tools_deb" "$library_deb" "$dev_deb" "$python_deb"; do
    dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -E 'postinst|postrm|prerm|preinst' &&
      die "$(deb_name "$deb") has maintainer scripts"
  done
  dpkg-deb --ctrl-tarfile "$library_deb" | tar -xO ./triggers |
    grep 'activate-noawait ldconfig' >/dev/null || die "$library does not trigger ldconfig"

  step "Debian packages: lintian"
  # Errors fail the check; warnings are shown. Without lintian there is no
  # verdict to pass.
  command -v lintian >/dev/null || die "lintian is not installed"
  local report
  report="$(lintian --tag-display-limit 0 "$tools_deb" "$library_deb" "$dev_deb" \
    "$python_deb" 2>&1 |
    grep -v 'running with root privileges' || true)"
  [[ -z "$report" ]] || echo "$report"
  grep -q '^E: ' <<<"$report" && die "lintian reports errors"
  echo "lintian: no error"

  step "Debian packages: the tools alone"
  dpkg -i "$library_deb" "$tools_deb"
  trap 'dpkg -r "$python" "$dev" "$tools_package" "$library" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
  [[ ! -e /usr/include/network ]] || die "installing the tools installed headers"
  ldconfig -p | grep "$soname" >/dev/null || die "ldconfig does not know $soname"
  for tool in "${tools[@]}"; do
    [[ "$(command -v "$tool")" == "/usr/bin/$tool" ]] || die "$tool not on PATH"
    check_tool_runs "$tool"
    # The page as packaged, and as installed where dpkg keeps man pages.
    dpkg-deb --fsys-tarfile "$tools_deb" |
      tar -xO "./usr/share/man/man1/$tool.1.gz" >"$work/$tool.1.gz"
    check_man_page "$work/$tool.1.gz"
    if ! dpkg_drops /usr/share/man; then
      [[ "$(man -w "$tool")" == "/usr/share/man/man1/$tool.1.gz" ]] ||
        die "man finds no installed page of $tool"
      check_man_page "/usr/share/man/man1/$tool.1.gz"
    fi
  done
  dpkg_drops /usr/share/man && echo "dpkg here drops /usr/share/man: the installed pages are not checked"

  step "Debian packages: the development files, consumed"
  dpkg -i "$dev_deb"
  local libdir
  libdir="lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)"
  check_prefix /usr "$libdir" ON no
  if dpkg_drops /usr/share/doc; then
    echo "dpkg here drops /usr/share/doc: the installed documents are not checked"
  else
    check_docs /usr/share/doc/tarnwick
  fi
  build_consumer "$consumer_dir" "$work/deb-cmake"
  run_consumer "$work/deb-cmake/consumer" /usr/bin
  # shellcheck disable=SC2046 # the flags are words
  c++ -std=c++17 -Wall -Wextra -Werror -o "$work/deb-by-hand" \
    "$consumer_dir/main.cpp" $(pkg-config --cflags --libs tarnwick-network)
  run_consumer "$work/deb-by-hand" /usr/bin
  build_consumer "$c_consumer_dir" "$work/deb-c-cmake"
  run_c_consumer "$work/deb-c-cmake/c_consumer" /usr/bin
  # shellcheck disable=SC2046 # the flags are words
  cc -std=c99 -Wall -Wextra -pedantic -Werror -o "$work/deb-c-by-hand" \
    "$c_consumer_dir/main.c" $(pkg-config --cflags --libs tarnwick-network)
  run_c_consumer "$work/deb-c-by-hand" /usr/bin
  check_csharp_consumer /usr/share/tarnwick/csharp /usr/bin "$work/deb-c-cmake/c_consumer"
  # The static library beside the shared one, linked in by name.
  # shellcheck disable=SC2046 # the flags are words
  c++ -std=c++17 -Wall -Wextra -Werror -o "$work/deb-static" \
    "$consumer_dir/main.cpp" $(pkg-config --cflags tarnwick-network) \
    -Wl,-Bstatic -ltarnwick-network -Wl,-Bdynamic \
    $(pkg-config --libs-only-l libzstd)
  readelf -d "$work/deb-static" | grep -q 'NEEDED.*libtarnwick-network' &&
    die "the static link still needs the shared library"
  run_consumer "$work/deb-static" /usr/bin

  step "Debian packages: the Python binding"
  # Debian's python3 finds the package where the package put it, and the
  # library with no LD_LIBRARY_PATH, with the development package's link
  # name and, below, without it.
  dpkg -i "$python_deb"
  check_python_files /usr
  PYTHONPATH= check_python_consumer /usr/bin/python3 /usr/bin "$work/deb-c-cmake/c_consumer"

  step "Debian packages: dpkg -r, one by one, the rest still working"
  remove_package "$dev"
  [[ ! -e /usr/include/network ]] || die "headers left after removing $dev"
  PYTHONPATH= check_python_consumer /usr/bin/python3 /usr/bin "$work/deb-c-cmake/c_consumer"
  remove_package "$python"
  # A program built against the library, and the tools, run without the
  # development files; the program without the tools too.
  run_consumer "$work/deb-cmake/consumer" /usr/bin
  remove_package "$tools_package"
  "$work/deb-cmake/consumer" >/dev/null || die "the consumer needs more than $library"
  echo "the consumer runs on $library alone"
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
