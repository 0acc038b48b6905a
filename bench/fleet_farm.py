#!/usr/bin/python3
"""A farm of real servers on loopback, and korvic-fleet beside other fleet clients on it.

  bench/fleet_farm.py BUILD [HOSTS]      (as root; HOSTS default 1000)

Every host is 127.0.0.1:PORT. Most ports belong to throwaway OpenSSH sshd processes (16 listen
addresses each, MaxStartups raised); a few hosts are faults: no listener (3%), a listener that
accepts and never speaks (2%), a pinned host key that differs from the server's (2%), and a server
that refuses the user key (1%). Each client runs `uname -n` on every host; the driver measures wall
time, CPU of the client's whole process tree (wait4), peak RSS of the tree (sampled from /proc every
50 ms) and how each host ended. Everything started here is stopped by PID at the end.
"""
import asyncio, collections, json, os, re, shutil, signal, socket, subprocess, sys, tempfile, time

BUILD = os.path.abspath(sys.argv[1])
N = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
DEADLINE = int(os.environ.get("FLEET_DEADLINE", "120"))  # seconds per client
TIMEOUT = 10                                             # seconds per phase
USER = "korvictest"
HOME = "/tmp/korvic-testuser"
PER_SSHD = 16
CLIENTS = os.environ.get("FLEET_CLIENTS", "korvic-fleet,pssh,xargs-ssh,asyncssh,asyncssh-c100,ansible-f50,ansible-f200").split(",")

started = []   # Popen objects of every server we started
D = tempfile.mkdtemp(prefix="korvic-fleet-farm-")


def say(*a):
    print("farm:", *a, file=sys.stderr, flush=True)


def stop_all():
    for p in started:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
    t = time.time() + 3
    for p in started:
        try:
            p.wait(max(0.1, t - time.time()))
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def keygen(name):
    path = os.path.join(D, name)
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", path],
                   check=True, stdin=subprocess.DEVNULL)
    fp = subprocess.run(["ssh-keygen", "-lf", path + ".pub", "-E", "sha256"], check=True,
                        capture_output=True, text=True).stdout.split()[1]
    pub = open(path + ".pub").read().split()
    return path, fp, pub[0] + " " + pub[1]


def free_ports(n):
    """n consecutive free loopback ports."""
    base = 20000 + (os.getpid() * 7) % 20000
    while True:
        ok = True
        for p in range(base, base + n):
            s = socket.socket()
            try:
                s.bind(("127.0.0.1", p))
            except OSError:
                ok = False
                base = p + 1
                break
            finally:
                s.close()
        if ok:
            return base
        if base + n > 64000:
            base = 20000


def start_sshd(idx, ports, hostkey, authkeys):
    cfg = os.path.join(D, f"sshd{idx}.conf")
    with open(cfg, "w") as f:
        for p in ports:
            f.write(f"ListenAddress 127.0.0.1:{p}\n")
        f.write(f"""HostKey {hostkey}
PidFile none
UsePAM no
PermitRootLogin prohibit-password
AuthorizedKeysFile {authkeys}
StrictModes no
PrintMotd no
MaxStartups 3000:100:4000
MaxSessions 100
LoginGraceTime 60
UseDNS no
LogLevel ERROR
""")
    log = open(os.path.join(D, f"sshd{idx}.log"), "w")
    p = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", cfg], stdin=subprocess.DEVNULL,
                         stdout=log, stderr=log)
    started.append(p)


def wait_listening(ports):
    t = time.time() + 10
    for p in ports:
        while True:
            s = socket.socket()
            try:
                s.connect(("127.0.0.1", p))
                s.close()
                break
            except OSError:
                s.close()
                if time.time() > t:
                    raise SystemExit(f"farm: nothing listens on port {p}; see {D}")
                time.sleep(0.05)


# ---------- the farm ----------

def build_farm():
    os.makedirs("/run/sshd", exist_ok=True)
    hostkey, host_fp, _ = keygen("host")
    _, other_fp, other_pub = keygen("other-host")    # the "changed" key the faulty pins hold
    user, _, user_pub = keygen("user")
    _, _, stranger_pub = keygen("stranger")
    os.chmod(D, 0o755)
    auth = os.path.join(D, "authorized_keys")
    open(auth, "w").write(user_pub + "\n")
    auth_other = os.path.join(D, "authorized_keys.other")
    open(auth_other, "w").write(stranger_pub + "\n")
    for f in (auth, auth_other):
        os.chmod(f, 0o644)
    host_pub = open(hostkey + ".pub").read().split()
    host_pub = host_pub[0] + " " + host_pub[1]

    base = free_ports(N)
    ports = list(range(base, base + N))
    # Deterministic fault placement, spread over the list.
    kinds = ["ok"] * N
    def mark(kind, count, offset):
        step = N / max(count, 1)
        for k in range(count):
            i = int(offset + k * step) % N
            while kinds[i] != "ok":
                i = (i + 1) % N
            kinds[i] = kind
    if os.environ.get("FLEET_FAULTS", "1") != "0":   # FLEET_FAULTS=0: every host a good one
        mark("closed", round(N * 0.03), 3)
        mark("silent", round(N * 0.02), 7)
        mark("badkey", round(N * 0.02), 11)
        mark("refuse", round(N * 0.01), 13)

    good = [p for p, k in zip(ports, kinds) if k in ("ok", "badkey")]
    refuse = [p for p, k in zip(ports, kinds) if k == "refuse"]
    silent = [p for p, k in zip(ports, kinds) if k == "silent"]
    n = 0
    for i in range(0, len(good), PER_SSHD):
        start_sshd(n, good[i:i + PER_SSHD], hostkey, auth); n += 1
    for i in range(0, len(refuse), PER_SSHD):
        start_sshd(n, refuse[i:i + PER_SSHD], hostkey, auth_other); n += 1
    # The silent listener: accepts, reads nothing, says nothing.
    code = ("import socket,sys,select\n"
            "ls=[]\n"
            "for p in sys.argv[1:]:\n"
            " s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
            " s.bind(('127.0.0.1',int(p)));s.listen(4096);ls.append(s)\n"
            "keep=[]\n"
            "while True:\n"
            " r,_,_=select.select(ls,[],[])\n"
            " for s in r: keep.append(s.accept()[0])\n")
    started.append(subprocess.Popen(["/usr/bin/python3", "-c", code] + [str(p) for p in silent]))
    wait_listening(good + refuse + silent)
    say(f"{n} sshd processes and one silent listener up; {N} hosts on 127.0.0.1:{base}..{base + N - 1}")

    # Trust files: the same truth for every client.
    os.makedirs(os.path.join(D, "xdg", "korvic"), exist_ok=True)
    with open(os.path.join(D, "xdg", "korvic", "pins"), "w") as pins, \
         open(os.path.join(D, "known_hosts"), "w") as kh:
        for p, k in zip(ports, kinds):
            pins.write(f"127.0.0.1:{p} {other_fp if k == 'badkey' else host_fp}\n")
            kh.write(f"[127.0.0.1]:{p} {other_pub if k == 'badkey' else host_pub}\n")
    with open(os.path.join(D, "hosts"), "w") as f:
        for p in ports:
            f.write(f"{USER}@127.0.0.1:{p}\n")
    with open(os.path.join(D, "inventory"), "w") as f:
        f.write("[all]\n")
        for p in ports:
            f.write(f"h{p} ansible_host=127.0.0.1 ansible_port={p}\n")
        f.write("[all:vars]\n")
        f.write(f"ansible_user={USER}\nansible_ssh_private_key_file={user}\n"
                "ansible_python_interpreter=/usr/bin/python3\n"
                f"ansible_ssh_common_args='-o UserKnownHostsFile={D}/known_hosts "
                f"-o StrictHostKeyChecking=yes -o ConnectTimeout={TIMEOUT} -o BatchMode=yes'\n")
    return user, dict(zip(ports, kinds))


# ---------- measurement ----------

def tree_rss(root, want_pss=False):
    """Total RSS (KiB) of root and its descendants."""
    kids = collections.defaultdict(list)
    rss, pss = {}, {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                st = f.read()
            ppid = int(st[st.rindex(")") + 2:].split()[1])
            with open(f"/proc/{d}/statm") as f:
                rss[int(d)] = int(f.read().split()[1]) * (os.sysconf("SC_PAGE_SIZE") // 1024)
            kids[ppid].append(int(d))
            if want_pss:
                with open(f"/proc/{d}/smaps_rollup") as f:
                    for l in f:
                        if l.startswith("Pss:"):
                            pss[int(d)] = int(l.split()[1])
                            break
        except (OSError, ValueError, IndexError):
            pass
    tot, totp, stack, n = 0, 0, [root], 0
    while stack:
        p = stack.pop()
        tot += rss.get(p, 0)
        totp += pss.get(p, 0)
        n += 1
        stack.extend(kids.get(p, []))
    return tot, totp, n


def measure(name, argv, env=None, stdout=None):
    say(f"running {name}: {' '.join(argv)[:160]}")
    out = open(stdout, "w") if stdout else subprocess.DEVNULL
    err = open(os.path.join(D, f"{name}.stderr"), "w")
    t0 = time.monotonic()
    p = subprocess.Popen(argv, env=env, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                         start_new_session=True)
    peak, peakp, peak_n, killed, k = 0, 0, 0, False, 0
    while True:
        pid, status, ru = os.wait4(p.pid, os.WNOHANG)
        if pid:
            break
        # RSS every round (50 ms apart); PSS, which splits shared pages among the sharers (forks of
        # one ansible, the ssh processes' libraries), every fourth: it costs more to read.
        r, rp, n = tree_rss(p.pid, k % 4 == 0)
        k += 1
        peak, peakp = max(peak, r), max(peakp, rp)
        peak_n = max(peak_n, n)
        if time.monotonic() - t0 > DEADLINE and not killed:
            os.killpg(p.pid, signal.SIGKILL)   # the client's own process group, started here
            killed = True
        time.sleep(0.05)
    wall = time.monotonic() - t0
    p.returncode = status
    cpu = ru.ru_utime + ru.ru_stime
    return dict(client=name, wall=wall, cpu=cpu, cpu_ms_per_host=cpu * 1000 / N,
                peak_rss_mib=peak / 1024, peak_pss_mib=peakp / 1024, peak_procs=peak_n,
                killed=killed)


def classify_ssh_err(text):
    t = text.lower()
    if "connection refused" in t:
        return "connect: refused"
    if "timed out" in t or "timeout" in t:
        return "connect/kex: timed out"
    if "host key verification failed" in t or "remote host identification has changed" in t \
            or "host key" in t and "mismatch" in t:
        return "host key: changed"
    if "permission denied" in t:
        return "auth: refused"
    return "other: " + (text.strip().splitlines() or ["(nothing)"])[-1][:60]


def main():
    user, kinds = build_farm()
    ports = sorted(kinds)
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(D, "xdg"))
    sshopts = ["-o", f"UserKnownHostsFile={D}/known_hosts", "-o", "StrictHostKeyChecking=yes",
               "-o", f"ConnectTimeout={TIMEOUT}", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR",
               "-i", user, "-l", USER]
    results = []

    for c in CLIENTS:
        outs = collections.Counter()
        if c == "korvic-fleet":
            o = os.path.join(D, "fleet.jsonl")
            m = measure(c, [f"{BUILD}/korvic-fleet", "-P", "1000", "-i", user, "--timeout",
                            str(TIMEOUT * 1000), "--deadline", str((DEADLINE - 5) * 1000),
                            os.path.join(D, "hosts"), "uname", "-n"], env=env, stdout=o)
            for line in open(o):
                try:
                    j = json.loads(line)
                except ValueError:
                    continue
                ok = j.get("exit_status") == 0 and not j.get("error")
                if ok:
                    outs["ok"] += 1
                else:
                    e = j.get("error") or {}
                    msg = str(e.get("message", e))
                    msg = re.sub(r" SHA256:\S+", "", msg.split(":", 1)[0] + ":" + msg.split(":", 1)[-1])
                    outs[f"phase {j.get('phase')}: {msg[:48]}"] += 1
        elif c == "pssh":
            od, ed = os.path.join(D, "pssh.out"), os.path.join(D, "pssh.err")
            o = os.path.join(D, "pssh.log")
            m = measure(c, ["parallel-ssh", "-p", "1000", "-h", os.path.join(D, "hosts"),
                            "-t", str(DEADLINE - 5), "-o", od, "-e", ed]
                           + sum([["-O", sshopts[i + 1]] for i in range(0, 10, 2)], [])
                           + ["-x", f"-i {user}", "uname", "-n"], stdout=o)
            for line in open(o):
                mm = re.search(r"\[(SUCCESS|FAILURE)\] (\S+)", line)
                if not mm:
                    continue
                if mm.group(1) == "SUCCESS":
                    outs["ok"] += 1
                else:
                    host = mm.group(2)
                    try:
                        e = open(os.path.join(ed, host)).read()
                    except OSError:
                        e = ""
                    why = classify_ssh_err(e) if e.strip() else line.split(mm.group(2), 1)[1].strip()[:50]
                    outs[why] += 1
        elif c == "xargs-ssh":
            od = os.path.join(D, "xargs")
            os.makedirs(od, exist_ok=True)
            hl = os.path.join(D, "ports")
            open(hl, "w").write("".join(f"{p}\n" for p in ports))
            sh = ('ssh "$@" -p "$P" 127.0.0.1 uname -n >"$0/$P.out" 2>"$0/$P.err"; echo $? >"$0/$P.rc"')
            m = measure(c, ["sh", "-c", f'xargs -P 1000 -I{{}} env P={{}} sh -c \'{sh}\' {od} '
                            + " ".join(sshopts) + f" < {hl}"])
            for p in ports:
                try:
                    rc = open(f"{od}/{p}.rc").read().strip()
                    out = open(f"{od}/{p}.out").read()
                    e = open(f"{od}/{p}.err").read()
                except OSError:
                    continue   # not ended by the deadline: not accounted for
                outs["ok" if rc == "0" and out.strip() else classify_ssh_err(e)] += 1
        elif c.startswith("asyncssh"):   # "asyncssh" (1000 at once) or "asyncssh-cN"
            script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fleet_asyncssh.py")
            o = os.path.join(D, "asyncssh.jsonl")
            m = measure(c, ["/usr/bin/python3", "-W", "ignore", script, os.path.join(D, "hosts"),
                            user, os.path.join(D, "known_hosts"), str(TIMEOUT), str(DEADLINE - 5),
                            c[len("asyncssh-c"):] if c.startswith("asyncssh-c") else "1000"],
                        stdout=o)
            for line in open(o):
                j = json.loads(line)
                outs[j["result"]] += 1
        elif c.startswith("ansible-f"):
            f = c[len("ansible-f"):]
            o = os.path.join(D, f"{c}.log")
            aenv = dict(os.environ, ANSIBLE_HOST_KEY_CHECKING="True", ANSIBLE_TIMEOUT=str(TIMEOUT),
                        ANSIBLE_LOAD_CALLBACK_PLUGINS="0", ANSIBLE_NOCOLOR="1",
                        ANSIBLE_LOCAL_TEMP=os.path.join(D, "ansible-tmp"),
                        ANSIBLE_SSH_CONTROL_PATH_DIR=os.path.join(D, "ansible-cp"))
            m = measure(c, ["ansible", "all", "-i", os.path.join(D, "inventory"), "-m", "command",
                            "-a", "uname -n", "-f", f, "-o"], env=aenv, stdout=o)
            for rec in re.split(r"(?m)^(?=h\d+ \| )", open(o).read()):
                mm = re.match(r"h\d+ \| (\w+)", rec)
                if not mm:
                    continue
                st = mm.group(1)
                if st in ("CHANGED", "SUCCESS"):
                    outs["ok"] += 1
                else:
                    outs[st + " " + classify_ssh_err(rec)] += 1
        else:
            continue
        # ansible's ssh masters (ControlPersist) outlive it in their own sessions: end them.
        cp = os.path.join(D, "ansible-cp")
        if os.path.isdir(cp):
            for sock in os.listdir(cp):
                subprocess.run(["ssh", "-o", f"ControlPath={os.path.join(cp, sock)}", "-O", "exit",
                                "x"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        m["accounted"] = sum(outs.values())
        m["outcomes"] = dict(outs.most_common())
        results.append(m)
        say(json.dumps(m))

    kf = next((r for r in results if r["client"] == "korvic-fleet"), None)
    print(f"\nnproc {os.cpu_count()}, {N} hosts, faults: "
          + ", ".join(f"{k} {v}" for k, v in collections.Counter(kinds.values()).items()))
    print("| client | wall s | CPU s | CPU ms/host | peak tree RSS MiB | peak tree PSS MiB | peak procs |"
          " hosts accounted | ok | wall x | CPU x | RSS x | PSS x |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for r in results:
        x = lambda k: (f"{r[k] / kf[k]:.1f}" if kf and kf[k] else "-")
        print(f"| {r['client']} | {r['wall']:.2f} | {r['cpu']:.2f} | {r['cpu_ms_per_host']:.2f} | "
              f"{r['peak_rss_mib']:.1f} | {r['peak_pss_mib']:.1f} | {r['peak_procs']} | {r['accounted']}/{N}"
              f"{' (killed at deadline)' if r['killed'] else ''} | {r['outcomes'].get('ok', 0)} | "
              f"{x('wall')} | {x('cpu')} | {x('peak_rss_mib')} | {x('peak_pss_mib')} |")
    print()
    for r in results:
        print(f"- {r['client']}: " + "; ".join(f"{k} {v}" for k, v in r["outcomes"].items()))


if __name__ == "__main__":
    try:
        main()
    finally:
        stop_all()
        if not os.environ.get("FLEET_KEEP"):
            shutil.rmtree(D, ignore_errors=True)
        else:
            say("kept", D)
