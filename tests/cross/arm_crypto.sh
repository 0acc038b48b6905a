#!/usr/bin/env bash
# Builds tests/cross/crypto_paths_main.cpp with the crypto sources for arm64
# and armhf and runs it under qemu on two processor models each. The program
# forces every path in turn (the portable one always runs), and says which
# processor paths the model lacks: qemu's arm64 models all have the ARMv8
# crypto extensions, its cortex-a15 (ARMv7) has none. armhf uses 32-bit limbs.
# The two files of the processor paths alone get the Cryptography Extensions,
# as CMakeLists.txt builds them.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
OUT=${1:-$ROOT/build-cross}
mkdir -p "$OUT"
SRC="$ROOT/tests/cross/crypto_paths_main.cpp"
for f in aes aes_setkey ctr gcm sha256 sha256_compress cpu ct_eq bn; do
    SRC="$SRC $ROOT/src/crypto/$f.cpp"
done
FLAGS="-std=c++17 -O2 -Wall -Wextra -Werror -fno-exceptions -fno-rtti -I$ROOT/src"
status=0

# check NAME TRIPLE QEMU "CPU MODELS" "DEFINES" CRYPTO_FLAGS...: builds, then runs on each model
check() {
    local name=$1 triple=$2 qemu=$3 cpus=$4 defs=$5 f cpu
    shift 5
    if ! command -v "$triple-g++" >/dev/null || ! command -v "$qemu" >/dev/null; then
        echo "$name: skipped ($triple-g++ or $qemu missing)"
        return 0
    fi
    local out="$OUT/crypto_paths_$name" objs=()
    for f in aes_arm sha256_arm; do
        "$triple-g++" $FLAGS $defs "$@" -c -o "$out.$f.o" "$ROOT/src/crypto/$f.cpp"
        objs+=("$out.$f.o")
    done
    "$triple-g++" $FLAGS $defs -o "$out" $SRC "${objs[@]}"
    for cpu in $cpus; do
        echo "== $name, -cpu $cpu"
        "$qemu" -cpu "$cpu" -L "/usr/$triple" "$out" || status=1
    done
}

check arm64 aarch64-linux-gnu qemu-aarch64 "max cortex-a53" "" -march=armv8-a+crypto
check armhf arm-linux-gnueabihf qemu-arm "max cortex-a15" "-DKORVIC_ARM32_CRYPTO=1" \
    -march=armv8-a -mfpu=crypto-neon-fp-armv8
exit $status
