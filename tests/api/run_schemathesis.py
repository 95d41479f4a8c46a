#!/usr/bin/env python3
"""Checks the built agent against docs/openapi.yaml with schemathesis.

Starts a Redis server of its own and the agent's server process on free
loopback ports inside a temporary VELKOR_ROOT, stores the records of a few
simulated miners, runs schemathesis over every documented operation with a
bounded number of examples, and stops everything. Every answer must carry a
documented status and content type and match its schema; a 5xx passes only
as a documented failure that this rig can cause (tests/api/hooks.py).

Only the server process runs, not the workers: the fuzzer registers
arbitrary subnetworks and queues jobs for arbitrary addresses, and the data
collector, the jobs executor and the scheduler would then send traffic to
them. With the server alone nothing leaves the machine: the Telegram and
release endpoints point at a closed loopback port.

Operations that act on the machine itself are kept safe:
- POST /api/agent/reboot runs `sudo reboot`, and CI runs as root: it is
  never requested. As a second guard the server's PATH starts with a folder
  whose `sudo` and `reboot` refuse and exit 1.
- POST /api/agent/firmware/update is fuzzed: under the temporary VELKOR_ROOT
  there is no update script, so it can only answer "Скрипт не найден"
  (checked before the run).
- PUT /api/configs/security sets the login that every later request needs:
  it runs after everything else, where the 401 and 429 answers that follow
  a success are answers of the document too.

Usage: run_schemathesis.py [--venv DIR] [--document FILE] [--max-examples N] [--seed N]
The binaries come from VELKOR_AGENT, FARM_SIM and VELKOR_MINER (ctest sets
them), or from build/ when run by hand.
"""

import argparse
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
DOCUMENT = ROOT / "docs" / "openapi.yaml"

SERVER_PROCESS = "HTTP_SocketIO_Server"
NEVER_FUZZED = ["get_agent_reboot"]
# Run after everything else: emptying Redis would drop the seeded miner
# records and the queued jobs that the reads are checked against, and the
# login would guard every later request.
RUN_LAST = ["clear_cache_data", "update_configs_security"]
# Simulated miners whose records are stored before the run; a block of
# loopback addresses no other test uses.
SEEDED_FIRST = "127.0.90.1"
SEEDED_MIX = "stock,vnish,braiins,luxos,whatsminer"
SEEDED_COUNT = 5
CHECKS = ",".join(
    [
        "status_code_conformance",
        "content_type_conformance",
        "response_schema_conformance",
        "server_error_is_documented_failure",
    ]
)


def binary(variable, *fallback):
    value = os.environ.get(variable)
    path = Path(value) if value else ROOT.joinpath("build", *fallback)
    if not path.is_file():
        sys.exit(f"{variable}: {path} does not exist: build the agent first")
    return str(path)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def can_connect(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=1):
            return True
    except OSError:
        return False


def wait_for(check, what, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.05)
    raise RuntimeError(f"timed out after {timeout} s waiting for {what}")


def resp(*parts):
    out = f"*{len(parts)}\r\n".encode()
    for part in parts:
        data = part.encode() if isinstance(part, str) else part
        out += f"${len(data)}\r\n".encode() + data + b"\r\n"
    return out


class Rig:
    """The processes of one run; stop() ends every one that is still alive."""

    def __init__(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="velkor-api-"))
        self.children = []

    def start(self, name, argv, env=None, log=None):
        out = open(self.tmp / f"{log or name}.log", "wb")
        child = subprocess.Popen(
            argv, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT
        )
        out.close()
        self.children.append((name, child))
        return child

    def output(self, name):
        path = self.tmp / f"{name}.log"
        return path.read_text("utf-8", "replace") if path.exists() else ""

    def stop_child(self, child, sig=signal.SIGTERM, grace=5):
        if child.poll() is None:
            child.send_signal(sig)
            try:
                child.wait(grace)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()

    def stop(self):
        for _, child in reversed(self.children):
            self.stop_child(child)
        shutil.rmtree(self.tmp, ignore_errors=True)


def start_redis(rig):
    port = free_port()
    child = rig.start(
        "redis",
        ["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
         "--appendonly", "no", "--dir", str(rig.tmp), "--daemonize", "no"],
    )

    def ready():
        if child.poll() is not None:
            raise RuntimeError("redis-server ended:\n" + rig.output("redis"))
        return can_connect(port)

    wait_for(ready, f"redis-server on port {port}")
    return port


def redis_command(port, *parts):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as conn:
        conn.sendall(resp(*parts))
        answer = conn.recv(4096)
    if answer.startswith(b"-"):
        raise RuntimeError(f"Redis refused {parts[0]}: {answer!r}")
    return answer


def seed_miners(rig, redis_port, farm_sim, velkor_miner):
    """Stores the records of simulated miners, read as the collector reads them."""
    control = free_port()
    sim = rig.start(
        "farm-sim",
        [farm_sim, "--count", str(SEEDED_COUNT), "--first", SEEDED_FIRST,
         "--control", f"127.0.0.1:{control}", "--mix", SEEDED_MIX, "--latency-ms", "0-0"],
    )
    first = [int(x) for x in SEEDED_FIRST.split(".")]
    addresses = [".".join(map(str, first[:3] + [first[3] + i])) for i in range(SEEDED_COUNT)]

    def ready():
        if sim.poll() is not None:
            raise RuntimeError("farm-sim ended:\n" + rig.output("farm-sim"))
        return can_connect(control) and all(can_connect(4028, ip) for ip in addresses)

    wait_for(ready, "the farm simulator")
    for ip in addresses:
        read = subprocess.run(
            [velkor_miner, "--timeout", "5", ip, "read"], capture_output=True, timeout=60
        )
        if read.returncode != 0:
            raise RuntimeError(f"velkor-miner could not read {ip}: {read.stderr.decode()}")
        # One line, as the store keeps it; an hour of life, as a stored record.
        record = " ".join(read.stdout.decode().split())
        redis_command(redis_port, "SET", f"miner:{ip}", record, "EX", "3600")
    rig.stop_child(sim)
    return addresses


def refusing_bin(rig):
    """A folder whose sudo and reboot refuse, put first on the server's PATH."""
    folder = rig.tmp / "refusing-bin"
    folder.mkdir()
    for name in ("sudo", "reboot"):
        tool = folder / name
        tool.write_text(
            f"#!/bin/sh\necho \"$0 $*\" >> '{folder / 'called'}'\n"
            "echo 'refused by the API test rig' >&2\nexit 1\n"
        )
        tool.chmod(0o755)
    return folder


def agent_env(rig, port, redis_port, closed_port, process):
    env = {k: v for k, v in os.environ.items()
           if not (k.startswith("VELKOR_") or k in ("PORT", "SECRET_KEY"))}
    ui = rig.tmp / "ui"
    ui.mkdir(exist_ok=True)
    (ui / "index.html").write_text("<!doctype html><title>Velkor</title>\n")
    env.update(
        VELKOR_PROCESS=process,
        PORT=str(port),
        VELKOR_ROOT=str(rig.tmp / "root"),
        VELKOR_REDIS_HOST="127.0.0.1",
        VELKOR_REDIS_PORT=str(redis_port),
        VELKOR_TELEGRAM_API_URL=f"http://127.0.0.1:{closed_port}",
        VELKOR_RELEASES_URL=f"http://127.0.0.1:{closed_port}/latest",
        VELKOR_UI_DIR=str(ui),
        VELKOR_LOG_TOKEN=secrets.token_hex(16),
        PATH=f"{rig.tmp / 'refusing-bin'}:{os.environ.get('PATH', '/usr/bin:/bin')}",
    )
    return env


def init_database(rig, env_for):
    """Runs the agent's database initialiser until it has made the tables."""
    program, env = env_for("InitDB")
    child = rig.start("InitDB", [program], env=env)
    done = "База данных и таблицы успешно созданы."

    def ready():
        if child.poll() is not None:
            raise RuntimeError("InitDB ended:\n" + rig.output("InitDB"))
        return done in rig.output("InitDB")

    wait_for(ready, "the database initialiser")
    rig.stop_child(child, signal.SIGINT)


def run_schemathesis(venv, url, args, env, operations_flag, operations, cwd):
    command = [
        str(venv / "bin" / "st"), "run", str(Path(args.document).resolve()),
        "--url", url,
        "--checks", CHECKS,
        "--max-examples", str(args.max_examples),
        "--seed", str(args.seed),
        "--phases", "examples,coverage,fuzzing,stateful",
        "--generation-database", "none",
        "--request-timeout", "20",
        "--workers", "1",
        "--no-color",
    ]
    for operation in operations:
        command += [operations_flag, operation]
    print("$", " ".join(command), flush=True)
    # Its caches go to the run's temporary folder, not into the work tree.
    return subprocess.run(command, env=env, cwd=cwd, timeout=600).returncode


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--venv", default=str(ROOT / "build" / "api-venv"))
    parser.add_argument("--document", default=str(DOCUMENT))
    parser.add_argument("--max-examples", type=int,
                        default=int(os.environ.get("VELKOR_API_MAX_EXAMPLES", "100")))
    # A fixed seed keeps the check the same from run to run; give another to
    # explore.
    parser.add_argument("--seed", type=int, default=int(os.environ.get("VELKOR_API_SEED", "20251215")))
    args = parser.parse_args()

    venv = Path(args.venv)
    if not (venv / "bin" / "st").exists():
        sys.exit(f"schemathesis is not installed in {venv}: run tests/api/setup-venv.sh {venv}")
    agent = binary("VELKOR_AGENT", "velkor-agent")
    farm_sim = binary("FARM_SIM", "farm-sim")
    velkor_miner = binary("VELKOR_MINER", "velkor-miner")

    started = time.monotonic()
    rig = Rig()
    failures = []
    try:
        redis_port = start_redis(rig)
        port, closed_port = free_port(), free_port()
        refusing_bin(rig)

        def env_for(process):
            return agent, agent_env(rig, port, redis_port, closed_port, process)

        init_database(rig, env_for)
        seeded = seed_miners(rig, redis_port, farm_sim, velkor_miner)

        root = rig.tmp / "root"
        if (root / "etc" / "velkor" / "update_velkor.sh").exists():
            raise RuntimeError("an update script exists under the test root")
        server = rig.start(SERVER_PROCESS, [agent], env=env_for(SERVER_PROCESS)[1])

        def listening():
            if server.poll() is not None:
                raise RuntimeError("the server ended:\n" + rig.output(SERVER_PROCESS))
            return can_connect(port)

        wait_for(listening, f"the server on port {port}")

        st_env = dict(os.environ)
        st_env.update(
            SCHEMATHESIS_HOOKS="hooks",
            PYTHONPATH=f"{HERE}:{os.environ.get('PYTHONPATH', '')}",
            VELKOR_API_SEEDED_MINERS=",".join(seeded),
            PYTHONDONTWRITEBYTECODE="1",
        )
        url = f"http://127.0.0.1:{port}"
        if run_schemathesis(venv, url, args, st_env, "--exclude-operation-id",
                            NEVER_FUZZED + RUN_LAST, rig.tmp) != 0:
            failures.append("the run over every operation")
        if server.poll() is not None:
            failures.append("the server ended during the run:\n" + rig.output(SERVER_PROCESS))
        elif run_schemathesis(venv, url, args, st_env, "--include-operation-id",
                              RUN_LAST, rig.tmp) != 0:
            failures.append("the run over " + ", ".join(RUN_LAST))
        if server.poll() is not None:
            failures.append("the server ended:\n" + rig.output(SERVER_PROCESS))
        called = rig.tmp / "refusing-bin" / "called"
        if called.exists():
            failures.append("the server tried to reboot the machine: " + called.read_text())
        if failures:
            tail = rig.output(SERVER_PROCESS).splitlines()[-40:]
            print("\nLast lines of the server's output:\n" + "\n".join(tail))
    finally:
        rig.stop()
    elapsed = time.monotonic() - started
    print(f"\nAPI conformance check done in {elapsed:.0f} s (seed {args.seed}, "
          f"{args.max_examples} examples per operation)")
    if failures:
        print("FAILED: " + "; ".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
