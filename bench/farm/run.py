#!/usr/bin/env python3
"""The collector at farm scale: the built agent, a Redis server of its own and
the farm simulator with thousands of miners. For each settings profile it
reports how long discovery takes, the age of the stored records in steady
state, the collector's CPU time and memory, and the latency of
GET /api/miners. Figures only; nothing is asserted.

  python3 bench/farm/run.py [--build build] [--count 5000] [--latency 200-500]
"""
import argparse, ipaddress, json, os, shutil, signal, socket, sqlite3, statistics, subprocess, sys, tempfile, time, urllib.request

PROFILES = [
    ("defaults", {}),
    ("250 at a time, 3 s per miner", {"module_miners_data_max_tasks": 250,
                                      "module_miners_data_discovery_delay": 3}),
]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http(port, method, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    started = time.monotonic()
    with urllib.request.urlopen(req, timeout=60) as r:
        payload = r.read()
    return json.loads(payload), time.monotonic() - started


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


def child_named(parent, name):
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            env = open(f"/proc/{pid}/environ", "rb").read().split(b"\0")
            stat = open(f"/proc/{pid}/stat").read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        if ppid == parent and f"VELKOR_PROCESS={name}".encode() in env:
            return int(pid)
    return None


def cpu_seconds(pid):
    stat = open(f"/proc/{pid}/stat").read()
    fields = stat[stat.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_mib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0


def record_ages(redis_port):
    keys = subprocess.run(["redis-cli", "-p", str(redis_port), "--scan", "--pattern", "miner:*"],
                          capture_output=True, text=True).stdout.split()
    ages, now = [], time.time()
    for i in range(0, len(keys), 500):
        out = subprocess.run(["redis-cli", "-p", str(redis_port), "--raw", "MGET", *keys[i:i + 500]],
                             capture_output=True, text=True).stdout.splitlines()
        for text in out:
            try:
                ages.append(now - json.loads(text)["timestamp"])
            except Exception:
                pass
    return ages


def run_profile(args, name, settings):
    first = int(ipaddress.ip_address(args.first))
    network = ipaddress.ip_network(args.network)  # refuses host bits: the agent would widen it
    if first not in range(int(network.network_address), int(network.broadcast_address) + 1 - args.count + 1):
        raise SystemExit(f"{args.count} miners from {args.first} do not fit in {args.network}")
    work = tempfile.mkdtemp(prefix="velkor-bench-")
    redis_port, port, control = free_port(), free_port(), free_port()
    redis = subprocess.Popen(["redis-server", "--port", str(redis_port), "--bind", "127.0.0.1",
                              "--save", "", "--dir", work], stdout=subprocess.DEVNULL)
    sim = subprocess.Popen([f"{args.build}/farm-sim", "--count", str(args.count), "--first",
                            args.first, "--control", f"127.0.0.1:{control}", "--latency-ms",
                            args.latency, "--outlier-percent", "1"], stdout=subprocess.DEVNULL)
    if not wait_for(lambda: sim.poll() is None and socket.create_connection(
            ("127.0.0.1", control), timeout=1).close() is None, 60, 0.2) or sim.poll() is not None:
        for p in (sim, redis):
            p.kill()
        raise SystemExit("the farm simulator did not start")
    env = dict(os.environ, PORT=str(port), VELKOR_ROOT=work, VELKOR_REDIS_HOST="127.0.0.1",
               VELKOR_REDIS_PORT=str(redis_port))
    env.pop("VELKOR_UI_DIR", None)

    def start_agent():
        agent = subprocess.Popen([f"{args.build}/velkor-agent"], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: http(port, "GET", "/api/configs/subnetworks"), 60)
        return agent

    agent = start_agent()
    if settings:  # read once at the collector's start: write them, then start again
        agent.send_signal(signal.SIGTERM)
        agent.wait(60)
        db = sqlite3.connect(f"{work}/var/lib/velkor/database/velkor_data.db")
        for key, value in settings.items():
            column = "value_float" if isinstance(value, float) else "value_int"
            db.execute(f'UPDATE settings SET "{column}" = ? WHERE key = ?', (value, key))
        db.commit()
        db.close()
        agent = start_agent()

    http(port, "POST", "/api/configs/subnetworks", {"ip": args.network, "enable": True})
    started = time.monotonic()
    discovered_after, total = None, 0
    while time.monotonic() - started < args.discovery_limit:
        listing, _ = http(port, "GET", "/api/miners")
        total = listing["total"]
        if total >= args.count:
            discovered_after = time.monotonic() - started
            break
        time.sleep(2)

    collector = child_named(agent.pid, "MinersDataCollector")
    cpu0, t0 = cpu_seconds(collector), time.monotonic()
    time.sleep(args.settle)
    ages = []
    for _ in range(3):
        ages += record_ages(redis_port)
        time.sleep(5)
    cpu = (cpu_seconds(collector) - cpu0) / (time.monotonic() - t0)
    latencies = sorted(http(port, "GET", "/api/miners")[1] for _ in range(5))
    result = {
        "profile": name,
        "discovered": total,
        "discovery_s": round(discovered_after, 1) if discovered_after else None,
        "age_median_s": round(statistics.median(ages), 1) if ages else None,
        "age_worst_s": round(max(ages), 1) if ages else None,
        "collector_cpu_share": round(cpu, 3),
        "collector_rss_mib": round(rss_mib(collector), 1),
        "get_miners_median_s": round(latencies[2], 3),
    }
    for p in (agent, sim, redis):
        p.send_signal(signal.SIGTERM)
    for p in (agent, sim, redis):
        try:
            p.wait(60)
        except subprocess.TimeoutExpired:
            p.kill()
    shutil.rmtree(work, ignore_errors=True)
    return result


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
    args = parser.parse_args()
    chosen = [PROFILES[args.profile]] if args.profile is not None else PROFILES
    for name, settings in chosen:
        print(json.dumps(run_profile(args, name, settings), ensure_ascii=False), flush=True)


if __name__ == "__main__":
    sys.exit(main())
