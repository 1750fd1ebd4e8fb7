#!/usr/bin/env bash
# The package's cardhub under a real systemd: the machine's own Debian booted in a container
# (systemd-nspawn, throw-away overlays on /usr, /etc and /var, a private network), where a oneshot
# probe unit walks the service's life and writes what it saw into /out, then powers the container
# off. In one boot:
#   package   dpkg -i enables and starts the unit, active once cardhub has notified readiness;
#             the local API answers; installing again restarts it and keeps an edited
#             /etc/cardhub.ini; dpkg -r stops it; dpkg -P leaves no unit state and no files
#   restart   after SIGKILL of the main process the unit is active again, NRestarts counted
#   control   cardhub -i writes the package's unit text and enables it, the service runs,
#             -i again, -v, -p, -r, -t, -u, each checked through systemctl show
#   sandbox   systemd-analyze security rates the installed unit at most 4.5; the service may open
#             more files than the default 1024
#   card      with a test-only drop-in the unit's ExecStart runs under with-reader with a sample
#             card: /readCard carries the portrait, which lies in /var/lib/cardhub (0600), the log
#             in /var/log/cardhub (0600), and nothing is written elsewhere
#   journal   the log's records reach the log file, not the journal a second time; what is
#             written before the log is set up reaches the journal, and no warning of Qt's
# Skips (77) without a package, or where systemd-nspawn cannot boot a container.
#   tst_systemd.sh BUILD_DIR WITH_READER CARD_DIR
set -uo pipefail

# ---- inside the container: the probe unit runs this -----------------------------------------
if [ "${1:-}" = --probe ]; then
  out=/out
  results=$out/results
  : >"$results"
  pass() { echo "PASS $1" >>"$results"; }
  fail() { echo "FAIL $1: $2" >>"$results"; }
  check() {  # check NAME DETAIL COMMAND...
    local name=$1 detail=$2; shift 2
    if "$@" >>"$out/probe.log" 2>&1; then pass "$name"; else fail "$name" "$detail"; fi
  }
  prop() { systemctl show -p "$1" --value cardhub.service; }
  # Waits, in bounded steps, until the unit shows PROPERTY=VALUE.
  await() {
    local i
    for i in $(seq 1 150); do
      [ "$(prop "$1")" = "$2" ] && return 0
      sleep 0.2
    done
    return 1
  }
  finish() { echo done >"$out/finished"; systemctl poweroff --no-block; exit 0; }
  trap finish EXIT
  exec 2>>"$out/probe.log"
  set -x
  echo booted >"$out/booted"

  # A container image's policy-rc.d (exit 101: start nothing while the image is built) would keep
  # the maintainer scripts from starting and stopping the unit; a booted Debian has none.
  rm -f /usr/sbin/policy-rc.d
  deb=$(ls /pkg/cardhub_*.deb | head -n 1)
  api() { curl -s --max-time 20 "http://127.0.0.1:8989$1"; }

  # ---- package: install ----
  DEBIAN_FRONTEND=noninteractive dpkg -i "$deb" >>"$out/probe.log" 2>&1
  check "package: dpkg -i succeeds" "dpkg -i failed" test $? -eq 0
  check "package: install enables the unit" "UnitFileState=$(prop UnitFileState)" \
    test "$(prop UnitFileState)" = enabled
  check "package: install starts the unit (active, running, Type=notify)" \
    "$(prop ActiveState)/$(prop SubState)/$(prop Type)" \
    test "$(prop ActiveState)/$(prop SubState)/$(prop Type)" = active/running/notify
  # The steps below need the service running, whatever the install did.
  [ "$(prop ActiveState)" = active ] || systemctl enable --now cardhub.service >>"$out/probe.log" 2>&1
  check "package: /getReaderInfo answers" "no answer" bash -c "curl -s --max-time 20 http://127.0.0.1:8989/getReaderInfo | grep -q result"

  # ---- package: upgrade keeps the edited configuration and restarts the service ----
  pid=$(prop MainPID)
  echo "; edited by the administrator" >>/etc/cardhub.ini
  DEBIAN_FRONTEND=noninteractive dpkg -i "$deb" >>"$out/probe.log" 2>&1
  check "package: reinstall keeps the edited /etc/cardhub.ini" "the edit is gone" \
    grep -q "edited by the administrator" /etc/cardhub.ini
  check "package: reinstall restarts the service" "MainPID $pid -> $(prop MainPID), $(prop ActiveState)" \
    test "$(prop ActiveState)" = active -a "$(prop MainPID)" != "$pid" -a "$(prop MainPID)" != 0

  # ---- sandbox ----
  systemd-analyze security cardhub.service >"$out/security.txt" 2>&1
  exposure=$(sed -n 's/.*Overall exposure level for cardhub.service: \([0-9.]*\).*/\1/p' "$out/security.txt")
  echo "$exposure" >"$out/exposure"
  check "sandbox: exposure at most 4.5 (is ${exposure:-unknown})" "see security.txt" \
    python3 -c "import sys; sys.exit(0 if float('${exposure:-99}') <= 4.5 else 1)"

  # The handler pools, the WebSocket clients and a flood of connections need more descriptors than
  # the default soft limit of 1024.
  nofile=$(awk '/^Max open files/ {print $4}' /proc/"$(prop MainPID)"/limits)
  check "sandbox: the service may open 16384 files (has ${nofile:-?})" "see the unit's LimitNOFILE" \
    test "${nofile:-0}" -ge 16384

  # ---- restart after a crash ----
  pid=$(prop MainPID)
  restarts=$(prop NRestarts)
  kill -KILL "$pid"
  await NRestarts $((restarts + 1)) && await ActiveState active
  check "restart: active again after SIGKILL, NRestarts counted" \
    "NRestarts $restarts -> $(prop NRestarts), $(prop ActiveState), MainPID $pid -> $(prop MainPID)" \
    test "$(prop ActiveState)" = active -a "$(prop NRestarts)" = $((restarts + 1)) -a "$(prop MainPID)" != "$pid"

  # ---- journal: one copy of the records ----
  log=/var/log/cardhub/cardhub.log
  journalctl --sync 2>/dev/null
  journalctl -u cardhub.service -o cat --no-pager >"$out/journal.txt" 2>&1
  check "journal: the log file has the records" "no 'has started' in $log" grep -q "ZV Service has started" "$log"
  check "journal: the journal does not repeat them" "the journal holds the log's records" \
    bash -c "! grep -q 'ZV Service has started' $out/journal.txt"
  check "journal: what precedes the log's set-up reaches the journal" "no 'ZV Service starting' in the journal" \
    grep -q "ZV Service starting" "$out/journal.txt"
  check "journal: a start warns of nothing" "$(grep -m1 'QEventLoop' "$out/journal.txt")" \
    bash -c "! grep -q 'QEventLoop: Cannot be used' $out/journal.txt"
  journalctl -u cardhub.service -o json --no-pager 2>/dev/null | python3 -c '
import json, sys
for line in sys.stdin:
    e = json.loads(line)
    if "ZV Service starting" in str(e.get("MESSAGE")):
        print("INFO journal: the first record has priority", e.get("PRIORITY"), "from", e.get("_TRANSPORT"))
        break' >>"$results"

  # ---- card: the unit's ExecStart under with-reader ----
  exec_line=$(sed -n 's/^ExecStart=//p' /lib/systemd/system/cardhub.service)
  mkdir -p /etc/systemd/system/cardhub.service.d
  cat >/etc/systemd/system/cardhub.service.d/with-reader.conf <<EOF
[Service]
# cardhub is with-reader's child: its readiness comes from a process other than the main one.
NotifyAccess=all
ExecStart=
ExecStart=/pkg/with-reader --id 0483:5752 --version "ZV8006 V1.0" --card /pkg/card -- $exec_line
EOF
  systemctl daemon-reload
  rm -rf /var/lib/cardhub/idcard
  touch /out/stamp
  systemctl restart cardhub.service
  body=""
  for _ in $(seq 1 60); do
    body=$(api /readCard) && printf '%s' "$body" | grep -q '"read_result"' && break
    body=""
    sleep 0.5
  done
  printf '%s' "$body" >"$out/readcard.json"
  check "card: /readCard returns the card with its JPEG portrait" "$(printf '%s' "$body" | cut -c1-300)" \
    python3 -c '
import base64, json, sys
record = json.loads(json.load(open("/out/readcard.json"))["read_result"])
photo = base64.b64decode(record.get("photo") or "")
assert photo[:3] == b"\xff\xd8\xff", "no JPEG portrait"
assert record["idNum"] == "110101198001010017", record["idNum"]'
  mode() { stat -c %a "$1" 2>/dev/null; }
  check "card: the portrait lies in /var/lib/cardhub (0600)" \
    "$(ls -la /var/lib/cardhub/idcard 2>&1 | tr '\n' ' ')" test "$(mode /var/lib/cardhub/idcard/pic.jpg)" = 600
  check "card: the log lies in /var/log/cardhub (0600, folder 0700)" \
    "$(mode $log) $(mode /var/log/cardhub)" test "$(mode $log)/$(mode /var/log/cardhub)" = 600/700
  find /usr /etc /var /root /home /srv /opt -xdev -newer /out/stamp \( -type f -o -type l \) 2>/dev/null \
    | grep -v -e '^/var/lib/cardhub/' -e '^/var/log/cardhub/' -e '^/var/log/journal/' \
              -e '^/var/lib/systemd/' >"$out/written.txt"
  check "card: nothing is written elsewhere" "$(head -5 "$out/written.txt" | tr '\n' ' ')" \
    test ! -s "$out/written.txt"
  rm -rf /etc/systemd/system/cardhub.service.d
  systemctl daemon-reload
  systemctl restart cardhub.service

  # ---- control: the command line against systemd ----
  cardhub=/usr/bin/cardhub
  systemctl stop cardhub.service
  r=$($cardhub -i 2>&1)
  check "control: -i installs" "$r" test "$r" = "The service cardhub has been installed under: $cardhub"
  check "control: -i writes the package's unit text" "the texts differ" \
    cmp /etc/systemd/system/cardhub.service /lib/systemd/system/cardhub.service
  check "control: -i enables its unit" "$(prop FragmentPath) $(prop UnitFileState)" \
    test "$(prop FragmentPath) $(prop UnitFileState)" = "/etc/systemd/system/cardhub.service enabled"
  r=$($cardhub 2>&1)
  check "control: started without an option, the service runs" "$r; $(prop ActiveState)" \
    test "$(prop ActiveState)/$(prop SubState)" = active/running
  r=$($cardhub -i 2>&1)
  check "control: a second -i answers that it is installed" "$r" \
    test "$r" = "The service cardhub is already installed"
  r=$($cardhub -v 2>&1)
  check "control: -v while running" "$r" test "$r" = "$(printf 'The service\n\tcardhub\n\t%s\n\nis installed and running' $cardhub)"
  # Pause and resume reach the service through its control socket in its runtime directory.
  $cardhub -p >>"$out/probe.log" 2>&1
  await StatusText paused
  check "control: -p pauses it" "$(prop StatusText)" test "$(prop StatusText)" = paused
  $cardhub -r >>"$out/probe.log" 2>&1
  await StatusText running
  check "control: -r resumes it" "$(prop StatusText)" test "$(prop StatusText)" = running
  $cardhub -t >>"$out/probe.log" 2>&1
  check "control: -t stops it" "$(prop ActiveState)" test "$(prop ActiveState)" = inactive
  r=$($cardhub -v 2>&1)
  check "control: -v when stopped" "$r" test "$r" = "$(printf 'The service\n\tcardhub\n\t%s\n\nis installed and not running' $cardhub)"
  r=$($cardhub -u 2>&1)
  check "control: -u removes its unit" "$r; $(prop FragmentPath)" \
    test "$r $(prop FragmentPath)" = "The service cardhub has been uninstalled. /lib/systemd/system/cardhub.service" \
      -a ! -e /etc/systemd/system/cardhub.service
  systemctl enable --now cardhub.service >>"$out/probe.log" 2>&1

  # ---- package: removal and purge ----
  dpkg -r cardhub >>"$out/probe.log" 2>&1
  check "package: dpkg -r stops the service" "$(prop ActiveState)" test "$(prop ActiveState)" = inactive
  dpkg -P cardhub >>"$out/probe.log" 2>&1
  left=$(ls -d /etc/systemd/system/*.wants/cardhub.service /var/lib/systemd/deb-systemd-helper-enabled/cardhub.service* \
           /var/lib/systemd/deb-systemd-helper-enabled/*.wants/cardhub.service /var/lib/cardhub /var/log/cardhub \
           /etc/cardhub.ini 2>/dev/null | tr '\n' ' ')
  check "package: purge leaves no unit state and no files" "$left; LoadState=$(prop LoadState)" \
    test -z "$left" -a "$(prop LoadState)" = not-found
  exit 0
fi

# ---- on the host: build the container, boot it, read the results ----------------------------
build=$1 withreader=$2 card=$3
deb=$(ls -t "$build"/cardhub_*.deb 2>/dev/null | head -n 1 || true)
if [ -z "$deb" ]; then
  echo "SKIP: no cardhub_*.deb in $build (cpack -G DEB makes it)"; exit 77
fi
if ! command -v systemd-nspawn >/dev/null; then
  echo "SKIP: systemd-nspawn is not installed (Debian's systemd-container)"; exit 77
fi
if [ "$(id -u)" != 0 ]; then
  echo "SKIP: systemd-nspawn needs root to boot a container"; exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/out" "$work/pkg/card" "$work/extra/systemd/system"
cp "$deb" "$work/pkg/"
cp "$withreader" "$work/pkg/with-reader"
cp "$card"/text.bin "$card"/photo.bin "$work/pkg/card/"
cp "$0" "$work/pkg/probe.sh"
cat >"$work/extra/systemd/system/probe.service" <<'EOF'
[Unit]
Description=the package's life under systemd, probed
After=basic.target

[Service]
Type=oneshot
ExecStart=/bin/bash /pkg/probe.sh --probe
EOF
# The container boots into this target: the basic system and the probe, none of the host's own
# services, which would write beside the one under test.
cat >"$work/extra/systemd/system/probe.target" <<'EOF'
[Unit]
Description=the basic system and the probe
Requires=basic.target
After=basic.target
Wants=probe.service
EOF
chmod -R a+rX "$work/pkg"

echo "package: $deb"
start=$(date +%s)
timeout 110 systemd-nspawn -q -D / --volatile=yes --overlay=/usr::/usr --overlay="/etc:$work/extra::/etc" \
  --overlay=/var::/var --register=no --keep-unit --private-network \
  --bind="$work/out:/out" --bind-ro="$work/pkg:/pkg" --boot systemd.firstboot=off systemd.unit=probe.target \
  >"$work/console.txt" 2>&1 </dev/null
rc=$?
echo "container: exit $rc after $(( $(date +%s) - start )) s"
if [ ! -f "$work/out/booted" ]; then
  echo "SKIP: systemd-nspawn could not boot a container here (exit $rc)"
  tail -n 20 "$work/console.txt"
  exit 77
fi
status=0
if [ ! -f "$work/out/finished" ]; then
  echo "FAIL: the probe did not finish"; status=1
fi
cat "$work/out/results"
grep -q '^FAIL' "$work/out/results" && status=1
[ -s "$work/out/results" ] || status=1
[ -f "$work/out/exposure" ] && echo "exposure: $(cat "$work/out/exposure")"
if [ $status -ne 0 ]; then
  echo "--- probe log"; tail -n 80 "$work/out/probe.log"
  [ -f "$work/out/security.txt" ] && { echo "--- systemd-analyze security"; grep '✗' "$work/out/security.txt"; }
  [ -f "$work/out/journal.txt" ] && { echo "--- journal of cardhub.service"; tail -n 30 "$work/out/journal.txt"; }
fi
exit $status
