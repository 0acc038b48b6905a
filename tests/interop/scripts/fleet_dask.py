"""korvic-fleet as a Dask job: one shard per task, the JSON lines merged.

    fleet_dask.py SCHEDULER SHARDS KORVIC_FLEET HOSTS_FILE [FLEET OPTION...] -- COMMAND [ARG...]

Connects to the Dask scheduler at SCHEDULER (tcp://HOST:PORT), waits for two
workers, submits SHARDS tasks that each run `KORVIC_FLEET --shard I/SHARDS
[FLEET OPTION...] HOSTS_FILE -- COMMAND...` on a worker (the tasks spread
over the workers in turn), and writes every result line of every shard to
stdout, then one summary line on stderr per shard: "shard I/N worker NAME
exit STATUS LINES". Exits with the highest exit status of the shards.

The environment of this process (XDG_CONFIG_HOME for the pins file,
KORVIC_PASSWORD, ...) is handed to every task.
"""
import json
import os
import subprocess
import sys

from dask.distributed import Client, get_worker


def run_shard(index, count, fleet, hosts, options, command, env):
    argv = [fleet, "--shard", "%d/%d" % (index, count), *options, hosts, "--", *command]
    done = subprocess.run(argv, capture_output=True, env=env, check=False)
    return get_worker().name, done.returncode, done.stdout.decode(), done.stderr.decode()


def main():
    scheduler, shards, fleet, hosts = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    rest = sys.argv[5:]
    cut = rest.index("--")
    options, command = rest[:cut], rest[cut + 1:]
    with Client(scheduler, timeout=30) as client:
        client.wait_for_workers(2, timeout=30)
        info = client.scheduler_info()["workers"]
        workers = sorted(info, key=lambda address: str(info[address]["name"]))
        futures = [
            client.submit(run_shard, i, shards, fleet, hosts, options, command, dict(os.environ),
                          pure=False, workers=[workers[i % len(workers)]])
            for i in range(shards)
        ]
        worst = 0
        for i, future in enumerate(futures):
            name, status, out, err = future.result(timeout=60)
            lines = [line for line in out.splitlines() if line]
            for line in lines:
                json.loads(line)  # every line a whole JSON object
                sys.stdout.write(line + "\n")
            sys.stderr.write(err)
            sys.stderr.write("shard %d/%d worker %s exit %d %d\n" % (i, shards, name, status, len(lines)))
            worst = max(worst, status)
    return worst


if __name__ == "__main__":
    sys.exit(main())
