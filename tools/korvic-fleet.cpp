// korvic-fleet: one command on many hosts from one event loop, over the
// library's non-blocking mode and its public interface only.
//
// The command line is fleet_options, the hosts file and its shards
// fleet_hosts.h, an earlier run's results fleet_results.h, the output files
// fleet_outdir.h, the lines fleet_json.h and the loop fleet_run.h; this file
// reads the files, picks the hosts and turns the lines into the exit status.
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "auth.h"
#include "command.h"
#include "fleet_hosts.h"
#include "fleet_options.h"
#include "fleet_outdir.h"
#include "fleet_results.h"
#include "fleet_run.h"
#include "korvic.h"
#include "pins.h"
#include "say.h"

// The exit status of a failure before or during a host's command, or of the
// tool itself; 1 is a command that exited non-zero.
constexpr int kExitHostFailed = 2;
constexpr int kExitNonZero = 1;
// Descriptors a live host may hold: the session's event descriptor, its
// socket, the resolver's pipe, two output files; and the tool's own.
constexpr long kFdsPerHost = 6;
constexpr long kFdsOwn = 32;

static std::string login_name()
{
    struct passwd *pw = getpwuid(getuid());
    if (pw && pw->pw_name) return pw->pw_name;
    const char *u = getenv("USER");
    return u ? u : "";
}

// The soft limit on descriptors raised to the hard one; the soft limit in force.
static long raise_fd_limit()
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
    if (rl.rlim_cur < rl.rlim_max) {
        struct rlimit want = rl;
        want.rlim_cur = rl.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
    }
    if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > 1u << 30) return 1l << 30;
    return long(rl.rlim_cur);
}

// A secret from the environment, copied into *out, reserved so that it never
// moves; false when the variable is not set.
static bool env_secret(const char *name, std::string *out)
{
    const char *v = getenv(name);
    if (!v) return false;
    out->reserve(strlen(v) + 1);
    out->assign(v);
    return true;
}

struct plan {
    std::vector<fleet_host> run;   // the hosts to run now, in file order
    fleet_tally prior;             // what the lines of RESULTS said of the hosts skipped
    size_t skipped = 0;
};

// The hosts of the shard less those RESULTS already has (by line number and
// host, the last line of each counting), the failed ones kept with
// --retry-failed. False after saying why.
static bool pick_hosts(const fleet_options &o, const std::vector<fleet_host> &shard, plan *p)
{
    if (o.resume.empty()) {
        p->run = shard;
        return true;
    }
    results_read rr;
    std::string err;
    if (!results_load(o.resume, &rr, &err)) {
        say("--resume: %s", err.c_str());
        return false;
    }
    if (rr.ignored > 0)
        say("--resume: %s: %d line%s that %s no result line, the first at line %d: ignored", o.resume.c_str(),
            rr.ignored, rr.ignored == 1 ? "" : "s", rr.ignored == 1 ? "is" : "are", rr.first_ignored);
    VSAY("--resume: %zu result lines in %s%s", rr.records.size(), o.resume.c_str(),
         rr.cut_off ? " and a last line cut short (not counted)" : "");
    std::map<std::pair<int, std::string>, const result_record *> last;
    for (const result_record &r : rr.records) last[std::make_pair(r.line, r.host)] = &r;
    for (const fleet_host &h : shard) {
        std::map<std::pair<int, std::string>, const result_record *>::const_iterator it =
            last.find(std::make_pair(h.line, h.host));
        if (it == last.end() || (o.retry_failed && it->second->failed)) {
            p->run.push_back(h);
            continue;
        }
        p->skipped++;
        if (it->second->failed)
            p->prior.failed++;
        else if (it->second->exit_status != 0)
            p->prior.nonzero++;
        else
            p->prior.ok++;
    }
    return true;
}

// Opens --out-dir into *dfd (-1 without one); without --resume no host's
// file may exist yet (nothing runs then). False after saying why.
static bool prepare_out_dir(const fleet_options &o, const std::vector<fleet_host> &run, int *dfd_out)
{
    *dfd_out = -1;
    if (o.out_dir.empty()) return true;
    std::string err;
    int dfd = outdir_open(o.out_dir, &err);
    if (dfd < 0) {
        say("--out-dir: %s", err.c_str());
        return false;
    }
    *dfd_out = dfd;
    if (!o.resume.empty()) return true;   // a host run again replaces its own files
    for (const fleet_host &h : run)
        for (const char *ext : {".out", ".err"}) {
            std::string name = outdir_name(h.line, h.host, ext);
            if (outdir_exists(dfd, name)) {
                say("--out-dir: %s/%s exists: nothing runs (a new folder, or --resume, for another run)",
                    o.out_dir.c_str(), name.c_str());
                close(dfd);
                *dfd_out = -1;
                return false;
            }
        }
    return true;
}

static int run(const fleet_options &o)
{
    long fds = raise_fd_limit();
    fleet_config cfg;
    cfg.parallel = o.parallel;
    if ((fds - kFdsOwn) / kFdsPerHost < cfg.parallel) {
        cfg.parallel = int((fds - kFdsOwn) / kFdsPerHost);
        if (cfg.parallel < 1) cfg.parallel = 1;
        say("-P %d: the descriptor limit (%ld) allows %d hosts at once", o.parallel, fds, cfg.parallel);
    }
    std::string user = o.user.empty() ? login_name() : o.user;
    if (user.empty()) {
        say("no user name: give -l USER");
        return kExitHostFailed;
    }
    std::vector<fleet_host> all;
    std::string err;
    if (!hosts_load(o.hosts_file, user, o.conn.port, &all, &err)) {
        say("%s", err.c_str());
        return kExitHostFailed;
    }
    if (all.empty()) {
        say("%s: no hosts", o.hosts_file.c_str());
        return kExitHostFailed;
    }
    std::vector<fleet_host> shard = shard_select(all, o.shard_index, o.shard_count);
    plan p;
    if (!pick_hosts(o, shard, &p)) return kExitHostFailed;
    VSAY("%zu hosts, %zu in shard %d/%d, %zu to run", all.size(), shard.size(), o.shard_index, o.shard_count,
         p.run.size());

    cfg.pins_path = pins_path();
    if (!cfg.pins_path.empty() && !pins_load(cfg.pins_path, &cfg.pins, &err)) {
        say("pins file: %s", err.c_str());
        say("fix or remove that line; nothing runs while the file is unreadable");
        return kExitHostFailed;
    }
    if (!command_build(o.command, &cfg.command)) return kExitHostFailed;
    if (!prepare_out_dir(o, p.run, &cfg.out_dirfd)) return kExitHostFailed;
    cfg.replace_files = !o.resume.empty();
    cfg.cap = o.cap ? o.cap : o.out_dir.empty() ? kFleetCapJson : kFleetCapFile;
    cfg.timeout_ms = o.conn.timeout_ms;
    cfg.deadline_ms = o.deadline_ms;
    cfg.accept_new = o.accept_new;
    cfg.verbose = o.conn.verbose;
    cfg.progress = isatty(STDERR_FILENO) != 0;

    int code = 0;
    bool secrets_ok = true;
    if (!o.conn.keyfile.empty() && !auth_read_key(o.conn.keyfile, &cfg.key_text)) secrets_ok = false;
    env_secret("KORVIC_PASSPHRASE", &cfg.passphrase);
    cfg.have_password = env_secret("KORVIC_PASSWORD", &cfg.password);
    if (secrets_ok && cfg.key_text.empty() && !cfg.have_password) {
        say("no way to authenticate: give -i KEYFILE or set KORVIC_PASSWORD");
        secrets_ok = false;
    }
    fleet_tally t;
    if (!secrets_ok) {
        code = kExitHostFailed;
    } else if (fleet_run(cfg, p.run, &t) != 0) {
        code = kExitHostFailed;
    } else {
        t.ok += p.prior.ok;
        t.nonzero += p.prior.nonzero;
        t.failed += p.prior.failed;
        code = t.failed ? kExitHostFailed : t.nonzero ? kExitNonZero : 0;
        VSAY("%zu exited 0, %zu non-zero, %zu failed (%zu of them from %s)", t.ok, t.nonzero, t.failed,
             p.prior.ok + p.prior.nonzero + p.prior.failed, o.resume.empty() ? "no earlier run" : o.resume.c_str());
    }
    auth_wipe(&cfg.key_text);
    auth_wipe(&cfg.passphrase);
    auth_wipe(&cfg.password);
    if (cfg.out_dirfd >= 0) close(cfg.out_dirfd);
    return code;
}

int main(int argc, char **argv)
{
    say_prog = "korvic-fleet";
    // A closed stdout is seen as EPIPE from the write of a line: the run stops there.
    signal(SIGPIPE, SIG_IGN);
    fleet_options o;
    std::string err;
    int p = fleet_parse_args(argc, argv, &o, &err);
    if (p == OPTS_HELP) {
        fputs(kFleetUsage, stdout);
        return 0;
    }
    if (p == OPTS_VERSION) {
        printf("korvic-fleet %s\n", korvic_version_string());
        return 0;
    }
    if (p != OPTS_RUN) {
        say("%s", err.c_str());
        return kExitHostFailed;
    }
    say_verbose = o.conn.verbose;
    return run(o);
}
