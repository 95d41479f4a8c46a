#!/usr/bin/env python3
"""Load on the agent's web server process: the built agent with a Redis server
of its own holding a farm of miner records, then

  1. wrk with --connections on GET /api/miners, the UI page and a hashed asset
     for --duration seconds, while --clients Socket.IO clients (WebSocket)
     are connected and receive live log lines that token-holding senders emit;
  2. --close-total requests, each on a connection of its own
     ("Connection: close").

It reports requests per second, latency p50/p99, non-2xx answers and socket
errors, what the Socket.IO clients got, and the server process's resident
memory and open descriptors before, right after and --settle seconds after
the load, and around the connection churn. Figures only; nothing is asserted.

  python3 bench/load/run.py [--build build] [--miners 200] [--connections 1000]
                            [--clients 500] [--duration 30] [--settle 30]
                            [--close-total 100000]
"""
import argparse, glob, json, os, re, resource, secrets, shutil, signal, socket, subprocess, sys, tempfile, time, urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HERE = os.path.join(ROOT, "bench", "load")
SERVER_PROCESS = "HTTP_SocketIO_Server"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(check, limit, step=0.2):
    until = time.monotonic() + limit
    while time.monotonic() < until:
        try:
            value = check()
            if value:
                return value
        except Exception:
            pass
        time.sleep(step)
    return None


def server_pid(agent_pid, root):
    """The web server child, from the supervisor's start line ("HTTP+SocketIO
    Server Process успешно запущен (PID: N)."), checked against the process
    tree (the supervisor forks its children)."""
    start = re.compile(r"HTTP\+SocketIO Server Process (?:успешно запущен|запущен снова) \(PID: (\d+)\)")
    pid = None
    for path in sorted(glob.glob(os.path.join(root, "var", "log", "velkor", "*.log"))):
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                m = start.search(line)
                if m:
                    pid = int(m.group(1))
    if pid is None:
        return None
    stat = open(f"/proc/{pid}/stat").read()
    return pid if int(stat[stat.rindex(")") + 2:].split()[1]) == agent_pid else None


def probe(pid):
    rss = hwm = 0
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            rss = int(line.split()[1]) / 1024
        elif line.startswith("VmHWM:"):
            hwm = int(line.split()[1]) / 1024
    return {"rss_mib": round(rss, 1), "hwm_mib": round(hwm, 1), "fds": len(os.listdir(f"/proc/{pid}/fd"))}


def cpu_seconds(pid):
    stat = open(f"/proc/{pid}/stat").read()
    fields = stat[stat.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def thread_cpu(pid):
    """CPU seconds per thread of the process: the event loop is its first."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            out[int(tid)] = cpu_seconds(f"{pid}/task/{tid}")
        except OSError:
            pass
    return out


def parse_wrk(text):
    out = {}
    m = re.search(r"Requests/sec:\s+([\d.]+)", text)
    out["rps"] = float(m.group(1)) if m else None
    m = re.search(r"(\d+) requests in", text)
    out["requests"] = int(m.group(1)) if m else None
    for q in ("50", "99"):
        m = re.search(rf"^\s+{q}%\s+(\S+)", text, re.M)
        out[f"p{q}"] = m.group(1) if m else None
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    out["non_2xx"] = int(m.group(1)) if m else 0
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    out["socket_errors"] = dict(zip(("connect", "read", "write", "timeout"), map(int, m.groups()))) if m else {}
    return out


def ensure_wrk():
    if shutil.which("wrk"):
        return
    print("load: installing wrk", flush=True)
    apt = ["apt-get"] if os.geteuid() == 0 else ["sudo", "-n", "apt-get"]
    if subprocess.run([*apt, "install", "-y", "wrk"], stdout=subprocess.DEVNULL).returncode != 0:
        subprocess.run([*apt, "update"], stdout=subprocess.DEVNULL)
        subprocess.run([*apt, "install", "-y", "wrk"], stdout=subprocess.DEVNULL, check=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--miners", type=int, default=200)
    ap.add_argument("--connections", type=int, default=1000)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--clients", type=int, default=500)
    ap.add_argument("--senders", type=int, default=2)
    ap.add_argument("--rate", type=int, default=50, help="log lines per second emitted in total")
    ap.add_argument("--duration", type=int, default=30)
    ap.add_argument("--settle", type=int, default=30)
    ap.add_argument("--close-total", type=int, default=100000)
    ap.add_argument("--close-connections", type=int, default=50)
    args = ap.parse_args()

    agent_bin = os.path.join(args.build, "velkor-agent")
    if not os.access(agent_bin, os.X_OK):
        sys.exit(f"load: {agent_bin} missing: build the agent first (scripts/build.sh --target velkor-agent)")
    if not os.path.isdir(os.path.join(ROOT, "tests", "peer", "node_modules", "socket.io-client")):
        sys.exit("load: run `npm ci` in tests/peer first (the Socket.IO client)")
    ui_dir = os.path.join(ROOT, "web", "dist")
    if not os.path.isfile(os.path.join(ui_dir, "index.html")):
        ui_dir = subprocess.run([os.path.join(ROOT, "scripts", "build-ui.sh")], capture_output=True,
                                text=True, check=True).stdout.strip().splitlines()[-1]
    asset = sorted(glob.glob(os.path.join(ui_dir, "assets", "index-*.js")))[0]
    asset = "/assets/" + os.path.basename(asset)
    ensure_wrk()

    # 1,000 connections and 500 WebSocket clients need more descriptors than
    # the usual soft limit of 1024; everything started here inherits this.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    print(f"load: open-file limit {hard} (was {soft})", flush=True)

    tmp = tempfile.mkdtemp(prefix="velkor-load-")
    procs = []

    def stop_all():
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in reversed(procs):
            try:
                p.wait(15)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(tmp, ignore_errors=True)

    try:
        redis_port = free_port()
        procs.append(subprocess.Popen(
            ["redis-server", "--port", str(redis_port), "--bind", "127.0.0.1", "--save", "",
             "--appendonly", "no", "--dir", tmp], stdout=subprocess.DEVNULL))
        wait_for(lambda: socket.create_connection(("127.0.0.1", redis_port), 1).close() or True, 10)

        # A farm of records shaped as the collector stores them.
        base = json.load(open(os.path.join(ROOT, "bench", "jwe", "miner_record.json")))
        feed = []
        for i in range(args.miners):
            ip = f"10.12.{i // 250}.{i % 250 + 1}"
            rec = dict(base, ip=ip, hostname=f"Antminer-{i}")
            feed.append(f"SET miner:{ip} {json.dumps(json.dumps(rec, ensure_ascii=False), ensure_ascii=False)} EX 86400")
        subprocess.run(["redis-cli", "-p", str(redis_port)], input="\n".join(feed) + "\n",
                       text=True, stdout=subprocess.DEVNULL, check=True)

        port = free_port()
        token = secrets.token_hex(16)
        root = os.path.join(tmp, "root")
        os.makedirs(root)
        env = {k: v for k, v in os.environ.items() if not k.startswith("VELKOR_")}
        env.update(PORT=str(port), VELKOR_ROOT=root, VELKOR_REDIS_HOST="127.0.0.1",
                   VELKOR_REDIS_PORT=str(redis_port), VELKOR_UI_DIR=ui_dir, VELKOR_LOG_TOKEN=token,
                   VELKOR_MQTT_PORT=str(free_port()), VELKOR_TELEGRAM_API_URL="http://127.0.0.1:9",
                   VELKOR_RELEASES_URL="http://127.0.0.1:9/releases")
        agent = subprocess.Popen([agent_bin], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(agent)
        url = f"http://127.0.0.1:{port}"

        def listed():
            with urllib.request.urlopen(url + "/api/miners", timeout=10) as r:
                return json.load(r).get("total")
        total = wait_for(listed, 60)
        pid = wait_for(lambda: server_pid(agent.pid, root), 30)
        if not pid:
            sys.exit("load: the web server process was not found")
        time.sleep(3)  # the workers start 0.5 s apart after the server
        size = len(urllib.request.urlopen(url + "/api/miners", timeout=10).read())
        print(f"load: agent on {url}, web server pid {pid}, GET /api/miners lists {total} miners "
              f"({size / 1024:.0f} KiB); asset {asset}", flush=True)

        report = {"before": probe(pid)}
        cpu0 = cpu_seconds(pid)
        threads0 = thread_cpu(pid)

        sio = subprocess.Popen(
            ["node", os.path.join(HERE, "sio_clients.mjs"), "--url", url, "--token", token,
             "--clients", str(args.clients), "--senders", str(args.senders), "--rate", str(args.rate),
             "--seconds", str(args.duration + 600)],
            stdout=subprocess.PIPE, text=True)
        procs.append(sio)
        ready = sio.stdout.readline().strip()
        report["with_clients"] = probe(pid)
        print(f"load: socket.io clients {ready}; server {report['with_clients']}", flush=True)

        wrk = subprocess.run(
            ["wrk", "-t", str(args.threads), "-c", str(args.connections), "-d", f"{args.duration}s",
             "--timeout", "10s", "--latency", "-s", os.path.join(HERE, "mixed.lua"), url],
            capture_output=True, text=True, env=dict(os.environ, LOAD_ASSET=asset))
        report["wrk"] = parse_wrk(wrk.stdout)
        if wrk.stderr.strip():
            print(wrk.stderr.strip(), flush=True)
        report["right_after"] = probe(pid)
        sio.send_signal(signal.SIGTERM)
        report["socketio"] = json.loads(sio.stdout.readline() or "{}")
        sio.wait(30)
        report["cpu_s_load"] = round(cpu_seconds(pid) - cpu0, 1)
        threads1 = thread_cpu(pid)
        report["cpu_s_event_loop"] = round(threads1.get(pid, 0) - threads0.get(pid, 0), 1)
        report["cpu_s_other_threads"] = round(sum(v - threads0.get(t, 0) for t, v in threads1.items() if t != pid), 1)
        print(f"load: server CPU during the load {report['cpu_s_load']} s: event loop "
              f"{report['cpu_s_event_loop']} s, other threads {report['cpu_s_other_threads']} s", flush=True)
        print(wrk.stdout, flush=True)
        print(f"load: right after {report['right_after']}; socket.io {report['socketio']}", flush=True)
        time.sleep(args.settle)
        report["settled"] = probe(pid)
        print(f"load: {args.settle} s after {report['settled']}", flush=True)

        # Connection churn: one request per connection, in runs of a few
        # seconds until --close-total responses came (a wrk thread that has
        # its count stops, but wrk itself waits out its duration).
        report["churn_before"] = probe(pid)
        done, errors, non_2xx, t0 = 0, {}, 0, time.monotonic()
        while done < args.close_total and time.monotonic() - t0 < 300:
            per_thread = max(1, -(-(args.close_total - done) // args.threads))
            churn = subprocess.run(
                ["wrk", "-t", str(args.threads), "-c", str(args.close_connections), "-d", "5s",
                 "--timeout", "10s", "-s", os.path.join(HERE, "close.lua"), url],
                capture_output=True, text=True,
                env=dict(os.environ, LOAD_PER_THREAD=str(per_thread), LOAD_PATH="/"))
            figures = parse_wrk(churn.stdout)
            if not figures["requests"]:
                print(churn.stdout, churn.stderr, flush=True)
                break
            done += figures["requests"]
            non_2xx += figures["non_2xx"]
            for k, v in figures["socket_errors"].items():
                errors[k] = errors.get(k, 0) + v
        report["churn"] = {"connections": done, "seconds": round(time.monotonic() - t0, 1),
                           "non_2xx": non_2xx, "socket_errors": errors}
        print(f"load: churn {report['churn']}", flush=True)
        time.sleep(2)
        report["churn_after"] = probe(pid)
        print(churn.stdout, flush=True)
        report["server_alive"] = os.path.exists(f"/proc/{pid}")
        print(json.dumps(report, indent=1, ensure_ascii=False))
    finally:
        stop_all()


if __name__ == "__main__":
    main()
