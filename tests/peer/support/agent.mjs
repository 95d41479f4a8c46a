// Runs the agent's server process and stand-in workers for the peer tests,
// and connects real Socket.IO clients to it. Everything a Harness starts is
// stopped by its cleanup(), which the tests call from their `after` hooks;
// child processes still alive when this process exits are killed as well.
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync } from "node:fs";
import { mkdtemp, mkdir, readdir, readFile, rm } from "node:fs/promises";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { io } from "socket.io-client";

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, "..", "..", "..");

export const SERVER_PROCESS = "HTTP_SocketIO_Server";
export const DISCONNECT_MESSAGE = "Клиент отключился";

// A line as the agent's logger writes it: "[2025-01-27 10:00:00] [INFO] [Name]: text".
export const LINE_PATTERN = /^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\] \[([A-Z]+)\] \[([^\]]+)\]: (.*)$/;

// The binaries come from the environment (ctest sets both); a plain build in
// ./build is used when run by hand.
function binary(variable, fallback) {
  const value = process.env[variable];
  if (value) {
    if (!existsSync(value)) throw new Error(`${variable}=${value}: no such file`);
    return value;
  }
  const guess = path.join(repoRoot, "build", ...fallback);
  if (existsSync(guess)) return guess;
  throw new Error(`${variable} is not set and ${guess} does not exist: build the agent first`);
}

export const agentBinary = () => binary("VELKOR_AGENT", ["velkor-agent"]);
export const emitterBinary = () => binary("LOG_EMITTER", ["tests", "log_emitter"]);

const live = new Set(); // child processes not yet seen to exit
process.on("exit", () => {
  for (const child of live) child.kill("SIGKILL");
});

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Polls `check` until it returns a truthy value, which is returned; fails
// after `timeout` ms with a message naming what was awaited.
export async function waitFor(check, { timeout = 10000, interval = 50, what = "condition" } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() >= deadline) throw new Error(`timed out after ${timeout} ms waiting for ${what}`);
    await sleep(interval);
  }
}

// The promise's value, or an error naming `what` once `timeout` ms have passed.
export async function within(promise, timeout, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${timeout} ms waiting for ${what}`)), timeout);
  });
  try {
    return await Promise.race([promise, late]);
  } finally {
    clearTimeout(timer);
  }
}

// A port that nothing listens on right now.
export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.on("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

export function randomToken() {
  return randomBytes(16).toString("hex");
}

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: "127.0.0.1", port });
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

function localDay(date = new Date()) {
  const pad = (n) => String(n).padStart(2, "0");
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

export function logFolder(root) {
  return path.join(root, "var", "log", "velkor");
}

// The log file of the given day (today by default) under a VELKOR_ROOT.
export function dayLogFile(root, date = new Date()) {
  return path.join(logFolder(root), `${localDay(date)}_velkor.log`);
}

// Every line logged under a VELKOR_ROOT so far, oldest day first, so a test
// running across midnight still sees all of them.
export async function readLogLines(root) {
  let names;
  try {
    names = await readdir(logFolder(root));
  } catch (error) {
    if (error.code === "ENOENT") return [];
    throw error;
  }
  const days = names.filter((n) => /^\d{4}-\d\d-\d\d_velkor\.log$/.test(n)).sort();
  const lines = [];
  for (const name of days) {
    const text = await readFile(path.join(logFolder(root), name), "utf8");
    for (const line of text.split("\n")) if (line) lines.push(line);
  }
  return lines;
}

// A line the server process logged itself (its own lines reach the clients
// as "logs" events too, through its forwarder).
export function isServerLine(message) {
  const m = typeof message === "string" && LINE_PATTERN.exec(message);
  return Boolean(m) && m[3] === SERVER_PROCESS;
}

// Environment of a child: this process's, without anything of the agent's
// runtime contract, plus `extra`.
function childEnv(extra) {
  const env = {};
  for (const [key, value] of Object.entries(process.env)) {
    if (key === "PORT" || key === "SECRET_KEY" || key.startsWith("VELKOR_") || key.startsWith("EMIT_"))
      continue;
    env[key] = value;
  }
  for (const [key, value] of Object.entries(extra)) if (value !== undefined) env[key] = String(value);
  return env;
}

const OUTPUT_LIMIT = 64 * 1024;

// A started child process: its exit as a promise, and the tail of its output.
class Child {
  constructor(name, file, env) {
    this.name = name;
    this.output = "";
    this.proc = spawn(file, [], { env, stdio: ["ignore", "pipe", "pipe"] });
    live.add(this.proc);
    const keep = (chunk) => {
      this.output = (this.output + chunk.toString("utf8")).slice(-OUTPUT_LIMIT);
    };
    this.proc.stdout.on("data", keep);
    this.proc.stderr.on("data", keep);
    this.exited = new Promise((resolve) => {
      this.proc.once("error", (error) => {
        live.delete(this.proc);
        resolve({ code: null, signal: null, error });
      });
      this.proc.once("exit", (code, signal) => {
        live.delete(this.proc);
        resolve({ code, signal });
      });
    });
  }

  get pid() {
    return this.proc.pid;
  }

  get running() {
    return live.has(this.proc);
  }

  describe() {
    return `${this.name} (pid ${this.pid}) output:\n${this.output}`;
  }

  // The exit, or an error once `timeout` ms have passed without one.
  async exit(timeout) {
    try {
      return await within(this.exited, timeout, `${this.name} to exit`);
    } catch (error) {
      error.message += `\n${this.describe()}`;
      throw error;
    }
  }

  // SIGTERM, then SIGKILL if it has not ended within `grace` ms.
  async stop(grace = 5000) {
    if (!this.running) return this.exited;
    this.proc.kill("SIGTERM");
    try {
      return await this.exit(grace);
    } catch {
      this.proc.kill("SIGKILL");
      return this.exited;
    }
  }
}

// Resolves once the socket is connected to the main namespace.
export function connected(socket, what = "Socket.IO client") {
  if (socket.connected) return Promise.resolve(socket);
  return new Promise((resolve, reject) => {
    socket.once("connect", () => resolve(socket));
    socket.once("connect_error", (error) => reject(new Error(`${what} could not connect: ${error.message}`)));
  });
}

// Records the events a client receives, in order, and waits for them.
export class Inbox {
  constructor(socket, events) {
    this.records = [];
    this.waiters = new Set();
    for (const event of events) socket.on(event, (...args) => this.#push(event, args));
  }

  #push(event, args) {
    const record = { event, args };
    this.records.push(record);
    for (const waiter of this.waiters) waiter(record);
  }

  // The argument lists of one event, in the order received.
  of(event) {
    return this.records.filter((r) => r.event === event).map((r) => r.args);
  }

  // The first record (already received or still to come) that matches.
  next(match, { timeout = 10000, what = "an event" } = {}) {
    const found = this.records.find(match);
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const waiter = (record) => {
        if (!match(record)) return;
        this.waiters.delete(waiter);
        clearTimeout(timer);
        resolve(record);
      };
      const timer = setTimeout(() => {
        this.waiters.delete(waiter);
        reject(new Error(`timed out after ${timeout} ms waiting for ${what}`));
      }, timeout);
      this.waiters.add(waiter);
    });
  }
}

export class Harness {
  constructor() {
    this.children = [];
    this.sockets = [];
    this.dirs = [];
  }

  async tempRoot() {
    const dir = await mkdtemp(path.join(os.tmpdir(), "velkor-peer-"));
    this.dirs.push(dir);
    return dir;
  }

  // Starts the HTTP + Socket.IO server process and waits until its port
  // accepts connections.
  async startServer({ port, root, token, env = {} } = {}) {
    port ??= await freePort();
    root ??= await this.tempRoot();
    token ??= randomToken();
    const uiDir = path.join(root, "ui");
    await mkdir(uiDir, { recursive: true });
    const child = new Child(
      SERVER_PROCESS,
      agentBinary(),
      childEnv({
        VELKOR_PROCESS: SERVER_PROCESS,
        PORT: port,
        VELKOR_ROOT: root,
        VELKOR_LOG_TOKEN: token,
        VELKOR_UI_DIR: uiDir,
        ...env,
      }),
    );
    this.children.push(child);
    await waitFor(
      async () => {
        if (!child.running) {
          await child.exited;
          throw new Error(`the server exited before listening on port ${port}\n${child.describe()}`);
        }
        return canConnect(port);
      },
      { timeout: 15000, what: `the server to listen on port ${port}` },
    );
    return { child, port, root, token, url: `http://127.0.0.1:${port}` };
  }

  // Starts the stand-in worker, which logs `lines` numbered lines and
  // forwards them to the server on `port`.
  async startEmitter({ port, root, token, lines = 10, prefix = "line", name = "Emitter", level, waitMs } = {}) {
    if (!port) throw new Error("startEmitter needs the server's port");
    root ??= await this.tempRoot();
    const child = new Child(
      `log_emitter ${name}`,
      emitterBinary(),
      childEnv({
        PORT: port,
        VELKOR_ROOT: root,
        VELKOR_LOG_TOKEN: token,
        EMIT_LINES: lines,
        EMIT_PREFIX: prefix,
        EMIT_PROCESS: name,
        EMIT_LEVEL: level,
        EMIT_WAIT_MS: waitMs,
      }),
    );
    this.children.push(child);
    child.root = root;
    return child;
  }

  // A Socket.IO client of its own (no shared manager, no reconnection),
  // returned before it has connected.
  client(url, options = {}) {
    const socket = io(url, { forceNew: true, reconnection: false, timeout: 10000, ...options });
    this.sockets.push(socket);
    return socket;
  }

  async connect(url, options = {}) {
    return connected(this.client(url, options));
  }

  async cleanup() {
    for (const socket of this.sockets.splice(0)) socket.disconnect();
    await Promise.all(this.children.splice(0).map((child) => child.stop()));
    await Promise.all(this.dirs.splice(0).map((dir) => rm(dir, { recursive: true, force: true })));
  }
}
