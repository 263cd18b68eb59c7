#!/usr/bin/env bash
# The Debian package made by CPack from this build, unpacked into a fresh
# root (dpkg -x): its control data (name, computed dependencies, maintainer
# scripts), its files, and every program starting from the unpacked paths.
# Usage: package_install_test.sh BUILD_DIR SOURCE_DIR
set -u
build=$1
source_dir=$2
for tool in dpkg-deb dpkg-shlibdeps cpack; do
  if ! command -v "$tool" >/dev/null; then
    if [ "${CI:-}" = true ]; then echo "FAIL: $tool is missing (scripts/setup installs it)"; exit 1; fi
    echo "SKIP: $tool is missing"; exit 77
  fi
done
. "$source_dir/tests/install/programs_start.sh"
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
if [ "$prefix" != /usr ]; then
  echo "FAIL: the package is made from a build configured with CMAKE_INSTALL_PREFIX=/usr (scripts/build does); this one has $prefix"
  exit 1
fi
version=$(sed -n 's/^#define NIMBORA_VERSION "\(.*\)"$/\1/p' "$build/generated/build_settings.h")
work=$(mktemp -d /tmp/nimbora-package-XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0

if ! (cd "$build" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"; echo "FAIL: cpack"; exit 1
fi
deb=$(ls "$work"/out/nimbora_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || { cat "$work/cpack.log"; echo "FAIL: no nimbora_*.deb"; exit 1; }

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = nimbora ] || { echo "FAIL: package name $(field Package)"; failures=$((failures + 1)); }
[ "$(field Version)" = "$version-1" ] || { echo "FAIL: version $(field Version)"; failures=$((failures + 1)); }
depends=$(field Depends)
for library in libc6 libfuse3 libsqlite3 libsodium libprotobuf libjsoncpp libsystemd0; do
  printf '%s' "$depends" | grep -q "$library" ||
    { echo "FAIL: Depends lacks $library (computed: $depends)"; failures=$((failures + 1)); }
done
mkdir -p "$work/control"
dpkg-deb -e "$deb" "$work/control"
grep -q "adduser --system" "$work/control/postinst" ||
  { echo "FAIL: postinst makes no system user"; failures=$((failures + 1)); }
grep -qx /etc/nimbora/nimbora-vs.conf "$work/control/conffiles" ||
  { echo "FAIL: the configuration is no conffile"; failures=$((failures + 1)); }

root=$work/root
dpkg -x "$deb" "$root"
for path in usr/lib/systemd/system/nimbora-vs.service etc/nimbora/nimbora-vs.conf usr/share/doc/nimbora/copyright \
            usr/share/man/man8/mount.nimbora.8.gz; do
  [ -f "$root/$path" ] || { echo "FAIL: the package lacks /$path"; failures=$((failures + 1)); }
done
check_programs "$root/usr" "$version"
echo "$failures failed"
[ "$failures" -eq 0 ]
