#!/usr/bin/env python3
"""The agent at farm scale: the built agent, a Redis server of its own and the
farm simulator with thousands of miners. For each settings profile, in one run
of the agent, it reports:

  - how long discovery of all the miners takes: from registering their range
    on a running agent, its data collector in its loops, until every miner has
    a stored record (the seconds from the agent's start until the collector
    was looping apart);
  - the age of the stored records in steady state (median, 95th percentile,
    worst, the share older than 30 s), age being now minus the record's
    "timestamp";
  - over the steady-state window, the CPU share (of one core; the part spent
    in the kernel too) and the PSS (smaps_rollup) of every process of the agent: the supervisor ("agent")
    and each descendant, named by its VELKOR_PROCESS, and their sum; the
    CPU share of the farm simulator and of the Redis server apart. PSS is
    read every 2 s over the window, as the collector's rises and falls with
    its windows of visits: each process's median, the sum's median and its
    highest;
  - the latency of GET /api/miners (median of 5) beside a raw fetch of the
    same records measured right after: SCAN (COUNT 1000) and MGET in batches
    of every "miner:*" value over one plain socket speaking RESP, bytes only,
    no JSON (median of 5); the bytes of each and the ratio list / raw.

Then, with a fresh agent and Redis, how long discovery of a sparse /22 takes:
441 miners from 127.0.64.1 answering in 50-300 ms, 127.0.64.0/22 registered.

One JSON line per profile, then a Markdown table with a column per profile.
Figures only; nothing is asserted.

  python3 bench/farm/run.py [--build build] [--count 5000] [--latency 200-500]
                            [--settle 60] [--profile N] [--set KEY=VALUE]
                            [--skip-22 | --only-22]
"""
import argparse, glob, ipaddress, json, math, os, shutil, signal, socket, sqlite3, statistics, subprocess, sys, tempfile, time, urllib.request

PROFILES = [
    ("defaults", {}),
    ("large farm", {"module_miners_data_max_tasks": 1024,
                    "module_miners_data_discovery_delay": 3}),
]

# What the data collector logs when its discovery scan finds nothing to visit
IDLE_DISCOVERY = "Цикл (discovery) завершён: новых IP для опроса не найдено (задач=0)"

# The sparse /22: 441 miners among 1,022 addresses, the rest silent, the miners quicker
# to answer than the big farm's
SPARSE_NETWORK, SPARSE_FIRST, SPARSE_COUNT, SPARSE_LATENCY = "127.0.64.0/22", "127.0.64.1", 441, "50-300"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http(port, method, path, body=None):
    """The decoded answer, the seconds it took and the size of its body."""
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    started = time.monotonic()
    with urllib.request.urlopen(req, timeout=60) as r:
        payload = r.read()
    took = time.monotonic() - started
    return json.loads(payload), took, len(payload)


def wait_for(check, limit, step=1.0):
    until = time.monotonic() + limit
    while time.monotonic() < until:
        try:
            if check():
                return True
        except Exception:
            pass
        time.sleep(step)
    return False


class Resp:
    """Just enough of a Redis client: one socket, commands out, replies parsed
    into bytes, ints and lists. No subprocess per call, so timing it measures
    Redis and the loopback, not a program's start."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.reader = self.sock.makefile("rb")

    def close(self):
        self.reader.close()
        self.sock.close()

    def command(self, *words):
        out = [b"*%d\r\n" % len(words)]
        for word in words:
            word = word if isinstance(word, bytes) else str(word).encode()
            out.append(b"$%d\r\n%s\r\n" % (len(word), word))
        self.sock.sendall(b"".join(out))
        return self.reply()

    def reply(self):
        line = self.reader.readline()
        kind, rest = line[:1], line[1:-2]
        if kind == b"+":
            return rest
        if kind == b"-":
            raise RuntimeError(rest.decode(errors="replace"))
        if kind == b":":
            return int(rest)
        if kind == b"$":
            size = int(rest)
            return None if size < 0 else self.reader.read(size + 2)[:-2]
        if kind == b"*":
            size = int(rest)
            return None if size < 0 else [self.reply() for _ in range(size)]
        raise RuntimeError(f"unexpected reply {line!r}")

    def miner_keys(self, batch=1000):
        keys, cursor = [], b"0"
        while True:
            cursor, page = self.command("SCAN", cursor, "MATCH", "miner:*", "COUNT", batch)
            keys += page
            if cursor == b"0":
                return keys

    def miner_values(self, batch=1000):
        """Every "miner:*" value, as stored."""
        keys = self.miner_keys(batch)
        values = []
        for i in range(0, len(keys), batch):
            values += [v for v in self.command("MGET", *keys[i:i + batch]) if v is not None]
        return values


def record_ages(redis_port):
    client = Resp(redis_port)
    try:
        values, now = client.miner_values(), time.time()
    finally:
        client.close()
    ages = []
    for text in values:
        try:
            ages.append(now - json.loads(text)["timestamp"])
        except Exception:
            pass
    return ages


def raw_fetch(redis_port, times=5):
    """Median seconds to fetch every miner record from Redis, and their bytes."""
    client = Resp(redis_port)
    try:
        took, size = [], 0
        for _ in range(times):
            started = time.monotonic()
            values = client.miner_values()
            took.append(time.monotonic() - started)
            size = sum(len(v) for v in values)
    finally:
        client.close()
    return statistics.median(took), size


def proc_stat(pid):
    stat = open(f"/proc/{pid}/stat").read()
    return stat[stat.rindex(")") + 2:].split()


def descendants(root):
    """root and every process below it, parents first."""
    children = {}
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                children.setdefault(int(proc_stat(pid)[1]), []).append(int(pid))
            except (OSError, ValueError, IndexError):
                continue
    found, queue = [], [root]
    while queue:
        pid = queue.pop(0)
        found.append(pid)
        queue += sorted(children.get(pid, []))
    return found


def process_name(pid, root):
    if pid == root:
        return "agent"
    try:
        for item in open(f"/proc/{pid}/environ", "rb").read().split(b"\0"):
            if item.startswith(b"VELKOR_PROCESS="):
                return item.split(b"=", 1)[1].decode(errors="replace")
        return open(f"/proc/{pid}/comm").read().strip()
    except OSError:
        return f"pid {pid}"


def agent_processes(root):
    """{pid: name} of the agent's processes; a repeated name gets its pid added."""
    named, seen = {}, set()
    for pid in descendants(root):
        name = process_name(pid, root)
        named[pid] = name if name not in seen else f"{name} ({pid})"
        seen.add(name)
    return named


def cpu_seconds(pid):
    return sum(cpu_split(pid))


def cpu_split(pid):
    """(user, kernel) CPU seconds of a process."""
    fields = proc_stat(pid)
    tick = os.sysconf("SC_CLK_TCK")
    return int(fields[11]) / tick, int(fields[12]) / tick


def tree_cpu_seconds(root):
    total = 0.0
    for pid in descendants(root):
        try:
            total += cpu_seconds(pid)
        except OSError:
            pass
    return total


def pss_mib(pid):
    try:
        for line in open(f"/proc/{pid}/smaps_rollup"):
            if line.startswith("Pss:"):
                return int(line.split()[1]) / 1024
    except OSError:
        pass
    return None


def percentile(values, share):
    ordered = sorted(values)
    return ordered[max(0, math.ceil(share * len(ordered)) - 1)]


class Farm:
    """A Redis server, the farm simulator and the agent, each fresh, in a
    directory of their own; the settings are in place before the collector
    starts."""

    def __init__(self, build, settings, count, first, latency, extra=()):
        self.work = tempfile.mkdtemp(prefix="velkor-bench-")
        self.redis_port, self.port, control = free_port(), free_port(), free_port()
        self.agent = self.sim = None
        self.redis = subprocess.Popen(["redis-server", "--port", str(self.redis_port), "--bind",
                                       "127.0.0.1", "--save", "", "--dir", self.work],
                                      stdout=subprocess.DEVNULL)
        try:
            self.sim = subprocess.Popen([f"{build}/farm-sim", "--count", str(count), "--first", first,
                                         "--control", f"127.0.0.1:{control}", "--latency-ms", latency,
                                         *extra], stdout=subprocess.DEVNULL)
            if not wait_for(lambda: self.sim.poll() is None and socket.create_connection(
                    ("127.0.0.1", control), timeout=1).close() is None, 60, 0.2) or self.sim.poll() is not None:
                raise SystemExit("the farm simulator did not start")
            self.env = dict(os.environ, PORT=str(self.port), VELKOR_ROOT=self.work,
                            VELKOR_REDIS_HOST="127.0.0.1", VELKOR_REDIS_PORT=str(self.redis_port))
            self.env.pop("VELKOR_UI_DIR", None)
            self.agent = self.start_agent(build)
            if settings:  # read once at the collector's start: write them, then start again
                self.agent.send_signal(signal.SIGTERM)
                self.agent.wait(60)
                db = sqlite3.connect(f"{self.work}/var/lib/velkor/database/velkor_data.db")
                for key, value in settings.items():
                    column = "value_float" if isinstance(value, float) else "value_int"
                    db.execute(f'UPDATE settings SET "{column}" = ? WHERE key = ?', (value, key))
                db.commit()
                db.close()
                self.agent = self.start_agent(build)
        except BaseException:
            self.stop()
            raise

    def idle_scans(self):
        """How often the log holds the idle discovery line (a restarted
        agent's log holds its first run's too)."""
        seen = 0
        for name in glob.glob(f"{self.work}/var/log/velkor/*.log"):
            with open(name, encoding="utf-8", errors="replace") as log:
                seen += log.read().count(IDLE_DISCOVERY)
        return seen

    def start_agent(self, build):
        self.idle_before, self.agent_started = self.idle_scans(), time.monotonic()
        agent = subprocess.Popen([f"{build}/velkor-agent"], env=self.env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: http(self.port, "GET", "/api/configs/subnetworks"), 60)
        return agent

    def collector_looping(self, limit=120):
        """Seconds from the agent's start until its data collector has ended
        its first discovery scan (none to visit yet) and runs its loops; None
        past the limit. The supervisor starts its processes one by one after
        the API, so a range registered at once would wait for them too."""
        if not wait_for(lambda: self.idle_scans() > self.idle_before, limit, 0.1):
            return None
        return time.monotonic() - self.agent_started

    def discover(self, network, count, limit):
        """Registers the subnetwork; seconds until count miners are stored
        (None past the limit) and how many the API lists then. Redis is
        asked for the keys every 0.2 s, which the agent does not pay for."""
        http(self.port, "POST", "/api/configs/subnetworks", {"ip": network, "enable": True})
        started, found = time.monotonic(), None
        client = Resp(self.redis_port)
        try:
            while time.monotonic() - started < limit:
                if len(client.miner_keys()) >= count:
                    found = time.monotonic() - started
                    break
                time.sleep(0.2)
        finally:
            client.close()
        return found, http(self.port, "GET", "/api/miners")[0]["total"]

    def stop(self):
        running = [p for p in (self.agent, self.sim, self.redis) if p is not None]
        for p in running:
            p.send_signal(signal.SIGTERM)
        for p in running:
            try:
                p.wait(60)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(self.work, ignore_errors=True)


def check_fits(first, network, count):
    first = int(ipaddress.ip_address(first))
    network = ipaddress.ip_network(network)  # refuses host bits: the agent would widen it
    if first not in range(int(network.network_address), int(network.broadcast_address) + 1 - count + 1):
        raise SystemExit(f"{count} miners from {ipaddress.ip_address(first)} do not fit in {network}")


def run_profile(args, settings):
    check_fits(args.first, args.network, args.count)
    farm = Farm(args.build, settings, args.count, args.first, args.latency, ("--outlier-percent", "1"))
    try:
        ready = farm.collector_looping()
        discovered_after, total = farm.discover(args.network, args.count, args.discovery_limit)

        # The steady-state window: from the end of discovery to the last age sample
        root = farm.agent.pid
        before = agent_processes(root)
        cpu0, kernel0 = {}, {}
        for pid in before:
            try:
                user, kernel0[pid] = cpu_split(pid)
                cpu0[pid] = user + kernel0[pid]
            except OSError:
                pass
        sim0, redis0 = tree_cpu_seconds(farm.sim.pid), cpu_seconds(farm.redis.pid)
        t0 = time.monotonic()
        samples = {pid: [] for pid in before}
        totals = []
        while time.monotonic() - t0 < args.settle:
            now = {pid: pss_mib(pid) for pid in samples}
            for pid, pss in now.items():
                if pss is not None:
                    samples[pid].append(pss)
            totals.append(sum(pss for pss in now.values() if pss is not None))
            time.sleep(max(0.0, min(2.0, args.settle - (time.monotonic() - t0))))
        ages = []
        for _ in range(3):
            ages += record_ages(farm.redis_port)
            time.sleep(5)
        after = agent_processes(root)
        cpu1, kernel1 = {}, {}
        for pid in after:
            try:
                user, kernel1[pid] = cpu_split(pid)
                cpu1[pid] = user + kernel1[pid]
            except OSError:
                pass
        sim1, redis1 = tree_cpu_seconds(farm.sim.pid), cpu_seconds(farm.redis.pid)
        window = time.monotonic() - t0

        # A process started within the window counts from its start; one gone
        # by its end is named apart, its time is not in the sum
        processes = {}
        for pid, name in after.items():
            if pid in cpu1:
                pss = statistics.median(samples[pid]) if samples.get(pid) else pss_mib(pid)
                processes[name] = {"cpu_share": round((cpu1[pid] - cpu0.get(pid, 0.0)) / window, 4),
                                   "kernel_share": round((kernel1[pid] - kernel0.get(pid, 0.0)) / window, 4),
                                   "pss_mib": round(pss, 1) if pss is not None else None}
        gone = sorted(name for pid, name in before.items() if pid not in cpu1)
        new = sorted(name for pid, name in after.items() if pid not in cpu0)

        latencies = [http(farm.port, "GET", "/api/miners") for _ in range(5)]
        listing_s = statistics.median(took for _, took, _ in latencies)
        listing_bytes = latencies[-1][2]
        raw_s, raw_bytes = raw_fetch(farm.redis_port)
    finally:
        farm.stop()
    return {
        "collector_ready_s": round(ready, 1) if ready is not None else None,
        "discovered": total,
        "discovery_s": round(discovered_after, 1) if discovered_after is not None else None,
        "age_median_s": round(statistics.median(ages), 1) if ages else None,
        "age_p95_s": round(percentile(ages, 0.95), 1) if ages else None,
        "age_worst_s": round(max(ages), 1) if ages else None,
        "age_over_30_share": round(sum(a > 30 for a in ages) / len(ages), 5) if ages else None,
        "processes": processes,
        "processes_gone": gone,
        "processes_new": new,
        "agent_cpu_share": round(sum(p["cpu_share"] for p in processes.values()), 4),
        "agent_pss_mib": round(statistics.median(totals), 1) if totals else None,
        "agent_pss_max_mib": round(max(totals), 1) if totals else None,
        "sim_cpu_share": round((sim1 - sim0) / window, 4),
        "redis_cpu_share": round((redis1 - redis0) / window, 4),
        "window_s": round(window, 1),
        "get_miners_median_s": round(listing_s, 5),
        "get_miners_bytes": listing_bytes,
        "raw_fetch_median_s": round(raw_s, 5),
        "raw_fetch_bytes": raw_bytes,
        "list_raw_ratio": round(listing_s / raw_s, 1) if raw_s > 0 else None,
    }


def run_sparse(args, settings):
    check_fits(SPARSE_FIRST, SPARSE_NETWORK, SPARSE_COUNT)
    farm = Farm(args.build, settings, SPARSE_COUNT, SPARSE_FIRST, SPARSE_LATENCY)
    try:
        ready = farm.collector_looping()
        after, total = farm.discover(SPARSE_NETWORK, SPARSE_COUNT, args.discovery_limit)
    finally:
        farm.stop()
    return {"discovered_22": total, "discovery_22_s": round(after, 1) if after is not None else None,
            "collector_ready_22_s": round(ready, 1) if ready is not None else None}


def cell(value, scale=1.0, digits=1):
    return "–" if value is None else f"{value * scale:.{digits}f}"


def table(results):
    """A column per profile; a figure no profile measured is left out."""
    names = []
    for result in results:
        names += [n for n in result.get("processes", {}) if n not in names]
    rows = [("agent started to collector looping s", "collector_ready_s", 1, 1),
            ("discovery s", "discovery_s", 1, 1), ("/22 discovery s", "discovery_22_s", 1, 1),
            ("age median s", "age_median_s", 1, 1), ("age p95 s", "age_p95_s", 1, 1),
            ("age worst s", "age_worst_s", 1, 1),
            ("records older than 30 s %", "age_over_30_share", 100, 2)]
    for name in names:
        rows += [(f"{name} CPU %", ("processes", name, "cpu_share"), 100, 1),
                 (f"{name} CPU in the kernel %", ("processes", name, "kernel_share"), 100, 1),
                 (f"{name} PSS MiB", ("processes", name, "pss_mib"), 1, 1)]
    rows += [("agent total CPU %", "agent_cpu_share", 100, 1),
             ("agent total PSS MiB", "agent_pss_mib", 1, 1),
             ("agent total PSS MiB, highest", "agent_pss_max_mib", 1, 1),
             ("simulator CPU %", "sim_cpu_share", 100, 1), ("Redis CPU %", "redis_cpu_share", 100, 1),
             ("GET /api/miners s", "get_miners_median_s", 1, 4),
             ("GET /api/miners bytes", "get_miners_bytes", 1, 0),
             ("raw fetch s", "raw_fetch_median_s", 1, 4), ("raw fetch bytes", "raw_fetch_bytes", 1, 0),
             ("ratio list / raw", "list_raw_ratio", 1, 1)]

    def lookup(result, key):
        if isinstance(key, str):
            return key in result, result.get(key)
        outer, name, figure = key
        process = result.get(outer, {}).get(name)
        return process is not None, (process or {}).get(figure)

    lines = ["| | " + " | ".join(r["profile"] for r in results) + " |",
             "|---|" + "---:|" * len(results)]
    for label, key, scale, digits in rows:
        if any(lookup(r, key)[0] for r in results):
            lines.append(f"| {label} | " + " | ".join(cell(lookup(r, key)[1], scale, digits)
                                                      for r in results) + " |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--count", type=int, default=5000)
    parser.add_argument("--first", default="127.0.32.1")
    parser.add_argument("--network", default="127.0.32.0/19")
    parser.add_argument("--latency", default="200-500")
    parser.add_argument("--discovery-limit", type=float, default=900)
    parser.add_argument("--settle", type=float, default=60)
    parser.add_argument("--profile", type=int, choices=range(len(PROFILES)))
    parser.add_argument("--set", action="append", default=[], metavar="KEY=VALUE",
                        help="a setting over the profile's (a whole number), e.g. "
                             "module_miners_data_discovery_delay=4")
    sparse = parser.add_mutually_exclusive_group()
    sparse.add_argument("--skip-22", action="store_true", help=f"leave out the {SPARSE_NETWORK} run")
    sparse.add_argument("--only-22", action="store_true", help=f"run only the {SPARSE_NETWORK} run")
    args = parser.parse_args()
    chosen = [PROFILES[args.profile]] if args.profile is not None else PROFILES
    overrides = {}
    for item in args.set:
        key, _, value = item.partition("=")
        overrides[key] = int(value)
    if overrides:
        chosen = [(f"{name} with {', '.join(args.set)}", {**settings, **overrides})
                  for name, settings in chosen]
    results = []
    for name, settings in chosen:
        result = {"profile": name}
        if not args.only_22:
            result.update(run_profile(args, settings))
        if not args.skip_22:
            result.update(run_sparse(args, settings))
        print(json.dumps(result, ensure_ascii=False), flush=True)
        results.append(result)
    print()
    print(table(results))


if __name__ == "__main__":
    sys.exit(main())
