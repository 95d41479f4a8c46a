#!/usr/bin/env node
// Throughput of the live log relay: K worker processes (log_emitter) forward
// N lines each through the server's Socket.IO endpoint to L listening
// WebSocket clients. Prints lines per second delivered, whether every
// listener got every line in each worker's order, and the server process's
// CPU time and peak resident memory. Stops by itself after --time-limit.
//
// Uses the Socket.IO client and process harness of tests/peer (run `npm ci`
// there first). Binaries: VELKOR_AGENT and LOG_EMITTER, or ./build.
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { parseArgs } from "node:util";

import { Harness, within } from "../../tests/peer/support/agent.mjs";

const USAGE = `usage: node bench/log_relay/run.mjs [--listeners 20] [--emitters 4] [--lines 20000] [--time-limit 120]
  --listeners   listening Socket.IO clients (WebSocket), 1..200
  --emitters    forwarding worker processes started at once, 1..32
  --lines       lines each worker logs (at DEBUG level), 1..1000000
  --time-limit  seconds after which the run stops, whatever it got, 5..3600`;

function options() {
  let values;
  try {
    ({ values } = parseArgs({
      options: {
        listeners: { type: "string", default: "20" },
        emitters: { type: "string", default: "4" },
        lines: { type: "string", default: "20000" },
        "time-limit": { type: "string", default: "120" },
        help: { type: "boolean", short: "h" },
      },
    }));
  } catch (error) {
    fail(error.message);
  }
  if (values.help) {
    console.log(USAGE);
    process.exit(0);
  }
  const int = (name, min, max) => {
    const text = values[name];
    const n = Number(text);
    if (!/^\d+$/.test(text) || n < min || n > max) fail(`--${name} must be a whole number from ${min} to ${max}, got "${text}"`);
    return n;
  };
  return {
    listeners: int("listeners", 1, 200),
    emitters: int("emitters", 1, 32),
    lines: int("lines", 1, 1000000),
    timeLimit: int("time-limit", 5, 3600) * 1000,
  };
}

function fail(message) {
  console.error(`log_relay: ${message}\n${USAGE}`);
  process.exit(2);
}

const CLK_TCK = (() => {
  try {
    return Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).trim()) || 100;
  } catch {
    return 100;
  }
})();

// User + system CPU seconds of a process, from /proc/<pid>/stat.
function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return (Number(fields[11]) + Number(fields[12])) / CLK_TCK;
}

// A "VmXXX:  1234 kB" figure of /proc/<pid>/status, in MiB.
function memoryMiB(pid, field) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  const m = new RegExp(`^${field}:\\s+(\\d+) kB`, "m").exec(status);
  return m ? Number(m[1]) / 1024 : NaN;
}

// What one listener received: per worker, how many lines, how many arrived
// out of order (not after the previous one) and the highest number seen.
// `reach` (per worker, per line number: how many listeners got it) is shared
// by all listeners.
class Tally {
  constructor(emitters, reach) {
    this.reach = reach;
    this.perEmitter = Array.from({ length: emitters }, () => ({ count: 0, disorder: 0, last: 0 }));
    this.other = 0;
    this.total = 0;
    this.lastAt = 0;
  }

  take(message) {
    const m = typeof message === "string" && / \[W(\d+)\]: bench (\d+)$/.exec(message);
    if (!m) {
      this.other++;
      return;
    }
    const e = this.perEmitter[Number(m[1]) - 1];
    const n = Number(m[2]);
    if (n <= e.last) e.disorder++;
    else e.last = n;
    e.count++;
    this.total++;
    this.lastAt = performance.now();
    this.reach[Number(m[1]) - 1][n]++;
  }
}

const fmt = (n, digits = 0) =>
  Number.isFinite(n) ? n.toLocaleString("en-US", { minimumFractionDigits: digits, maximumFractionDigits: digits }) : "n/a";

function table(rows) {
  const width = Math.max(...rows.map(([k]) => k.length));
  return rows.map(([k, v]) => `  ${k.padEnd(width)}  ${v}`).join("\n");
}

async function main() {
  const opt = options();
  const h = new Harness();
  const stop = async () => {
    await h.cleanup();
  };
  process.once("SIGINT", () => stop().then(() => process.exit(130)));
  process.once("SIGTERM", () => stop().then(() => process.exit(143)));

  try {
    const server = await h.startServer();
    const pid = server.child.pid;

    const reach = Array.from({ length: opt.emitters }, () => new Uint16Array(opt.lines + 1));
    const tallies = [];
    const sockets = [];
    for (let i = 0; i < opt.listeners; i++) {
      const socket = await h.connect(server.url, { transports: ["websocket"] });
      const tally = new Tally(opt.emitters, reach);
      socket.on("logs", (payload) => tally.take(payload?.message));
      tallies.push(tally);
      sockets.push(socket);
    }

    const cpuBefore = cpuSeconds(pid);
    const rssBefore = memoryMiB(pid, "VmRSS");
    const ownCpuBefore = process.cpuUsage();
    const started = performance.now();
    const deadline = started + opt.timeLimit;

    const workers = [];
    for (let i = 1; i <= opt.emitters; i++)
      workers.push(
        await h.startEmitter({
          port: server.port,
          token: server.token,
          lines: opt.lines,
          prefix: "bench",
          name: `W${i}`,
          level: "DEBUG",
          waitMs: opt.timeLimit,
        }),
      );

    const expected = opt.emitters * opt.lines;
    const exits = await within(
      Promise.all(workers.map((w) => w.exited)),
      Math.max(0, deadline - performance.now()),
      "the workers to finish",
    ).catch(() => null);
    // Then until every listener has every line, nothing has come for a
    // second, or the time is up.
    for (;;) {
      const now = performance.now();
      if (now >= deadline) break;
      if (tallies.every((t) => t.total >= expected)) break;
      const latest = Math.max(...tallies.map((t) => t.lastAt));
      if (exits && now - Math.max(latest, started) > 1000) break;
      await new Promise((r) => setTimeout(r, 50));
    }
    const timedOut = performance.now() >= deadline;

    const cpuAfter = cpuSeconds(pid);
    const peakMiB = memoryMiB(pid, "VmHWM");
    const rssAfter = memoryMiB(pid, "VmRSS");
    const ownCpu = process.cpuUsage(ownCpuBefore);
    const lastAt = Math.max(...tallies.map((t) => t.lastAt));
    const seconds = (lastAt > started ? lastAt - started : performance.now() - started) / 1000;

    const delivered = tallies.reduce((sum, t) => sum + t.total, 0);
    const perListener = tallies.map((t) => t.total);
    // Per worker: lines every listener got, and lines none got.
    const everyone = reach.map((counts) => counts.slice(1).filter((c) => c === opt.listeners).length);
    const nobody = reach.map((counts) => counts.slice(1).filter((c) => c === 0).length);
    const sum = (list) => list.reduce((a, b) => a + b, 0);
    const complete = tallies.filter((t) => t.total === expected).length;
    const disorder = tallies.reduce((sum, t) => sum + t.perEmitter.reduce((s, e) => s + e.disorder, 0), 0);
    const exitCodes = exits ? exits.map((e) => e.code ?? e.signal).join(" ") : "still running at the time limit";

    console.log(
      `log relay: ${opt.listeners} WebSocket listeners, ${opt.emitters} workers x ${fmt(opt.lines)} lines (DEBUG)` +
        (timedOut ? `, STOPPED AT THE TIME LIMIT (${opt.timeLimit / 1000} s)` : ""),
    );
    console.log(
      table([
        ["time, first worker start to last line received", `${fmt(seconds, 2)} s`],
        ["lines delivered, all listeners", `${fmt(delivered)} of ${fmt(expected * opt.listeners)}`],
        ["lines per second, all listeners", fmt(delivered / seconds)],
        ["lines per second, per listener (mean)", fmt(delivered / opt.listeners / seconds)],
        [
          "lines per listener (min / max)",
          `${fmt(Math.min(...perListener))} / ${fmt(Math.max(...perListener))} of ${fmt(expected)}`,
        ],
        ["listeners that got every line", `${complete} of ${opt.listeners}`],
        ["lines out of a worker's order", fmt(disorder)],
        ["lines every listener got", `${fmt(sum(everyone))} of ${fmt(expected)}`],
        ["lines no listener got", fmt(sum(nobody))],
        ["lines some listeners got", fmt(expected - sum(everyone) - sum(nobody))],
        ["lines every listener got, per worker", everyone.map((n) => fmt(n)).join(" / ")],
        ["worker exit statuses", exitCodes],
        ["server CPU time (user+system)", `${fmt(cpuBefore, 2)} s before, ${fmt(cpuAfter, 2)} s after: ${fmt(cpuAfter - cpuBefore, 2)} s`],
        ["server CPU per delivered line", `${fmt(((cpuAfter - cpuBefore) / Math.max(delivered, 1)) * 1e6, 2)} us`],
        ["server resident memory", `${fmt(rssBefore, 1)} MiB before, ${fmt(rssAfter, 1)} MiB after`],
        ["server peak resident memory (VmHWM)", `${fmt(peakMiB, 1)} MiB`],
        ["listener process CPU (this node process)", `${fmt((ownCpu.user + ownCpu.system) / 1e6, 2)} s`],
      ]),
    );
    for (const socket of sockets) socket.disconnect();
  } finally {
    await stop();
  }
}

main().catch((error) => {
  console.error(`log_relay: ${error.stack ?? error}`);
  process.exit(1);
});
