#!/bin/sh
# The Quick start: installs the Debian packages a workflow needs and lacks,
# then runs it with CMake.
#
#   sh workflow.sh demo               build the tools and examples, run the demo
#   sh workflow.sh test               build everything, run the tests
#   sh workflow.sh test --preset=ci   the same as CI runs it (warnings are errors)
#   sh workflow.sh packages demo|test print the packages, for apt-get by hand
#
# Packages are looked up with dpkg-query; only missing ones are installed,
# with apt-get, as root or else through sudo. When none is missing nothing is
# installed and no network is needed.
set -eu

program=workflow.sh
demo_packages="cmake make g++ libzstd-dev"
# mono: the C# binding's tests, python3: the Python binding's (without them
# they skip; a minimal Debian has neither).
test_packages="$demo_packages zstd libgtest-dev libgmock-dev libbenchmark-dev mono-mcs mono-runtime python3"

usage() {
  cat >&2 <<EOF
Usage: sh $program demo|test [--preset=NAME]
       sh $program packages demo|test

  demo      install what is missing, build, record-compile-load once
  test      install what is missing, build everything, run the tests
  packages  print the Debian packages that demo or test needs

  --preset=NAME  the CMake workflow preset to run (default: demo or test;
                 CI runs test with --preset=ci)
EOF
  exit 2
}

die() {
  printf '%s: %s\n' "$program" "$*" >&2
  exit 1
}

packages_for() { # demo|test
  case "$1" in
    demo) echo "$demo_packages" ;;
    test) echo "$test_packages" ;;
    *) usage ;;
  esac
}

missing_packages() { # package...
  missing=""
  for package in "$@"; do
    # "ii" (or "hi", held): installed and configured.
    case "$(dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null || true)" in
      [ih]i*) ;;
      *) missing="$missing $package" ;;
    esac
  done
  echo "${missing# }"
}

install_missing() { # package...
  command -v dpkg-query >/dev/null 2>&1 ||
    die "no dpkg-query: this is not a Debian system; install $* by hand"
  missing="$(missing_packages "$@")"
  if [ -z "$missing" ]; then
    echo "$program: nothing to install, all are there: $*"
    return
  fi
  if [ "$(id -u)" -eq 0 ]; then
    as_root=""
  elif command -v sudo >/dev/null 2>&1; then
    as_root="sudo"
  else
    die "missing: $missing; as root, run: apt-get install $missing"
  fi
  echo "$program: installing the missing Debian packages: $missing"
  # The package lists of a new machine may be missing or old.
  # shellcheck disable=SC2086 # the packages are words
  $as_root env DEBIAN_FRONTEND=noninteractive apt-get update ||
    die "apt-get update failed"
  # shellcheck disable=SC2086
  $as_root env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y --no-install-recommends $missing ||
    die "apt-get install $missing failed"
  missing="$(missing_packages "$@")"
  [ -z "$missing" ] || die "still missing after apt-get: $missing"
}

[ $# -ge 1 ] || usage
command="$1"
shift
case "$command" in
  packages)
    [ $# -eq 1 ] || usage
    packages_for "$1"
    exit 0
    ;;
  demo | test) ;;
  -h | --help) usage ;;
  *) usage ;;
esac

preset="$command"
for argument in "$@"; do
  case "$argument" in
    --preset=?*) preset="${argument#--preset=}" ;;
    *) usage ;;
  esac
done

# shellcheck disable=SC2046 # the packages are words
install_missing $(packages_for "$command")
cd "$(dirname "$0")"
echo "$program: cmake --workflow --preset $preset"
exec cmake --workflow --preset "$preset"
