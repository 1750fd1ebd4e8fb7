#!/usr/bin/env bash
# The Debian package's life on a counter PC, run by dpkg itself in private namespaces: /usr, /etc
# and /var are overlays on this system's own (so dpkg's database is the namespace's copy and
# nothing reaches the real system), /run is empty (no systemd, no udev).
#   0. scripts/setup runs first, as on a developer's PC: its copy of idstation's font aliases
#      must outlive the package's install and purge (the package owns its own name for them).
#   1. dpkg -i: the maintainer scripts succeed and leave units alone (no systemctl or udevadm
#      call, no enable link); the state and log folders are there, mode 0700.
#   2. The installed cardhub, run by root by hand (-e, no STATE_DIRECTORY, from /) under
#      with-reader with a sample card: /readCard over HTTP carries the card's JPEG portrait
#      decoded by the package's libwlt.so, the portrait is kept in /var/lib/cardhub, the log in
#      /var/log/cardhub, and nothing is written below /usr or /etc.
#   3. The admin edits /etc/cardhub.ini and the package is installed again: the edit stays.
#   4. An enable link as "systemctl enable" makes it, then dpkg --purge: nothing of the package
#      is left in /etc, /var/lib or /var/log.
#   5. The same with systemd and udev present (their run directories made, systemctl and udevadm
#      recording stand-ins; deb-systemd-helper and systemctl's offline link edits are real):
#      install reloads udev and systemd, enables and starts the unit; installing again restarts
#      it; removal stops it; purge leaves no enable link.
# Skips (77) without a package, where no namespace can be made, or where cardhub is installed.
#   tst_package.sh BUILD_DIR WITH_READER CARD_DIR
set -euo pipefail

unit=cardhub.service

if [ "${1:-}" = --inside ]; then
  shift
  deb=$1 withreader=$2 card=$3 scratch=$4 top=$5
  status=0
  fail() { echo "FAIL: $*"; status=1; }
  ip link set lo up
  mount -t tmpfs tmpfs "$scratch"
  for tree in usr etc var; do
    mkdir -p "$scratch/$tree/upper" "$scratch/$tree/work"
    mount -t overlay overlay -o "lowerdir=/$tree,upperdir=$scratch/$tree/upper,workdir=$scratch/$tree/work" "/$tree"
  done
  mount -t tmpfs tmpfs /run
  mkdir -p "$scratch/home" "$scratch/stubs"
  export HOME=$scratch/home
  unset LD_LIBRARY_PATH QUILDO_SERVICE_DIR NOTIFY_SOCKET STATE_DIRECTORY LOGS_DIRECTORY XDG_STATE_HOME

  # Stand-ins that record each call. systemctl's offline link edits (--root, which
  # deb-systemd-helper's enable uses where systemctl is installed) run the real one on the
  # overlay's files; is-enabled answers from the enable link.
  calls=$scratch/calls
  : >"$calls"
  cat >"$scratch/stubs/systemctl" <<EOF
#!/bin/sh
echo "systemctl \$*" >>"$calls"
case " \$* " in
  *" --root="*) exec /usr/bin/systemctl "\$@" ;;
  *" is-enabled "*)
    if [ -L /etc/systemd/system/multi-user.target.wants/$unit ]; then echo enabled; else echo disabled; exit 1; fi ;;
esac
exit 0
EOF
  cat >"$scratch/stubs/udevadm" <<EOF
#!/bin/sh
echo "udevadm \$*" >>"$calls"
EOF
  chmod +x "$scratch/stubs/systemctl" "$scratch/stubs/udevadm"
  export PATH=$scratch/stubs:$PATH

  dpkg_run() {
    if ! dpkg "$@" </dev/null >>"$scratch/dpkg.txt" 2>&1; then
      fail "dpkg $*"; tail -n 30 "$scratch/dpkg.txt"; exit 1
    fi
  }
  # What of the package the folders it may touch hold; purge must bring them back to this.
  package_traces() {
    find /etc /var/lib /var/log \( -name '*cardhub*' -o -name '*idstation*' \) 2>/dev/null | sort
  }
  enable_links() {
    find /etc/systemd -name "$unit" -type l 2>/dev/null
  }
  # 0. setup's font aliases: plain files in conf.d with the aliases' text.
  if ! "$top/scripts/setup" >"$scratch/setup.txt" 2>&1; then
    fail "scripts/setup"; cat "$scratch/setup.txt"; exit 1
  fi
  fonts=$top/desktop/shell/fonts/65-idstation-fonts.conf
  setup_copies=$(find /etc/fonts/conf.d -maxdepth 1 -type f -exec cmp -s "$fonts" {} \; -print)
  [ -n "$setup_copies" ] || fail "scripts/setup made no copy of idstation's font aliases"
  setup_copies_kept() {
    for copy in $setup_copies; do
      [ -f "$copy" ] && [ ! -L "$copy" ] && cmp -s "$fonts" "$copy" || fail "$1 took setup's $copy"
    done
  }
  package_traces >"$scratch/traces.before"

  # 1. Installed where neither systemd nor udev runs.
  dpkg_run -i "$deb"
  [ -s "$calls" ] && fail "units or udev were touched without systemd and udev: $(cat "$calls")"
  [ -z "$(enable_links)" ] || fail "enable links without systemd: $(enable_links)"
  setup_copies_kept "installing the package"
  for dir in /var/lib/cardhub /var/log/cardhub; do
    [ "$(stat -c %a "$dir" 2>/dev/null)" = 700 ] || fail "$dir is not a folder of mode 0700"
  done

  # 2. The installed cardhub run by root by hand.
  touch "$scratch/installed"
  (cd / && exec "$withreader" --id 0483:5752 --version "ZV8006 V1.0" --card "$card" -- /usr/bin/cardhub -e) \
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
  if [ -z "$body" ]; then
    fail "no card read over HTTP"
  elif ! printf '%s' "$body" | python3 -c '
import base64, json, sys
record = json.loads(json.load(sys.stdin)["read_result"])
photo = base64.b64decode(record.get("photo") or "")
assert photo[:3] == b"\xff\xd8\xff", "the record carries no JPEG portrait"
assert record["idNum"] == "110101198001010017", record["idNum"]
assert record["picPath"] == "/var/lib/cardhub/idcard/pic.jpg", record["picPath"]
print("portrait: %d bytes of JPEG" % len(photo))'; then
    fail "$(echo "$body" | cut -c1-600)"
  fi
  [ -s /var/lib/cardhub/idcard/pic.jpg ] || fail "no portrait in /var/lib/cardhub"
  [ ! -e "$HOME/.local/state/cardhub" ] || fail "root's run wrote into $HOME/.local/state/cardhub"
  [ -f /var/log/cardhub/cardhub.log ] || fail "no log in /var/log/cardhub"
  written=$(find "$scratch/usr/upper" "$scratch/etc/upper" -newer "$scratch/installed" | head -5)
  [ -z "$written" ] || fail "written below /usr or /etc: $written"
  if [ $status -ne 0 ]; then
    echo "--- cardhub's output"; tail -n 40 "$scratch/out.txt"
    [ -f /var/log/cardhub/cardhub.log ] && { echo "--- its log"; tail -n 40 /var/log/cardhub/cardhub.log; }
  fi

  # 3. The admin's edit of the configuration survives installing the package again.
  echo "; kept over upgrades" >>/etc/cardhub.ini
  dpkg_run -i "$deb"
  grep -qx "; kept over upgrades" /etc/cardhub.ini || fail "installing again dropped the edit of /etc/cardhub.ini"
  [ -z "$(find /etc -name 'cardhub.ini.dpkg-*')" ] || fail "dpkg set the edited configuration aside"

  # 4. Purge, with the link that the admin's "systemctl enable" made.
  mkdir -p /etc/systemd/system/multi-user.target.wants
  ln -s /lib/systemd/system/$unit /etc/systemd/system/multi-user.target.wants/$unit
  dpkg_run --purge cardhub
  left=$(package_traces | comm -13 "$scratch/traces.before" -)
  [ -z "$left" ] || fail "left after purge: $left"
  setup_copies_kept "purging the package"
  [ -s "$calls" ] && fail "units or udev were touched without systemd and udev: $(cat "$calls")"

  # 5. Where systemd and udev run. A container's policy-rc.d (which forbids starting services,
  # and which deb-systemd-invoke honours) is not part of such a system.
  mkdir -p /run/systemd/system /run/udev
  rm -f /usr/sbin/policy-rc.d
  touch /run/udev/control
  dpkg_run -i "$deb"
  grep -q '^udevadm control --reload' "$calls" || fail "udev's rules were not reloaded"
  grep -q '^udevadm trigger .*--subsystem-match=usb' "$calls" || fail "udev's rules were not applied to the readers"
  grep -q '^systemctl .*daemon-reload' "$calls" || fail "systemd was not reloaded on install"
  grep -Eq "^systemctl (.* )?start $unit" "$calls" || fail "the unit was not started on install"
  [ -n "$(enable_links)" ] || fail "the unit was not enabled on install"
  : >"$calls"
  dpkg_run -i "$deb"
  grep -Eq "^systemctl (.* )?restart $unit" "$calls" || fail "the unit was not restarted on upgrade"
  grep -Eq "^systemctl (.* )?stop $unit" "$calls" && fail "the unit was stopped on upgrade"
  : >"$calls"
  dpkg_run -r cardhub
  grep -Eq "^systemctl (.* )?stop $unit" "$calls" || fail "the unit was not stopped on removal"
  dpkg_run --purge cardhub
  left=$(package_traces | comm -13 "$scratch/traces.before" -)
  [ -z "$left" ] || fail "left after purge with systemd: $left"

  if [ $status -ne 0 ]; then
    echo "--- calls"; cat "$calls"
    echo "--- dpkg"; tail -n 40 "$scratch/dpkg.txt"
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
if dpkg-query -W -f='${Status}' cardhub 2>/dev/null | grep -q 'installed'; then
  echo "SKIP: cardhub is installed on this system; its life is shown from a system without it"; exit 77
fi
deb=$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/scratch"
echo "package: $deb"
unshare -m -n --propagation private bash "$0" --inside "$deb" "$withreader" "$card" "$work/scratch" "$top"
