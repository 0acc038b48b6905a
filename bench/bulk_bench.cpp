// One bulk download per cipher and MAC from OpenSSH's sshd on 127.0.0.1: a
// subsystem that writes N bytes of zeros (head -c N /dev/zero), read to the
// end through korvic_channel_read, and beside it OpenSSH's own client on the
// same server (`ssh -c CIPHER -m MAC -s HOST zero > /dev/null`). Prints wall
// MB/s and client CPU seconds per GiB of each, and the ratios korvic / ssh.
// korvic's CPU is this process's (user + system, getrusage), after the
// connection is up; ssh's is its whole process (wait4), start-up included.
// BULK_MIB sets the size (256 by default); BULK_REPS the pairs of downloads per
// mode (5 by default: korvic then ssh, alternating, so drift in the machine's
// load falls on both), of which each column prints the median and the ratios
// are of the medians. Then whole logins with each user
// key type (connect, curve25519, Ed25519 host key, the user key, exec `true`):
// korvic's CPU for the lot beside ssh's whole process, averaged over runs.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"
#include "peer.h"
#include "korvic.h"

namespace {

struct Mode {
    const char *cipher, *mac;
};

const Mode kModes[] = {
    {"chacha20-poly1305@openssh.com", "hmac-sha2-256"},
    {"aes128-gcm@openssh.com", "hmac-sha2-256"},
    {"aes256-gcm@openssh.com", "hmac-sha2-256"},
    {"aes128-ctr", "hmac-sha2-256-etm@openssh.com"},
    {"aes128-ctr", "hmac-sha2-256"},
    {"aes256-ctr", "hmac-sha2-256-etm@openssh.com"},
    {"aes256-ctr", "hmac-sha2-256"},
};

double now_s()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

double cpu_s(const struct rusage &ru)
{
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

double self_cpu()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return cpu_s(ru);
}

// bytes read, or -1
long long korvic_download(int port, double *wall, double *cpu)
{
    const harness::key_pair &k = harness::user_key(harness::key_type::ed25519);
    if (korvic_connect(harness::HOST, port, nullptr, 15000) != 0 ||
        korvic_auth_key(harness::test_user().name.c_str(), k.text.c_str(), nullptr) != 0) {
        fprintf(stderr, "korvic: %s\n", korvic_last_error());
        korvic_disconnect();
        return -1;
    }
    int ch = korvic_subsystem_open("zero");
    if (ch < 0) {
        fprintf(stderr, "korvic: %s\n", korvic_last_error());
        korvic_disconnect();
        return -1;
    }
    static uint8_t buf[1 << 16];
    long long total = 0;
    double t0 = now_s(), c0 = self_cpu();
    for (;;) {
        int n = korvic_channel_read((unsigned)ch, buf, sizeof buf, 30000);
        if (n < 0) {
            fprintf(stderr, "korvic: %s\n", korvic_last_error());
            total = -1;
            break;
        }
        if (n == 0) break;
        total += n;
    }
    *wall = now_s() - t0;
    *cpu = self_cpu() - c0;
    korvic_disconnect();
    return total;
}

// ssh with the user key k and the given extra arguments before the target
bool run_ssh(int port, const harness::key_pair &k, std::vector<std::string> extra, const char *what,
             double *wall, double *cpu)
{
    std::vector<std::string> args = {
        "ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
        "-o", "UserKnownHostsFile=/dev/null", "-o", "GlobalKnownHostsFile=/dev/null",
        "-o", "IdentitiesOnly=yes", "-o", "IdentityAgent=none", "-i", k.path,
        "-o", "LogLevel=QUIET", "-p", std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(harness::test_user().name + "@127.0.0.1");
    args.push_back(what);
    double t0 = now_s();
    int st = run_peer(args, cpu);
    *wall = now_s() - t0;
    return st == 0;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

bool ssh_download(int port, const Mode &m, double *wall, double *cpu)
{
    return run_ssh(port, harness::user_key(harness::key_type::ed25519), {"-c", m.cipher, "-m", m.mac, "-s"},
                   "zero", wall, cpu);
}

// connect, authenticate with k, exec `true`; CPU seconds, or -1
double korvic_login(int port, const harness::key_pair &k)
{
    double c0 = self_cpu();
    int ch = -1;
    if (korvic_connect(harness::HOST, port, nullptr, 15000) != 0 ||
        korvic_auth_key(harness::test_user().name.c_str(), k.text.c_str(), nullptr) != 0 ||
        (ch = korvic_channel_open()) < 0 || korvic_exec((unsigned)ch, "true", 15000, 1024) < 0) {
        fprintf(stderr, "korvic: %s\n", korvic_last_error());
        korvic_disconnect();
        return -1;
    }
    korvic_disconnect();
    return self_cpu() - c0;
}

void logins()
{
    const harness::key_type kinds[] = {harness::key_type::ed25519, harness::key_type::rsa2048,
                                       harness::key_type::rsa4096};
    harness::sshd_server s;
    harness::sshd_options o;
    o.host_keys = {harness::key_type::ed25519};
    for (auto t : kinds) o.authorized.push_back(&harness::user_key(t));
    o.config = {"KexAlgorithms curve25519-sha256", "LogLevel ERROR"};
    testing::AssertionResult r = s.start(o);
    if (!r) {
        fprintf(stderr, "sshd did not start: %s\n", r.message());
        return;
    }
    const int runs = 10;
    printf("\nlogin (curve25519, Ed25519 host key, exec true), mean of %d\n", runs);
    printf("%-12s %16s %16s %8s\n", "user key", "korvic CPU ms", "ssh CPU ms", "CPU x");
    for (auto t : kinds) {
        const harness::key_pair &k = harness::user_key(t);
        double kc = 0, sc = 0, w = 0, c = 0;
        bool ok = true;
        for (int i = 0; i < runs && ok; i++) {
            double one = korvic_login(s.port(), k);
            ok = one >= 0 && run_ssh(s.port(), k, {}, "true", &w, &c);
            kc += one;
            sc += c;
        }
        if (!ok) {
            printf("%-12s failed\n", harness::key_type_name(t));
            continue;
        }
        printf("%-12s %16.2f %16.2f %8.2f\n", harness::key_type_name(t), kc / runs * 1000,
               sc / runs * 1000, kc / sc);
    }
}

int main()
{
    long long mib = getenv("BULK_MIB") ? atoll(getenv("BULK_MIB")) : 256;
    long long bytes = mib << 20;
    int reps = getenv("BULK_REPS") ? atoi(getenv("BULK_REPS")) : 5;
    if (reps < 1) reps = 1;
    printf("%lld MiB per download, median of %d pairs\n", mib, reps);
    printf("%-44s %12s %12s %12s %12s %8s %8s\n", "cipher / mac",
           "korvic MB/s", "ssh MB/s", "korvic s/GiB", "ssh s/GiB", "MB/s x", "CPU x");
    // BULK_ONLY=TEXT runs the modes whose cipher or MAC name holds TEXT, and no logins
    const char *only = getenv("BULK_ONLY");
    int status = 0;
    for (const Mode &m : kModes) {
        if (only && !strstr(m.cipher, only) && !strstr(m.mac, only)) continue;
        harness::sshd_server s;
        harness::sshd_options o;
        o.host_keys = {harness::key_type::ed25519};
        o.config = {std::string("Ciphers ") + m.cipher, std::string("MACs ") + m.mac,
                    "Subsystem zero /usr/bin/head -c " + std::to_string(bytes) + " /dev/zero",
                    "LogLevel ERROR"};
        testing::AssertionResult r = s.start(o);
        if (!r) {
            fprintf(stderr, "sshd did not start: %s\n", r.message());
            return 2;
        }
        std::vector<double> kws, kcs, sws, scs;
        bool ok = true;
        for (int rep = 0; rep < reps && ok; rep++) {
            double kw = 0, kc = 0, sw = 0, sc = 0;
            long long got = korvic_download(s.port(), &kw, &kc);
            bool ssh_ok = ssh_download(s.port(), m, &sw, &sc);
            if (got != bytes || !ssh_ok) {
                fprintf(stderr, "%s %s: korvic read %lld of %lld bytes, ssh %s\n", m.cipher, m.mac, got,
                        bytes, ssh_ok ? "ok" : "failed");
                ok = false;
            }
            kws.push_back(kw);
            kcs.push_back(kc);
            sws.push_back(sw);
            scs.push_back(sc);
        }
        if (!ok) {
            status = 1;
            continue;
        }
        double gib = bytes / double(1 << 30);
        double kmbs = bytes / median(kws) / 1e6, smbs = bytes / median(sws) / 1e6;
        double kcpu = median(kcs) / gib, scpu = median(scs) / gib;
        std::string name = std::string(m.cipher) + " / " + m.mac;
        printf("%-44s %12.0f %12.0f %12.3f %12.3f %8.2f %8.2f\n", name.c_str(), kmbs, smbs, kcpu, scpu,
               kmbs / smbs, kcpu / scpu);
        if (getenv("BULK_EACH")) {   // every pair, korvic then ssh CPU s/GiB
            printf("%44s", "each pair, CPU s/GiB:");
            for (size_t i = 0; i < kcs.size(); i++) printf("  %.3f/%.3f", kcs[i] / gib, scs[i] / gib);
            printf("\n");
        }
        fflush(stdout);
    }
    if (!only) logins();
    return status;
}
