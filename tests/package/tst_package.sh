#!/usr/bin/env bash
# The package's cardhub reads a card as installed: the newest cardhub_*.deb of the build directory
# is unpacked (dpkg-deb -x) and laid over /usr and /etc by overlay mounts in a private mount and
# network namespace; its cardhub runs with -e from its installed configuration (/etc/cardhub.ini),
# with / as its working directory, under with-reader with a sample card. /readCard over HTTP must
# carry the card's JPEG portrait, decoded by the package's libwlt.so, and nothing may be written
# below /usr or /etc. Skips (77) without a package or where no namespace can be made.
#   tst_package.sh BUILD_DIR WITH_READER CARD_DIR
set -euo pipefail

if [ "${1:-}" = --inside ]; then
  shift
  root=$1 withreader=$2 card=$3 scratch=$4
  ip link set lo up
  mount -t tmpfs tmpfs "$scratch"
  mkdir -p "$scratch"/{usr,etc}/{upper,work} "$scratch/log" "$scratch/state" "$scratch/home"
  mount -t overlay overlay -o "lowerdir=$root/usr:/usr,upperdir=$scratch/usr/upper,workdir=$scratch/usr/work" /usr
  mount -t overlay overlay -o "lowerdir=$root/etc:/etc,upperdir=$scratch/etc/upper,workdir=$scratch/etc/work" /etc
  # The service's log directory and state directory, as systemd would give them.
  mount --bind "$scratch/log" /var/log
  export STATE_DIRECTORY=$scratch/state HOME=$scratch/home
  unset LD_LIBRARY_PATH QUILDO_SERVICE_DIR NOTIFY_SOCKET

  cd /
  "$withreader" --id 0483:5752 --version "ZV8006 V1.0" --card "$card" -- /usr/bin/cardhub -e \
      >"$scratch/out.txt" 2>&1 &
  runner=$!
  stop() {
    pkill -TERM -P "$runner" 2>/dev/null || true
    wait "$runner" 2>/dev/null || true
  }
  trap stop EXIT
  body=""
  for _ in $(seq 1 120); do
    if body=$(curl -s --max-time 20 'http://127.0.0.1:8989/readCard' 2>/dev/null) \
        && printf '%s' "$body" | grep -q '"read_result"'; then
      break
    fi
    body=""
    sleep 0.5
  done
  stop
  trap - EXIT
  status=0
  if [ -z "$body" ]; then
    echo "FAIL: no card read over HTTP"; status=1
  elif ! printf '%s' "$body" | python3 -c '
import base64, json, sys
record = json.loads(json.load(sys.stdin)["read_result"])
photo = base64.b64decode(record.get("photo") or "")
assert photo[:3] == b"\xff\xd8\xff", "the record carries no JPEG portrait"
assert record["idNum"] == "110101198001010017", record["idNum"]
print("portrait: %d bytes of JPEG" % len(photo))'; then
    echo "FAIL: $body" | cut -c1-600; status=1
  fi
  [ -f "$scratch/log/cardhub/cardhub.log" ] || { echo "FAIL: no log in /var/log/cardhub"; status=1; }
  for tree in usr etc; do
    written=$(cd "$scratch/$tree/upper" && find . -mindepth 1 | head -5)
    [ -z "$written" ] || { echo "FAIL: written below /$tree: $written"; status=1; }
  done
  if [ $status -ne 0 ]; then
    echo "--- cardhub's output"; tail -n 40 "$scratch/out.txt"
    [ -f "$scratch/log/cardhub/cardhub.log" ] && { echo "--- its log"; tail -n 40 "$scratch/log/cardhub/cardhub.log"; }
  fi
  exit $status
fi

build=$1 withreader=$2 card=$3
deb=$(ls -t "$build"/cardhub_*.deb 2>/dev/null | head -n 1 || true)
if [ -z "$deb" ]; then
  echo "SKIP: no cardhub_*.deb in $build (cpack -G DEB makes it)"; exit 77
fi
if ! unshare -m -n true 2>/dev/null; then
  echo "SKIP: no private mount and network namespace can be made here (needs root)"; exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/root"
mkdir "$work/scratch"
echo "package: $deb"
unshare -m -n --propagation private bash "$0" --inside "$work/root" "$withreader" "$card" "$work/scratch"
