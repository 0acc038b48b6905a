#!/usr/bin/env bash
# The fleet bench: a farm of throwaway servers on 127.0.0.1 and korvic-fleet beside parallel-ssh,
# ansible-core, xargs -P over ssh and an AsyncSSH script, all on the same hosts and `uname -n`.
#
#   bench/fleet_bench.sh BUILD [HOSTS]     (root; HOSTS default 1000)
#
# Needs openssh-server, pssh, ansible-core and python3-asyncssh (Debian packages). The farm and
# every client are started and stopped by bench/fleet_farm.py, by PID.
set -euo pipefail

BUILD=${1:?usage: bench/fleet_bench.sh BUILD [HOSTS]}
HOSTS=${2:-${FLEET_HOSTS:-1000}}
HERE=$(cd "$(dirname "$0")" && pwd)
TEST_USER=korvictest
TEST_HOME=/tmp/korvic-testuser

[ "$(id -u)" -eq 0 ] || { echo "fleet bench: run as root (sshd with privilege separation)" >&2; exit 2; }
for t in /usr/sbin/sshd parallel-ssh ansible; do
    command -v "$t" >/dev/null || { echo "fleet bench: $t missing (apt-get install openssh-server pssh ansible-core python3-asyncssh)" >&2; exit 2; }
done
/usr/bin/python3 -c 'import asyncssh' 2>/dev/null || { echo "fleet bench: python3-asyncssh missing" >&2; exit 2; }

# The same login user as the interop harness and the demo, made under the same lock.
# shellcheck disable=SC2016  # the inner script expands its own arguments
flock /tmp/korvic-testuser.lock bash -c '
    set -e
    if ! getent passwd "$1" >/dev/null; then
        if getent group "$1" >/dev/null; then g="-g $1"; else g="-U"; fi
        useradd -r -M -d "$2" -s /bin/sh $g "$1"
        usermod -p "*" "$1"
    fi
    install -d -m 0755 -o "$1" -g "$(id -gn "$1")" "$2"
' _ "$TEST_USER" "$TEST_HOME"

# A thousand clients at once: descriptors for korvic-fleet and the sshd listeners.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
exec /usr/bin/python3 "$HERE/fleet_farm.py" "$BUILD" "$HOSTS"
