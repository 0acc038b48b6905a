# The aarch64 cross build with Clang instead of GCC: the compiler of the Android NDK, whose
# intrinsics headers differ from GCC's (./dev cross compiles the library's objects with it).
#   cmake -S . -B build-cross/aarch64-clang -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-clang.cmake \
#         -DKORVIC_CROSS_DEPS=/folder/with/the/target/libsodium
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KORVIC_TRIPLE aarch64-linux-gnu)
set(KORVIC_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_C_COMPILER_TARGET ${KORVIC_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${KORVIC_TRIPLE})
