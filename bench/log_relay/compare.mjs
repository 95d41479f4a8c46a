#!/usr/bin/env node
// The live-log relay of the agent's server beside a minimal Node.js
// socket.io 4.8 server that relays "logs" the same way (from token-holding
// senders to every other client), under the same load: --senders clients
// with the token emit "logs" events in a child process of their own, and
// --listeners WebSocket clients in this process receive them. Two shapes:
// paced (--rate lines/s in total for --seconds) and a burst (--burst lines
// in total, sent as fast as the senders can).
//
// For each server and shape it prints the lines delivered to listeners (and
// the share of listeners x sent), whether every listener got every line in
// each sender's order, the server's CPU time per delivered line (user +
// system, /proc/<pid>/stat) and its peak resident memory (VmHWM). Each
// server is started afresh for each shape and run.
//
//   (cd bench/log_relay && npm ci) && node bench/log_relay/compare.mjs [--runs 2]
// The agent comes from VELKOR_AGENT, else build/velkor-agent.
import { execFileSync, spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdtempSync, mkdirSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";

import { io } from "socket.io-client";

import { freePort, sleep } from "../../tests/peer/support/agent.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, "..", "..");
const self = fileURLToPath(import.meta.url);

const { values: opt } = parseArgs({
  options: {
    role: { type: "string", default: "main" },
    port: { type: "string" },
    token: { type: "string" },
    senders: { type: "string", default: "4" },
    listeners: { type: "string", default: "20" },
    rate: { type: "string", default: "2000" },
    seconds: { type: "string", default: "30" },
    burst: { type: "string", default: "20000" },
    shape: { type: "string" },
    servers: { type: "string", default: "velkor,node" },
    shapes: { type: "string", default: "paced,burst" },
    runs: { type: "string", default: "1" },
  },
});


// A worker's log line as the agent's logger formats it (Cyrillic text: some
// 230 bytes in UTF-8, as the collector's lines are).
function line(sender, n) {
  return {
    message:
      `[2026-12-16 01:00:00] [DEBUG] [Sender${sender}]: #${n} Майнер 10.12.3.41: ответ cgminer API ` +
      `получен за 123 мс, хешрейт 101.7 TH/s, температура плат 71/74/76 °C, вентиляторы 5640/5700/4210/5580`,
  };
}
const LINE = /^\[[^\]]+\] \[DEBUG\] \[Sender(\d+)\]: #(\d+) /;

// ---- role "node-server": the minimal socket.io relay ------------------------
async function nodeServer() {
  const { Server } = await import("socket.io");
  const http = createServer();
  const server = new Server(http, { cors: { origin: "*" }, maxHttpBufferSize: 1e6 });
  server.on("connection", (socket) => {
    const auth = socket.handshake.auth ?? {};
    const trusted = typeof auth.token === "string" && auth.token === opt.token;
    socket.on("logs", (payload) => {
      if (trusted) socket.broadcast.emit("logs", payload);
    });
    socket.on("test", (payload) => server.emit("test", payload));
  });
  http.listen(Number(opt.port), "127.0.0.1", () => console.log("listening"));
}

// ---- role "senders": token-holding clients emitting "logs" ------------------
async function senders() {
  const url = `http://127.0.0.1:${opt.port}`;
  const count = Number(opt.senders);
  const sockets = await Promise.all(
    Array.from({ length: count }, () =>
      new Promise((resolve, reject) => {
        const s = io(url, { forceNew: true, reconnection: false, transports: ["websocket"], auth: { token: opt.token, relay_only: true } });
        s.once("connect", () => resolve(s));
        s.once("connect_error", reject);
      }),
    ),
  );
  // Wait for "go" on stdin, so the listeners are all in first.
  await new Promise((resolve) => process.stdin.once("data", resolve));
  const sent = new Array(count).fill(0);
  const t0 = Date.now();
  if (opt.shape === "burst") {
    const each = Math.floor(Number(opt.burst) / count);
    for (let n = 0; n < each; n++) for (let i = 0; i < count; i++) sockets[i].emit("logs", line(i, sent[i]++));
  } else {
    const rate = Number(opt.rate);
    const until = t0 + Number(opt.seconds) * 1000;
    let total = 0;
    while (Date.now() < until) {
      const due = Math.floor(((Date.now() - t0) / 1000) * rate);
      for (; total < due; total++) {
        const i = total % count;
        sockets[i].emit("logs", line(i, sent[i]++));
      }
      await sleep(5);
    }
  }
  // Everything handed to the sockets is written before this reports.
  // Everything handed to the sockets has gone to the kernel before this
  // reports; the sockets stay open until the listeners are done.
  const flushed = (s) => s.io.engine.writeBuffer.length === 0 && (s.io.engine.transport.ws?.bufferedAmount ?? 0) === 0;
  await waitFor(() => sockets.every(flushed), 60000);
  console.log(JSON.stringify({ sent, seconds: (Date.now() - t0) / 1000 }));
  await new Promise((resolve) => process.stdin.once("data", resolve));
  for (const s of sockets) s.disconnect();
  await sleep(200);
  process.exit(0);
}

async function waitFor(check, timeout) {
  const deadline = Date.now() + timeout;
  while (!check() && Date.now() < deadline) await sleep(20);
  return check();
}

// ---- role "main" ------------------------------------------------------------

const CLK_TCK = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).trim()) || 100;
function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return (Number(f[11]) + Number(f[12])) / CLK_TCK;
}
function hwmMiB(pid) {
  const m = /^VmHWM:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
  return m ? Number(m[1]) / 1024 : NaN;
}

async function listening(port) {
  return new Promise((resolve) => {
    const s = net.connect({ host: "127.0.0.1", port });
    s.once("connect", () => {
      s.destroy();
      resolve(true);
    });
    s.once("error", () => resolve(false));
  });
}

async function startServer(kind, port, token, tmp) {
  let child;
  if (kind === "velkor") {
    const agent = process.env.VELKOR_AGENT || path.join(repoRoot, "build", "velkor-agent");
    if (!existsSync(agent)) throw new Error(`${agent} missing: build the agent first`);
    const root = path.join(tmp, "root");
    mkdirSync(path.join(root, "ui"), { recursive: true });
    const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith("VELKOR_") && k !== "PORT"));
    child = spawn(agent, [], {
      env: { ...env, VELKOR_PROCESS: "HTTP_SocketIO_Server", PORT: String(port), VELKOR_ROOT: root, VELKOR_LOG_TOKEN: token, VELKOR_UI_DIR: path.join(root, "ui") },
      stdio: "ignore",
    });
  } else {
    child = spawn(process.execPath, [self, "--role", "node-server", "--port", String(port), "--token", token], { stdio: "ignore" });
  }
  const deadline = Date.now() + 15000;
  while (!(await listening(port))) {
    if (Date.now() > deadline || child.exitCode !== null) throw new Error(`${kind} server did not start`);
    await sleep(50);
  }
  return child;
}

async function runOne(kind, shape) {
  const tmp = mkdtempSync(path.join(os.tmpdir(), "velkor-relay-cmp-"));
  const port = await freePort();
  const token = randomBytes(16).toString("hex");
  const server = await startServer(kind, port, token, tmp);
  const url = `http://127.0.0.1:${port}`;
  const nSenders = Number(opt.senders);
  try {
    // Listeners: per sender, the next line number expected and what went wrong.
    const listeners = await Promise.all(
      Array.from({ length: Number(opt.listeners) }, () =>
        new Promise((resolve, reject) => {
          const s = io(url, { forceNew: true, reconnection: false, transports: ["websocket"] });
          s.got = 0;
          s.next = new Array(nSenders).fill(0);
          s.outOfOrder = 0;
          s.on("logs", (payload) => {
            const m = LINE.exec(payload?.message ?? "");
            if (!m) return; // the server's own lines
            const i = Number(m[1]);
            const n = Number(m[2]);
            s.got++;
            if (n < s.next[i]) s.outOfOrder++;
            else s.next[i] = n + 1;
          });
          s.once("connect", () => resolve(s));
          s.once("connect_error", reject);
        }),
      ),
    );
    const cpu0 = cpuSeconds(server.pid);
    const t0 = Date.now();
    const sender = spawn(process.execPath, [self, "--role", "senders", "--port", String(port), "--token", token,
      "--senders", opt.senders, "--shape", shape, "--rate", opt.rate, "--seconds", opt.seconds, "--burst", opt.burst],
    { stdio: ["pipe", "pipe", "inherit"] });
    let out = "";
    sender.stdout.on("data", (d) => (out += d));
    await sleep(500);
    sender.stdin.write("go\n");
    const exited = new Promise((resolve) => sender.once("exit", resolve));
    await Promise.race([exited, waitFor(() => out.includes("\n"), 600000)]);
    if (!out.includes("\n")) throw new Error(`the senders ended without a report`);
    const { sent } = JSON.parse(out.trim().split("\n").pop());
    const totalSent = sent.reduce((a, b) => a + b, 0);
    // Delivered once no listener's count moved for 2 s (at most 60 s).
    const delivered = () => listeners.reduce((a, s) => a + s.got, 0);
    let last = -1;
    let still = 0;
    const settleUntil = Date.now() + 60000;
    while (still < 10 && Date.now() < settleUntil) {
      await sleep(200);
      const now = delivered();
      still = now === last ? still + 1 : 0;
      last = now;
    }
    sender.stdin.write("end\n");
    await exited;
    const seconds = (Date.now() - t0) / 1000 - 2;
    const got = delivered();
    const cpu = cpuSeconds(server.pid) - cpu0;
    const complete = listeners.filter((s) => s.got === totalSent && s.outOfOrder === 0).length;
    const result = {
      server: kind,
      shape,
      sent: totalSent,
      delivered: got,
      share: got / (totalSent * listeners.length),
      complete,
      listeners: listeners.length,
      minPerListener: Math.min(...listeners.map((s) => s.got)),
      outOfOrder: listeners.reduce((a, s) => a + s.outOfOrder, 0),
      cpuUsPerLine: (cpu / got) * 1e6,
      hwmMiB: hwmMiB(server.pid),
      seconds,
    };
    for (const s of listeners) s.disconnect();
    return result;
  } finally {
    server.kill("SIGTERM");
    await new Promise((resolve) => (server.exitCode !== null ? resolve() : server.once("exit", resolve)));
    rmSync(tmp, { recursive: true, force: true });
  }
}

async function main() {
  const rows = [];
  for (let run = 1; run <= Number(opt.runs); run++)
    for (const shape of opt.shapes.split(","))
      for (const kind of opt.servers.split(",")) {
        const r = await runOne(kind, shape);
        r.run = run;
        rows.push(r);
        console.error(JSON.stringify(r));
      }
  console.log("| run | server | shape | sent | delivered (% of listeners x sent) | listeners with every line in order | server CPU µs/line | peak RSS MiB |");
  console.log("|---|---|---|---|---|---|---|---|");
  for (const r of rows)
    console.log(
      `| ${r.run} | ${r.server} | ${r.shape} | ${r.sent} | ${r.delivered} (${(r.share * 100).toFixed(1)} %) | ` +
        `${r.complete}/${r.listeners}${r.outOfOrder ? ` (${r.outOfOrder} out of order)` : ""} | ${r.cpuUsPerLine.toFixed(2)} | ${r.hwmMiB.toFixed(1)} |`,
    );
  process.exit(0);
}

if (opt.role === "node-server") await nodeServer();
else if (opt.role === "senders") await senders();
else await main();
