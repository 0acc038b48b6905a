#!/usr/bin/env bash
# Builds tests/cross/crypto_paths_main.cpp with the crypto sources for arm64
# and armhf and runs it under qemu, each with every ARMv8 crypto extension
# (-cpu max) and on a processor model without them (the portable paths also
# run through the program's own forcing); armhf with 32-bit limbs. The two
# files of the processor paths alone get the Cryptography Extensions, as
# CMakeLists.txt builds them.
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

# build CXX OUTPUT ARM_CRYPTO_FLAGS...: the processor paths' files with those flags, then the rest
build() {
    local cxx=$1 out=$2 f
    shift 2
    local objs=()
    for f in aes_arm sha256_arm; do
        $cxx $FLAGS "$@" -c -o "$out.$f.o" "$ROOT/src/crypto/$f.cpp"
        objs+=("$out.$f.o")
    done
    $cxx $FLAGS ${DEFS:-} -o "$out" $SRC "${objs[@]}"
}
if command -v aarch64-linux-gnu-g++ >/dev/null && command -v qemu-aarch64 >/dev/null; then
    build aarch64-linux-gnu-g++ "$OUT/crypto_paths_arm64" -march=armv8-a+crypto
    echo "== arm64, -cpu max"
    qemu-aarch64 -cpu max -L /usr/aarch64-linux-gnu "$OUT/crypto_paths_arm64" || status=1
    echo "== arm64, -cpu cortex-a53"
    qemu-aarch64 -cpu cortex-a53 -L /usr/aarch64-linux-gnu "$OUT/crypto_paths_arm64" || status=1
else
    echo "arm64: skipped (aarch64-linux-gnu-g++ or qemu-aarch64 missing)"
fi
if command -v arm-linux-gnueabihf-g++ >/dev/null && command -v qemu-arm >/dev/null; then
    DEFS=-DKORVIC_ARM32_CRYPTO=1 build arm-linux-gnueabihf-g++ "$OUT/crypto_paths_armhf" \
        -DKORVIC_ARM32_CRYPTO=1 -march=armv8-a -mfpu=crypto-neon-fp-armv8
    echo "== armhf, -cpu max"
    qemu-arm -cpu max -L /usr/arm-linux-gnueabihf "$OUT/crypto_paths_armhf" || status=1
    echo "== armhf, -cpu cortex-a15"
    qemu-arm -cpu cortex-a15 -L /usr/arm-linux-gnueabihf "$OUT/crypto_paths_armhf" || status=1
else
    echo "armhf: skipped (arm-linux-gnueabihf-g++ or qemu-arm missing)"
fi
exit $status
