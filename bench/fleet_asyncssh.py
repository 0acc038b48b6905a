#!/usr/bin/python3
"""The AsyncSSH client of the fleet bench: every host at once under asyncio.gather.

  fleet_asyncssh.py HOSTS KEY KNOWN_HOSTS TIMEOUT_S DEADLINE_S [AT_ONCE]

AT_ONCE (default 1000) bounds the hosts under way, by a semaphore.

One JSON line per host on stdout: {"host", "result"} with result "ok" or "STAGE: reason".
"""
import asyncio, json, sys

import asyncssh

hosts_file, key, known, timeout, deadline = sys.argv[1:6]
timeout, deadline = float(timeout), float(deadline)
at_once = int(sys.argv[6]) if len(sys.argv) > 6 else 1000


def parse(line):
    user, rest = line.split("@", 1)
    host, port = rest.rsplit(":", 1)
    return user, host, int(port)


async def one(line, sem):
    user, host, port = parse(line)
    async with sem:
        try:
            async with asyncssh.connect(host, port, username=user, client_keys=[key],
                                        known_hosts=known, connect_timeout=timeout) as c:
                r = await asyncio.wait_for(c.run("uname -n"), timeout)
                res = "ok" if r.exit_status == 0 else f"command: exit {r.exit_status}"
        except ConnectionRefusedError:
            res = "connect: refused"
        except asyncssh.HostKeyNotVerifiable:
            res = "host key: changed"
        except asyncssh.PermissionDenied:
            res = "auth: refused"
        except (asyncio.TimeoutError, TimeoutError):
            res = "connect/kex: timed out"
        except Exception as e:  # noqa: BLE001 - every other end is a result too
            res = f"other: {type(e).__name__}"
    print(json.dumps({"host": f"{host}:{port}", "result": res}), flush=True)


async def main():
    lines = [l.strip() for l in open(hosts_file) if l.strip() and not l.startswith("#")]
    sem = asyncio.Semaphore(at_once)
    tasks = [asyncio.ensure_future(one(l, sem)) for l in lines]
    done, pending = await asyncio.wait(tasks, timeout=deadline)
    for t in pending:
        t.cancel()
    for i, t in enumerate(tasks):
        if t in pending:
            print(json.dumps({"host": lines[i], "result": "deadline"}), flush=True)


asyncio.run(main())
