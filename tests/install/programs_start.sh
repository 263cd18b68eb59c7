# Sourced by the install checks: check_programs PREFIX VERSION runs every
# installed program from PREFIX/bin and PREFIX/sbin and checks that it starts
# and prints its usage or its version. Counts failures in $failures.
check_programs() {
  local prefix=$1 version=$2 out
  expect() {  # DESCRIPTION EXPECTED_EXIT PATTERN COMMAND...
    local what=$1 want=$2 pattern=$3
    shift 3
    out=$("$@" 2>&1)
    local code=$?
    if [ "$code" != "$want" ] || ! printf '%s' "$out" | grep -qF -- "$pattern"; then
      echo "FAIL: $what: exit $code (wanted $want), output:"
      printf '%s\n' "$out" | head -20
      failures=$((failures + 1))
    else
      echo "ok: $what"
    fi
  }
  local bin=$prefix/bin sbin=$prefix/sbin
  expect "nimbora /v" 0 "nimbora $version" "$bin/nimbora" /v
  expect "nimbora usage" 2 "/f FinishDirectory (ex. /f c:\\finish)" "$bin/nimbora"
  expect "paxload /v" 0 "paxload $version" "$bin/paxload" /v
  expect "paxload usage" 1 "/i dir (ex. /i c:\\a)" "$bin/paxload"
  expect "NimboraVSService --version" 0 "NimboraVSService $version" "$bin/NimboraVSService" --version
  expect "NimboraVSService --help" 0 "backup" "$bin/NimboraVSService" --help
  expect "NimboraServiceCtrl --version" 0 "NimboraServiceCtrl $version" "$bin/NimboraServiceCtrl" --version
  expect "mount.nimbora --version" 0 "mount.nimbora $version" "$sbin/mount.nimbora" --version
  expect "mount.nimbora --help" 0 "credentials=FILE" "$sbin/mount.nimbora" --help
}
