#!/usr/bin/env bash
# Uploads through korvic-exec beside OpenSSH's ssh, and the system calls of an idle and of a typing
# session.
#
#   bench/upload_bench.sh BUILD [KORVIC_EXEC]
#
# One throwaway sshd on 127.0.0.1 (tools/demo.sh starts and stops it). A file of UPLOAD_MIB MiB
# (200) of random bytes goes to the remote command `cat > /dev/null`, by korvic-exec
# (BUILD/korvic-exec, or the KORVIC_EXEC given, e.g. an older build) and by ssh with the cipher
# korvic-exec negotiated, the two alternating, UPLOAD_REPS pairs (5) for each way stdin is given
# (UPLOAD_MODES, "file pipe": `< FILE` and `cat FILE |`). Each run's wall time and the client's
# user + system CPU come from /usr/bin/time; the table gives the medians, MB/s (10^6 bytes) and the
# ratio of the medians. Then the system calls of the client (`strace -c -f -p`, korvic-exec and ssh)
# on a pseudo-terminal of its own (`-t`): in IDLE_SECONDS (10) of an idle session (a remote
# `sleep`, nothing typed), and while TYPED_KEYS (100) keystrokes 10 ms apart go to a remote `cat`.
# No timing is asserted.
# shellcheck disable=SC2016  # the headings quote commands in backticks
set -euo pipefail

if [ "${1:-}" != "--inner" ]; then
    BUILD=${1:?usage: bench/upload_bench.sh BUILD [KORVIC_EXEC]}
    CLI=${2:-$BUILD/korvic-exec}
    CLI=$(cd "$(dirname "$CLI")" && pwd)/$(basename "$CLI")
    HERE=$(cd "$(dirname "$0")" && pwd)
    exec bash "$HERE/../tools/demo.sh" "$BUILD" bash "$HERE/upload_bench.sh" --inner "$CLI"
fi
CLI=$2

MIB=${UPLOAD_MIB:-200}
REPS=${UPLOAD_REPS:-5}
MODES=${UPLOAD_MODES:-file pipe}
IDLE=${IDLE_SECONDS:-10}
D=$DEMO_DIR
say() { echo "upload_bench: $*" >&2; }

KCLI=("$CLI" -p "$DEMO_PORT" -i "$DEMO_KEY" --pin "$DEMO_PIN" "$DEMO_USER@$DEMO_HOST")
echo "[$DEMO_HOST]:$DEMO_PORT $(cut -d' ' -f1,2 "$D/host_ed25519.pub")" >"$D/known_hosts"
neg=$("${KCLI[@]:0:7}" -v "$DEMO_USER@$DEMO_HOST" -- true 2>&1 | sed -n 's/.*negotiated //p')
CIPHER=$(sed -n 's/.*c2s=\([^,]*\).*/\1/p' <<<"$neg")
[ -n "$CIPHER" ] || { say "no cipher in korvic-exec -v: $neg"; exit 1; }
SSH=(ssh -F /dev/null -p "$DEMO_PORT" -i "$DEMO_KEY" -o IdentitiesOnly=yes -o BatchMode=yes
     -o UserKnownHostsFile="$D/known_hosts" -o StrictHostKeyChecking=yes -o Ciphers="$CIPHER"
     "$DEMO_USER@$DEMO_HOST")
say "korvic-exec: $CLI ($neg)"
say "ssh: $(ssh -V 2>&1), -o Ciphers=$CIPHER"

head -c $((MIB << 20)) /dev/urandom >"$D/src"

# One upload: the client's wall time, user and system CPU and exit status ("E U S X") into the file $1. The remote
# command is the same for both: the login shell runs `sh -c 'cat > /dev/null'` (korvic-exec quotes
# each word, ssh passes one string on).
one() {   # out mode client...
    local out=$1 mode=$2
    shift 2
    if [ "$mode" = file ]; then
        /usr/bin/time -f "%e %U %S %x" -o "$out" "$@" <"$D/src" >/dev/null
    else
        # shellcheck disable=SC2002  # stdin as a pipe is what this mode measures
        cat "$D/src" | /usr/bin/time -f "%e %U %S %x" -o "$out" "$@" >/dev/null
    fi
    [ "$(awk '{print $4}' "$out")" = 0 ] || { say "$1 failed: $(cat "$out")"; exit 1; }
}

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

printf '\n%s MiB to `cat > /dev/null`, %s pairs, medians\n\n' "$MIB" "$REPS"
printf '| stdin | client | wall s | MB/s | CPU s (user + sys) | MB/s ratio |\n|---|---|---|---|---|---|\n'
for mode in $MODES; do
    : >"$D/k.runs"
    : >"$D/s.runs"
    for ((i = 0; i < REPS; i++)); do
        one "$D/t" "$mode" "${KCLI[@]}" -- sh -c 'cat > /dev/null'
        cat "$D/t" >>"$D/k.runs"
        one "$D/t" "$mode" "${SSH[@]}" "sh -c 'cat > /dev/null'"
        cat "$D/t" >>"$D/s.runs"
    done
    [ -n "${UPLOAD_EACH:-}" ] && paste "$D/k.runs" "$D/s.runs" >&2
    kw=$(awk '{print $1}' "$D/k.runs" | median)
    sw=$(awk '{print $1}' "$D/s.runs" | median)
    kc=$(awk '{print $2 + $3}' "$D/k.runs" | median)
    sc=$(awk '{print $2 + $3}' "$D/s.runs" | median)
    kr=$(awk -v m="$MIB" -v t="$kw" 'BEGIN {printf "%.0f", m * 1048576 / 1e6 / t}')
    sr=$(awk -v m="$MIB" -v t="$sw" 'BEGIN {printf "%.0f", m * 1048576 / 1e6 / t}')
    ratio=$(awk -v a="$kw" -v b="$sw" 'BEGIN {printf "%.2f", b / a}')
    printf '| %s | korvic-exec | %s | %s | %s | %s |\n' "$mode" "$kw" "$kr" "$kc" "$ratio"
    printf '| %s | ssh | %s | %s | %s | |\n' "$mode" "$sw" "$sr" "$sc"
done

# A session on a pty of its own (script), its stdin through script the output of FEED after a
# start-up pause; strace attaches once the remote command runs and counts for SECS seconds.
traced() {   # name secs feed command...
    local name=$1 secs=$2 feed=$3
    shift 3
    rm -f "$D/traced.pid"
    local run
    run="echo \$\$ > $(printf '%q' "$D/traced.pid"); exec $(printf '%q ' "$@")"
    { sleep 3; eval "$feed"; sleep $((secs + 4)); } | script -qfec "$run" /dev/null >/dev/null 2>&1 &
    local i=0
    while [ ! -s "$D/traced.pid" ] && [ $((i++)) -lt 100 ]; do sleep 0.1; done
    [ -s "$D/traced.pid" ] || { say "$name did not start"; return 1; }
    sleep 2   # connected, logged in, the remote command running
    timeout -s INT "$secs" strace -c -f -p "$(cat "$D/traced.pid")" -o "$D/traced.$name" 2>/dev/null || true
    wait || true
    # strace -c: % time, seconds, usecs/call, calls, [errors], syscall
    local calls by
    calls=$(awk '$NF == "total" {print $4}' "$D/traced.$name")
    by=$(awk '$1 ~ /^[0-9.]+$/ && $NF != "total" {printf "%s%s %s", sep, $NF, $4; sep = ", "}' "$D/traced.$name")
    printf '| %s | %s | %s |\n' "$name" "${calls:-0}" "${by:-none}"
}
if ! command -v strace >/dev/null || ! command -v script >/dev/null; then
    say "no strace or script: the system calls are not counted"
    exit 0
fi
KOPTS=("${KCLI[@]:0:7}" -t "$DEMO_USER@$DEMO_HOST" --)
SOPTS=("${SSH[@]:0:$((${#SSH[@]} - 1))}" -t "$DEMO_USER@$DEMO_HOST")

printf '\nIdle session on a pty (a remote `sleep`, nothing typed), %s s: system calls of the client\n\n' "$IDLE"
printf '| client | calls | by call |\n|---|---|---|\n'
traced korvic-exec "$IDLE" : "${KOPTS[@]}" sleep $((IDLE + 8))
traced ssh "$IDLE" : "${SOPTS[@]}" "sleep $((IDLE + 8))"

KEYS=${TYPED_KEYS:-100}
printf '\n%s keystrokes 10 ms apart into a remote `cat` on a pty (each echoed twice), 5 s: system calls of the client\n\n' "$KEYS"
printf '| client | calls | by call |\n|---|---|---|\n'
typing="for ((k = 0; k < $KEYS; k++)); do printf a; sleep 0.01; done"
traced korvic-exec 5 "$typing" "${KOPTS[@]}" timeout 12 cat
traced ssh 5 "$typing" "${SOPTS[@]}" "timeout 12 cat"
