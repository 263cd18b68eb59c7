#!/usr/bin/env bash
# cmake --install of this build into a staging root (DESTDIR): every file of
# the layout where it belongs, each program starting from its installed path.
# Usage: install_layout_test.sh BUILD_DIR SOURCE_DIR
set -u
build=$1
source_dir=$2
. "$source_dir/tests/install/programs_start.sh"
version=$(sed -n 's/^#define NIMBORA_VERSION "\(.*\)"$/\1/p' "$build/generated/build_settings.h")
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
# The configuration goes to /etc under the prefix /usr, to PREFIX/etc otherwise.
etc=$prefix/etc
[ "$prefix" = /usr ] && etc=/etc
root=$(mktemp -d /tmp/nimbora-install-XXXXXX)
trap 'rm -rf "$root" "$root.log"' EXIT
failures=0

if ! DESTDIR=$root cmake --install "$build" >"$root.log" 2>&1; then
  cat "$root.log"
  echo "FAIL: cmake --install"; exit 1
fi

for path in $prefix/bin/nimbora $prefix/bin/paxload $prefix/bin/NimboraServiceCtrl $prefix/bin/NimboraVSService \
            $prefix/sbin/mount.nimbora $prefix/lib/systemd/system/nimbora-vs.service \
            $etc/nimbora/nimbora-vs.conf $etc/nimbora/mount.example \
            $prefix/share/man/man1/nimbora.1.gz $prefix/share/man/man1/paxload.1.gz \
            $prefix/share/man/man1/NimboraVSService.1.gz $prefix/share/man/man8/mount.nimbora.8.gz \
            $prefix/share/man/man8/NimboraServiceCtrl.8.gz \
            $prefix/share/doc/nimbora/README.md $prefix/share/doc/nimbora/copyright \
            $prefix/share/doc/nimbora/changelog.Debian.gz; do
  if [ ! -f "$root$path" ]; then echo "FAIL: missing $path"; failures=$((failures + 1)); fi
done
# Man pages: valid gzip holding a page, made from the program's own help
# where it has one.
for page in "$root$prefix"/share/man/man*/*.gz; do
  if ! gzip -t "$page" || ! zcat "$page" | grep -q '^\.TH '; then
    echo "FAIL: $page is not a gzipped man page"; failures=$((failures + 1))
  fi
done
zcat "$root$prefix/share/man/man1/NimboraVSService.1.gz" | grep -q -- 'backup' ||
  { echo "FAIL: NimboraVSService.1 lacks the commands of --help"; failures=$((failures + 1)); }
zcat "$root$prefix/share/man/man8/mount.nimbora.8.gz" | grep -q -- 'credentials' ||
  { echo "FAIL: mount.nimbora.8 lacks the options of --help"; failures=$((failures + 1)); }
# Every line of the example configuration is a comment or blank: installing
# it changes nothing until someone edits it.
if grep -v -E '^\s*(#|$)' "$root$etc/nimbora/nimbora-vs.conf" "$root$etc/nimbora/mount.example"; then
  echo "FAIL: the example configuration has active lines"; failures=$((failures + 1))
fi
grep -q "^ExecStart=$prefix/bin/NimboraVSService serve " "$root$prefix/lib/systemd/system/nimbora-vs.service" ||
  { echo "FAIL: the unit does not run $prefix/bin/NimboraVSService serve"; failures=$((failures + 1)); }
grep -q "^EnvironmentFile=-$etc/nimbora/nimbora-vs.conf" "$root$prefix/lib/systemd/system/nimbora-vs.service" ||
  { echo "FAIL: the unit does not read $etc/nimbora/nimbora-vs.conf"; failures=$((failures + 1)); }

check_programs "$root$prefix" "$version"
echo "$failures failed"
[ "$failures" -eq 0 ]
