"""The backup job and the restore job of a library of a given size, each
beside its floor in the same run: `pg_dump -Fc | seal` and `open |
pg_restore`, the sealing and opening done by the payload's own backup_seal.

    python3 bench/backup_stream.py --payload Resources/payload [--megabytes 1024] [--work DIR] [--pg-bin DIR]

Run it as an ordinary user (PostgreSQL will not run as root). It makes a
scratch cluster under --work (default: a new folder in /var/tmp), fills a
library database with incompressible rows until the database holds
--megabytes, then times each job and its floor once, in the order app
backup, floor backup, app restore, floor restore. Each is one process tree
waited for with wait4, so its figures cover the job and every program it
ran (pg_dump, pg_restore), not the server: wall and CPU seconds, bytes read
from and written to storage, and the peak resident memory of its largest
process. The scratch folder is removed at the end.
"""

import argparse
import glob
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time


def pg_bin_default():
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin"))
    return found[-1] if found else "/usr/bin"


class Cluster:
    def __init__(self, work, pg_bin):
        self.bin = pg_bin
        self.data = os.path.join(work, "data")
        self.sock = os.path.join(work, "sock")
        os.mkdir(self.sock, 0o700)
        self.log = os.path.join(work, "pg.log")

    def tool(self, name):
        return os.path.join(self.bin, name)

    def start(self):
        subprocess.run([self.tool("initdb"), "-D", self.data, "-U", "veskyorv", "--auth=trust"], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run([self.tool("pg_ctl"), "-D", self.data, "-w", "-l", self.log, "-o",
                        "-k %s -c listen_addresses='' -c fsync=on" % self.sock, "start"], check=True,
                       stdout=subprocess.DEVNULL)

    def stop(self):
        subprocess.run([self.tool("pg_ctl"), "-D", self.data, "-m", "fast", "stop"], stdout=subprocess.DEVNULL)

    def psql(self, sql, database="postgres"):
        done = subprocess.run([self.tool("psql"), "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", self.sock,
                               "-U", "veskyorv", "-d", database, "-c", sql], check=True, stdout=subprocess.PIPE)
        return done.stdout.decode().strip()


def fill(cluster, megabytes):
    cluster.psql("create role vesk_role login")
    cluster.psql("create database vesk_viraro owner vesk_role")
    # A library of the app holds the vector extension where the server
    # offers it: the floor's pg_restore makes it from the dump, the restore
    # job from its own list.
    if cluster.psql("select count(*) from pg_available_extensions where name = 'vector'") == "1":
        cluster.psql("create extension vector", "vesk_viraro")
    cluster.psql("create table public.entries (id bigserial primary key, source text not null, body text not null)",
                 "vesk_viraro")
    target = megabytes * 10 ** 6
    while int(cluster.psql("select pg_database_size('vesk_viraro')")) < target:
        cluster.psql("insert into public.entries (source, body) select 'bench', string_agg(md5(random()::text), '') "
                     "from generate_series(1, 200000) g group by g % 20000", "vesk_viraro")
    cluster.psql("vacuum analyze", "vesk_viraro")
    return int(cluster.psql("select pg_database_size('vesk_viraro')"))


def measured(argv, stdin_bytes=None, env=None):
    """Runs one process tree to its end: (wall s, cpu s, read B, written B,
    peak RSS B, exit status)."""
    started = time.monotonic()
    child = subprocess.Popen(argv, stdin=subprocess.PIPE if stdin_bytes is not None else subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    if stdin_bytes is not None:
        child.stdin.write(stdin_bytes)
        child.stdin.close()
    output = child.stdout.read()
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = status
    wall = time.monotonic() - started
    if os.waitstatus_to_exitcode(status) != 0:
        sys.stderr.write(output.decode("utf-8", "replace")[-2000:])
        raise SystemExit("%s exited %d" % (argv[0], os.waitstatus_to_exitcode(status)))
    return {"wall": wall, "cpu": usage.ru_utime + usage.ru_stime, "read": usage.ru_inblock * 512,
            "written": usage.ru_oublock * 512, "rss": usage.ru_maxrss * 1024,
            "said": output.decode("utf-8", "replace")}


def summed(runs):
    """The runs' figures added up (peak memory: the largest)."""
    total = {key: sum(r[key] for r in runs) for key in ("wall", "cpu", "read", "written")}
    total["rss"] = max(r["rss"] for r in runs)
    return total


# Every table's rows in one session, as the restore job counts them.
COUNT_ROWS = ("select format('select json_build_object(%L, count(*)) from public.%I', tablename, tablename) "
              "from pg_tables where schemaname = 'public' order by 1 \\gexec\n")

FLOOR_SEAL = """
import sys
sys.path.insert(0, sys.argv[1])
import backup_seal
with backup_seal.SealWriter(sys.argv[2], bytes(32), "bench", "pg") as writer:
    for chunk in iter(lambda: sys.stdin.buffer.read(backup_seal.SEAL_CHUNK), b""):
        writer.write(chunk)
"""

FLOOR_OPEN = """
import sys
sys.path.insert(0, sys.argv[1])
import backup_seal
backup_seal.open_sealed(sys.argv[2], bytes(32), "bench", "pg", sys.stdout.buffer.write)
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--payload", required=True)
    parser.add_argument("--megabytes", type=int, default=1024)
    parser.add_argument("--work")
    parser.add_argument("--pg-bin", default=pg_bin_default())
    parser.add_argument("--rounds", type=int, default=3, help="restore and floor restore pairs")
    args = parser.parse_args()
    if os.geteuid() == 0:
        raise SystemExit("run this as an ordinary user: PostgreSQL does not run as root")
    work = args.work or tempfile.mkdtemp(prefix="yorv-bench-backup-", dir="/var/tmp")
    os.makedirs(work, exist_ok=True)
    resources = os.path.join(work, "Resources")
    os.makedirs(os.path.join(resources, "pgsql"))
    os.symlink(args.pg_bin, os.path.join(resources, "pgsql", "bin"))
    payload = os.path.join(resources, "payload")
    shutil.copytree(os.path.abspath(args.payload), payload)
    home, dest, floor = (os.path.join(work, n) for n in ("home", "dest", "floor"))
    for folder in (home, os.path.join(home, "run"), os.path.join(home, "libraries"), dest, floor):
        os.makedirs(folder, 0o700)
    with open(os.path.join(home, "init.json"), "w") as handle:
        json.dump({"library": {"id": "bench-library", "generation": "1"}}, handle)
    # The restore connects as the library's owner role with the app's
    # password file for it (the scratch cluster trusts its socket).
    with open(os.path.join(home, "run", "role.pw"), "w") as handle:
        handle.write("bench\n")
    open(os.path.join(dest, ".vesk-backup-dest"), "w").close()

    cluster = Cluster(work, args.pg_bin)
    cluster.start()
    try:
        size = fill(cluster, args.megabytes)
        key = "ab" * 32
        connection = {"pg_host": cluster.sock, "pg_port": 5432, "pg_user": "veskyorv", "pg_bin": args.pg_bin,
                      "work_dir": os.path.join(home, "run"), "key_hex": key}
        python = sys.executable
        script = os.path.join(payload, "library_backup.py")
        env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C"}
        results = {}

        config = dict(connection, app_home=home, dest=dest, pg_database="vesk_viraro")
        results["backup"] = measured([python, script, "--config-fd", "0", "backup"], json.dumps(config).encode(), env)
        backup = os.path.join(dest, sorted(n for n in os.listdir(dest) if n[0].isdigit())[-1])
        sealed_floor = os.path.join(floor, "pg.dump.enc")
        pg_dump = "%s -Fc -h %s -U veskyorv -d vesk_viraro" % (cluster.tool("pg_dump"), cluster.sock)
        results["floor backup"] = measured(
            ["/bin/sh", "-c", "%s | %s -c '%s' %s %s" % (pg_dump, python, FLOOR_SEAL, payload, sealed_floor)],
            env=env)

        # Each round runs the restore job, its floor and the bare floor, each
        # after a checkpoint and with the last one's database dropped, so
        # none pays for another's writes. The floor does what any restore of
        # a library must: it makes the database, restores the dump into it
        # and counts every table's rows in one query (a restore is checked
        # against the rows its backup recorded). The bare floor is the
        # restore alone, into a database made beforehand, unchecked.
        rounds = {"restore": [], "floor restore": [], "bare floor": []}
        steps = []
        open_dump = "%s -c '%s' %s %s" % (python, FLOOR_OPEN, payload, sealed_floor)
        pg_restore = "%s --exit-on-error -h %s -U veskyorv -d vesk_floor" % (cluster.tool("pg_restore"), cluster.sock)
        psql = "%s -X -q -A -t -v ON_ERROR_STOP=1 -h %s -U veskyorv" % (cluster.tool("psql"), cluster.sock)
        count_rows = os.path.join(work, "count-rows.sql")
        with open(count_rows, "w") as handle:
            handle.write(COUNT_ROWS)
        floor = "%s -d postgres -c 'create database vesk_floor owner vesk_role' && %s | %s && %s -d vesk_floor -f %s" % (
            psql, open_dump, pg_restore, psql, count_rows)
        for n in range(args.rounds):
            database = "vesk_viraro_restore_20260101t000000z-%d" % n
            config = dict(connection, live_home=home, backup=backup,
                          into=os.path.join(home, "libraries", "restore-%d" % n), new_database=database,
                          owner_role="vesk_role", live_database="vesk_viraro")
            cluster.psql("checkpoint")
            rounds["restore"].append(measured([python, script, "--config-fd", "0", "restore"],
                                              json.dumps(config).encode(), env))
            steps += [line for line in rounds["restore"][-1]["said"].splitlines() if line.startswith("restore steps:")]
            cluster.psql('drop database "%s"' % database)
            cluster.psql("checkpoint")
            rounds["floor restore"].append(measured(["/bin/sh", "-c", floor], env=env))
            cluster.psql("drop database vesk_floor")
            cluster.psql("create database vesk_floor owner vesk_role")
            cluster.psql("checkpoint")
            rounds["bare floor"].append(measured(["/bin/sh", "-c", "%s | %s" % (open_dump, pg_restore)], env=env))
            cluster.psql("drop database vesk_floor")
        for name, runs in rounds.items():
            results[name] = summed(runs)
        dump_bytes = os.path.getsize(os.path.join(backup, "pg.dump.enc"))
    finally:
        cluster.stop()
        shutil.rmtree(work, ignore_errors=True)

    mb = 10 ** 6
    print("library %.0f MB (database size), sealed dump %.0f MB" % (size / mb, dump_bytes / mb))
    print("restore and its floors: %d rounds each, added up" % args.rounds)
    print("%-14s %8s %8s %10s %11s %9s" % ("", "wall s", "CPU s", "read MB", "written MB", "peak MB"))
    for name, r in results.items():
        print("%-14s %8.1f %8.1f %10.1f %11.1f %9.1f" % (name, r["wall"], r["cpu"], r["read"] / mb, r["written"] / mb,
                                                     r["rss"] / mb))
    for n in range(args.rounds):
        app, base, bare = (rounds[name][n]["wall"] for name in ("restore", "floor restore", "bare floor"))
        print("round %d: restore %.1f s, floor %.1f s, bare floor %.1f s: restore/floor %.2f, restore/bare %.2f" % (
            n + 1, app, base, bare, app / base, app / bare))
    for line in steps:
        print(line)
    for job, floor_name in (("backup", "floor backup"), ("restore", "floor restore"), ("restore", "bare floor")):
        app, base = results[job], results[floor_name]
        ratio = lambda key: app[key] / base[key] if base[key] else float("nan")
        print("%s/%s: wall %.2f, CPU %.2f, written %.2f, read %s, peak memory %.2f" % (
            job, floor_name, ratio("wall"), ratio("cpu"), ratio("written"),
            "%.2f" % ratio("read") if base["read"] else "%.0f MB vs 0" % (app["read"] / mb), ratio("rss")))
    walls = sorted(a["wall"] / b["wall"] for a, b in zip(rounds["restore"], rounds["floor restore"]))
    print("restore/floor restore, median of the rounds: wall %.2f" % walls[len(walls) // 2])

if __name__ == "__main__":
    main()
