// Shared main of every test program: libsodium is initialised before any
// primitive runs, as the library does in its own preparation.
#include <gtest/gtest.h>

#include "crypto/crypto.h"

int main(int argc, char **argv)
{
    if (ko_sodium_init() != 0) return 2;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
