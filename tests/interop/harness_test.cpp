// The harness itself: each server comes up on 127.0.0.1 with the harness's host keys, accepts a
// login with the harness's user key from OpenSSH's own client, and is gone after stop().
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "harness.h"
#include "testutil.h"

using harness::key_type;

namespace {

const key_type kAllTypes[] = {key_type::ed25519, key_type::rsa2048, key_type::rsa4096};

// The fingerprint of the host key the server at port presents for algorithm type ("ed25519",
// "rsa"), seen from outside with ssh-keyscan.
std::string scanned_fingerprint(int port, const char *type)
{
    std::string out = run_cmd("timeout 20 ssh-keyscan -p " + std::to_string(port) + " -t " + type +
                              " 127.0.0.1 2>/dev/null | ssh-keygen -lf - -E sha256 2>/dev/null");
    size_t a = out.find("SHA256:");
    if (a == std::string::npos) return "";
    return out.substr(a, out.find(' ', a) - a);
}

const char *scan_type(key_type t) { return t == key_type::ed25519 ? "ed25519" : "rsa"; }

// Runs OpenSSH's ssh against port with the plain ed25519 user key; returns stdout, *status the
// exit status.
std::string ssh_run(int port, const std::string &cmd, int *status, const std::vector<std::string> &extra = {})
{
    return run_cmd(harness::ssh_command(port, harness::test_user().name,
                                        harness::user_key(key_type::ed25519), cmd, extra) +
                       " 2>/dev/null",
                   status);
}

bool pid_alive(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

// An AsyncSSH client in Debian's interpreter, for the methods OpenSSH's client won't use in batch
// mode. Prints one JSON line: ok, banner, kbdint prompt counts per round, exit status, stdout.
const char kAsyncClient[] = R"PY(
import asyncio, json, sys, warnings
warnings.filterwarnings("ignore")
import asyncssh

a = json.loads(sys.argv[1])
res = {"ok": False, "banner": "", "rounds": [], "status": None, "stdout": "", "error": ""}

class Client(asyncssh.SSHClient):
    def auth_banner_received(self, msg, lang):
        res["banner"] += msg
    def kbdint_auth_requested(self):
        # one attempt: asyncssh would otherwise retry a refused keyboard-interactive forever
        if getattr(self, "tried", False):
            return None
        self.tried = True
        return ""
    def kbdint_challenge_received(self, name, instructions, lang, prompts):
        res["rounds"].append(len(prompts))
        return [a.get("answer", "")] * len(prompts)

async def main():
    kw = dict(known_hosts=None, username=a["user"], client_keys=None, agent_path=None,
              preferred_auth=a["methods"])
    if "password" in a:
        kw["password"] = a["password"]
    if "key" in a:
        kw["client_keys"] = [a["key"]]
    try:
        async with asyncssh.connect("127.0.0.1", a["port"], client_factory=Client, **kw) as conn:
            res["ok"] = True
            if "cmd" in a:
                r = await conn.run(a["cmd"])
                res["status"] = r.exit_status
                res["signal"] = r.exit_signal[0] if r.exit_signal else None
                res["stdout"] = r.stdout
    except Exception as e:
        res["error"] = repr(e)
    print(json.dumps(res))

asyncio.run(asyncio.wait_for(main(), 30))
)PY";

std::string async_client(const std::string &json)
{
    static struct client_file {
        std::string dir = make_temp_dir("client");
        client_file() { write_file(dir + "/client.py", kAsyncClient); }
        ~client_file() { remove_tree(dir); }
    } f;
    EXPECT_FALSE(f.dir.empty());
    return run_cmd(std::string(harness::PYTHON) + " -I " + f.dir + "/client.py " + harness::shell_quote(json) +
                   " 2>&1");
}

// ---- sshd ----

TEST(HarnessSshd, StartsAcceptsLoginAndStopsByPid)
{
    harness::sshd_server s;
    ASSERT_TRUE(s.start());
    ASSERT_GT(s.port(), 1024);
    int st = -1;
    std::string out = ssh_run(s.port(), "echo hello; id -un", &st);
    EXPECT_EQ(st, 0) << s.log();
    EXPECT_EQ(out, "hello\n" + harness::test_user().name + "\n");
    EXPECT_TRUE(s.wait_log("Accepted publickey for " + harness::test_user().name, 5000)) << s.log();

    pid_t pid = s.pid();
    int port = s.port();
    s.stop();
    EXPECT_FALSE(s.running());
    EXPECT_FALSE(pid_alive(pid));
    out = ssh_run(port, "true", &st);
    EXPECT_NE(st, 0) << "still accepting on " << port;
    s.stop();   // twice is harmless
}

TEST(HarnessSshd, PresentsEachHostKey)
{
    for (key_type t : kAllTypes) {
        SCOPED_TRACE(harness::key_type_name(t));
        const harness::key_pair &k = harness::host_key(t);
        ASSERT_FALSE(k.path.empty());
        EXPECT_EQ(k.fingerprint.rfind("SHA256:", 0), 0u);
        harness::sshd_options o;
        o.host_keys = {t};
        harness::sshd_server s;
        ASSERT_TRUE(s.start(o));
        EXPECT_EQ(scanned_fingerprint(s.port(), scan_type(t)), k.fingerprint);
    }
}

TEST(HarnessKeys, MadeOncePerProgramAndDistinct)
{
    const harness::key_pair &a = harness::host_key(key_type::ed25519);
    const harness::key_pair &b = harness::host_key(key_type::ed25519);
    EXPECT_EQ(&a, &b);
    EXPECT_NE(harness::user_key(key_type::ed25519).fingerprint,
              harness::user_key(key_type::ed25519, true).fingerprint);
    EXPECT_NE(harness::user_key(key_type::ed25519).fingerprint, a.fingerprint);
    EXPECT_NE(harness::unlisted_key(key_type::ed25519).fingerprint,
              harness::user_key(key_type::ed25519).fingerprint);
    const harness::key_pair &locked = harness::user_key(key_type::rsa2048, true);
    EXPECT_EQ(locked.passphrase, harness::USER_KEY_PASSPHRASE);
    int st = -1;
    run_cmd("ssh-keygen -y -P '' -f " + harness::shell_quote(locked.path) + " >/dev/null 2>&1", &st);
    EXPECT_NE(st, 0) << "the key opens without its passphrase";
    std::string pub = run_cmd("ssh-keygen -y -P " + harness::shell_quote(locked.passphrase) + " -f " +
                              harness::shell_quote(locked.path) + " 2>/dev/null", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(pub.substr(0, pub.find(' ', 8)), locked.pub.substr(0, locked.pub.find(' ', 8)));
}

TEST(HarnessSshd, CallerLinesForceAlgorithms)
{
    harness::sshd_options o;
    o.config = {"KexAlgorithms diffie-hellman-group14-sha256", "Ciphers aes128-ctr", "MACs hmac-sha2-256"};
    harness::sshd_server s;
    ASSERT_TRUE(s.start(o));
    int st = -1;
    EXPECT_EQ(ssh_run(s.port(), "echo ok", &st), "ok\n");
    EXPECT_EQ(st, 0);
    ssh_run(s.port(), "echo ok", &st, {"-o KexAlgorithms=curve25519-sha256"});
    EXPECT_NE(st, 0) << "the server took a kex method outside its forced one";
    ssh_run(s.port(), "echo ok", &st, {"-c aes256-gcm@openssh.com"});
    EXPECT_NE(st, 0) << "the server took a cipher outside its forced one";
}

TEST(HarnessSshd, CallerSubsystemRunsCat)
{
    harness::sshd_options o;
    o.config = {"Subsystem cat /bin/cat"};
    harness::sshd_server s;
    ASSERT_TRUE(s.start(o));
    int st = -1;
    std::string out = run_cmd("printf 'through cat' | " +
                                  harness::ssh_command(s.port(), harness::test_user().name,
                                                       harness::user_key(key_type::ed25519), "cat", {"-s"}) +
                                  " 2>/dev/null",
                              &st);
    EXPECT_EQ(st, 0) << s.log();
    EXPECT_EQ(out, "through cat");
}

TEST(HarnessSshd, CallerLineOverridesHarnessLine)
{
    // The harness's sftp line gives way to the caller's: sshd refuses a second one.
    harness::sshd_options o;
    o.config = {"Subsystem sftp /bin/cat", "strictmodes no"};
    harness::sshd_server s;
    ASSERT_TRUE(s.start(o));
    std::string conf = read_file(s.config_path());
    EXPECT_EQ(conf.find("internal-sftp"), std::string::npos) << conf;
    EXPECT_EQ(conf.find("StrictModes no"), std::string::npos) << conf;
}

TEST(HarnessSshd, AuthorizesOnlyTheGivenKeys)
{
    harness::sshd_options o;
    o.authorized = {&harness::user_key(key_type::rsa2048)};
    harness::sshd_server s;
    ASSERT_TRUE(s.start(o));
    int st = -1;
    ssh_run(s.port(), "true", &st);
    EXPECT_NE(st, 0) << "the ed25519 key was let in";
    std::string out = run_cmd(harness::ssh_command(s.port(), harness::test_user().name,
                                                   harness::user_key(key_type::rsa2048), "echo rsa") +
                                  " 2>/dev/null",
                              &st);
    EXPECT_EQ(st, 0) << s.log();
    EXPECT_EQ(out, "rsa\n");
}

TEST(HarnessSshd, FailedStartShowsTheLog)
{
    harness::sshd_options o;
    o.config = {"NoSuchKeyword yes"};
    harness::sshd_server s;
    testing::AssertionResult r = s.start(o);
    ASSERT_FALSE(r);
    EXPECT_NE(std::string(r.message()).find("NoSuchKeyword"), std::string::npos) << r.message();
    EXPECT_FALSE(s.running());
}

TEST(HarnessSshd, PasswordLoginAsThrowawayUser)
{
    HARNESS_NEED_ROOT("the throwaway user's password");
    const harness::login_user &u = harness::test_user();
    ASSERT_TRUE(u.throwaway);
    EXPECT_EQ(u.home, "/tmp/korvic-testuser");
    harness::sshd_options o;
    o.config = {"PasswordAuthentication yes"};
    harness::sshd_server s;
    ASSERT_TRUE(s.start(o));
    std::string out = async_client(R"({"port": )" + std::to_string(s.port()) + R"(, "user": ")" + u.name +
                                   R"(", "methods": "password", "password": ")" + u.password +
                                   R"(", "cmd": "id -un; echo $HOME"})");
    EXPECT_NE(out.find(R"("ok": true)"), std::string::npos) << out << s.log();
    EXPECT_NE(out.find("\"stdout\": \"" + u.name + "\\n/tmp/korvic-testuser\\n\""), std::string::npos) << out;
    out = async_client(R"({"port": )" + std::to_string(s.port()) + R"(, "user": ")" + u.name +
                       R"(", "methods": "password", "password": "wrong"})");
    EXPECT_NE(out.find(R"("ok": false)"), std::string::npos) << out;
}

// Runs this program's unprivileged cases again as the throwaway user: the path an ordinary
// user takes (sshd without privilege separation, the invoking user as login user).
TEST(HarnessSshd, RunsAsOrdinaryUser)
{
    if (getenv("KORVIC_HARNESS_UNPRIVILEGED")) GTEST_SKIP() << "already the unprivileged run";
    HARNESS_NEED_ROOT("switching to the throwaway user");
    const harness::login_user &u = harness::test_user();
    ASSERT_TRUE(u.throwaway);
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    std::string as_user = "setpriv --reuid=" + std::to_string(u.uid) + " --regid=" + std::to_string(u.gid) +
                          " --clear-groups env HOME=" + u.home + " KORVIC_HARNESS_UNPRIVILEGED=1 ";
    int st = -1;
    run_cmd(as_user + "test -x " + harness::shell_quote(exe), &st);
    if (st != 0) GTEST_SKIP() << exe << " is not reachable by " << u.name;
    std::string out = run_cmd(as_user + harness::shell_quote(exe) +
                                  " --gtest_filter='HarnessSshd.StartsAcceptsLoginAndStopsByPid:"
                                  "HarnessSshd.CallerSubsystemRunsCat:HarnessAsyncssh.*:HarnessDropbear.*' 2>&1",
                              &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 5 tests"), std::string::npos) << out;
    EXPECT_NE(out.find("needs root"), std::string::npos) << out;   // Dropbear skipped
}

// ---- Dropbear ----

TEST(HarnessDropbear, PresentsEachHostKeyAndAcceptsLogin)
{
    HARNESS_NEED_ROOT("Dropbear reads only the throwaway user's authorized_keys");
    for (key_type t : kAllTypes) {
        SCOPED_TRACE(harness::key_type_name(t));
        harness::dropbear_options o;
        o.host_key = t;
        harness::dropbear_server s;
        ASSERT_TRUE(s.start(o));
        EXPECT_EQ(scanned_fingerprint(s.port(), scan_type(t)), harness::host_key(t).fingerprint);
        int st = -1;
        EXPECT_EQ(ssh_run(s.port(), "id -un; echo $HOME", &st), harness::test_user().name + "\n/tmp/korvic-testuser\n");
        EXPECT_EQ(st, 0) << s.log();
        pid_t pid = s.pid();
        s.stop();
        EXPECT_FALSE(pid_alive(pid));
    }
}

// ---- AsyncSSH ----

TEST(HarnessAsyncssh, PublicKeyLoginAndScriptedExec)
{
    harness::asyncssh_options o;
    o.config = R"({"exec": "auto"})";
    o.authorized = {&harness::user_key(key_type::ed25519)};
    harness::asyncssh_server s;
    ASSERT_TRUE(s.start(o));
    EXPECT_EQ(scanned_fingerprint(s.port(), "ed25519"), harness::host_key(key_type::ed25519).fingerprint);

    static const struct {
        const char *cmd;
        int status;
        const char *out;
    } kCases[] = {
        {R"([["stdout", "ab"], ["stderr", "e"], ["exit", 3]])", 3, "ab"},
        {R"([["exit", 0], ["stdout", "after status"]])", 0, "after status"},
        {R"([["bytes", 70000], ["exit", 0]])", 0, nullptr},
        {R"([["stdout", "x"], ["signal", "KILL"]])", 255, "x"},   // ssh exits 255 on a remote signal
        {"echo from sh; exit 7", 7, "from sh\n"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.cmd);
        int st = -1;
        std::string out = ssh_run(s.port(), c.cmd, &st);
        EXPECT_EQ(st, c.status) << s.log();
        if (c.out) EXPECT_EQ(out, c.out);
        else EXPECT_EQ(out.size(), 70000u);
    }
}

TEST(HarnessAsyncssh, AuthBehaviours)
{
    harness::asyncssh_options o;
    o.config = R"({"password": "pw", "banner": "hello banner\n",
                   "kbdint": {"answer": "pw", "rounds": [
                       {"prompts": [["a: ", false], ["b: ", false], ["c: ", true]]},
                       {"prompts": []},
                       {"prompts": [["d: ", false]]}]}})";
    harness::asyncssh_server s;
    ASSERT_TRUE(s.start(o));
    std::string port = std::to_string(s.port());

    static const struct {
        const char *methods, *secret;
        const char *want;
    } kCases[] = {
        {"password", "pw", R"("ok": true, "banner": "hello banner\n", "rounds": [])"},
        {"password", "wrong", R"("ok": false, "banner": "hello banner\n")"},
        {"keyboard-interactive", "pw", R"("ok": true, "banner": "hello banner\n", "rounds": [3, 0, 1])"},
        {"keyboard-interactive", "wrong", R"("ok": false, "banner": "hello banner\n", "rounds": [3])"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(std::string(c.methods) + " " + c.secret);
        std::string out = async_client(R"({"port": )" + port + R"(, "user": "anyone", "methods": ")" +
                                       c.methods + R"(", "password": ")" + c.secret + R"(", "answer": ")" +
                                       c.secret + R"("})");
        EXPECT_NE(out.find(c.want), std::string::npos) << out << s.log();
    }
}

TEST(HarnessAsyncssh, BadConfigFailsToStartWithLog)
{
    harness::asyncssh_options o;
    o.config = "{not json";
    harness::asyncssh_server s;
    testing::AssertionResult r = s.start(o);
    ASSERT_FALSE(r);
    EXPECT_NE(std::string(r.message()).find("JSONDecodeError"), std::string::npos) << r.message();
}

}   // namespace
