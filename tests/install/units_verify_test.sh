#!/usr/bin/env bash
# systemd-analyze verify on every unit: the package's nimbora-vs.service and
# the unit that "NimboraServiceCtrl install" writes. The server's unit names
# the installed program; here it names this build's, everything else as
# installed. Its man page is found through MANPATH.
# Usage: units_verify_test.sh BUILD_DIR SOURCE_DIR
set -u
build=$1
if ! command -v systemd-analyze >/dev/null; then
  if [ "${CI:-}" = true ]; then echo "FAIL: systemd-analyze is missing (scripts/setup installs systemd)"; exit 1; fi
  echo "SKIP: systemd-analyze is missing"; exit 77
fi
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
work=$(mktemp -d /tmp/nimbora-units-XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0

mkdir -p "$work/units" "$work/controller/bin" "$work/man/man1" "$work/man/man8"
cp "$build"/packaging/man/*.1.gz "$work/man/man1/"
cp "$build"/packaging/man/*.8.gz "$work/man/man8/"
sed "s#^ExecStart=$prefix/bin/#ExecStart=$build/bin/#" "$build/packaging/nimbora-vs.service" \
  >"$work/units/nimbora-vs.service"
cmp -s "$work/units/nimbora-vs.service" "$build/packaging/nimbora-vs.service" &&
  { echo "FAIL: the unit's ExecStart is not $prefix/bin/NimboraVSService"; failures=$((failures + 1)); }
# The controller's unit, as its install command writes it (into a unit
# directory of the test's); it names the program by its own full path.
cp "$build/bin/NimboraServiceCtrl" "$work/controller/bin/"
NIMBORA_UNIT_DIR=$work/units "$work/controller/bin/NimboraServiceCtrl" install >/dev/null 2>&1
if [ ! -f "$work/units/NimboraServiceCtrl.service" ]; then
  echo "FAIL: NimboraServiceCtrl install wrote no unit"; exit 1
fi

for unit in nimbora-vs.service NimboraServiceCtrl.service; do
  if out=$(MANPATH=$work/man systemd-analyze verify "$work/units/$unit" 2>&1) && [ -z "$out" ]; then
    echo "ok: systemd-analyze verify $unit"
  else
    echo "FAIL: systemd-analyze verify $unit:"; printf '%s\n' "$out"
    failures=$((failures + 1))
  fi
done

# What the server's unit must hold.
for line in Type=notify User=nimbora StateDirectory=nimbora/vserver LimitNOFILE= NoNewPrivileges=yes \
            ProtectSystem=strict ProtectHome=yes PrivateTmp=yes ReadWritePaths=/var/lib/nimbora/finish; do
  grep -q "^$line" "$work/units/nimbora-vs.service" ||
    { echo "FAIL: nimbora-vs.service lacks $line"; failures=$((failures + 1)); }
done
echo "$failures failed"
[ "$failures" -eq 0 ]
