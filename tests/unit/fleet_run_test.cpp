// Two readings of library texts by korvic-fleet's loop: whether a refused
// key leaves a password to try, and the key exchange method of the
// negotiated algorithms.
#include <gtest/gtest.h>

#include "fleet_run.h"

namespace {

TEST(FleetRun, ARefusalOffersAPasswordOnlyWhenItsListSaysSo)
{
    static const struct {
        const char *err;
        bool offers;
    } kCases[] = {
        {"auth_key: server refused key (publickey,password)", true},
        {"auth_key: server refused key (password)", true},
        {"auth_key: server refused key (publickey,keyboard-interactive)", true},
        {"auth_key: server refused signed request (publickey,password)", true},
        {"auth refused (server offers: password)", true},
        {"auth failed (server offers: publickey,password)", true},
        {"auth_key: server refused key (publickey)", false},
        {"auth_key: server refused key (publickey,passwordless)", false},   // a method's name, whole
        {"auth_key: server refused key ()", false},
        {"auth_key: timed out", false},
        {"", false},
        {nullptr, false},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.err ? c.err : "(null)");
        EXPECT_EQ(fleet_offers_password(c.err), c.offers);
    }
}

TEST(FleetRun, KexOfTheNegotiatedAlgorithms)
{
    EXPECT_EQ(fleet_kex_of("kex=curve25519-sha256,hostkey=ssh-ed25519,c2s=aes256-gcm@openssh.com,s2c=x"),
              "curve25519-sha256");
    EXPECT_EQ(fleet_kex_of("kex=mlkem768x25519-sha256"), "mlkem768x25519-sha256");
    EXPECT_EQ(fleet_kex_of(""), "");
    EXPECT_EQ(fleet_kex_of("hostkey=ssh-ed25519"), "");
    EXPECT_EQ(fleet_kex_of(nullptr), "");
}

}   // namespace
