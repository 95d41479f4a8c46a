// Everything a browser test acts on, started for real on loopback: Redis, a
// mosquitto broker, the farm simulator (miners), the field simulator
// (sensors, drives, controllers, meters), the built agent serving the built
// UI bundle, and Debian's Chromium driven by playwright-core. A Farm stops
// all of it in stop(); children still alive when this process exits are
// killed as well.
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdtemp, readdir, readFile, rm, writeFile } from "node:fs/promises";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const webRoot = path.resolve(here, "..", "..");
export const repoRoot = path.resolve(webRoot, "..");

const live = new Set();
process.on("exit", () => {
  for (const child of live) child.kill("SIGKILL");
});

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `check` until it returns a truthy value, which is returned.
export async function waitFor(check, { timeout = 20000, interval = 100, what = "condition" } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch (error) {
      last = error;
    }
    if (Date.now() >= deadline)
      throw new Error(`timed out after ${timeout} ms waiting for ${what}${last ? `: ${last.message}` : ""}`);
    await sleep(interval);
  }
}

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

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: "127.0.0.1", port });
    socket.once("connect", () => (socket.destroy(), resolve(true)));
    socket.once("error", () => resolve(false));
  });
}

function binary(variable, ...fallback) {
  const value = process.env[variable];
  if (value) return value;
  const guess = path.join(repoRoot, "build", ...fallback);
  if (existsSync(guess)) return guess;
  throw new Error(`${variable} is not set and ${guess} does not exist: build it first`);
}

function which(...candidates) {
  for (const c of candidates) if (existsSync(c)) return c;
  return candidates[candidates.length - 1];
}

export const chromiumPath = () => process.env.CHROMIUM || which("/usr/bin/chromium", "/usr/bin/chromium-browser");
export const uiDir = () => process.env.VELKOR_UI_BUILD || path.join(webRoot, "dist");

// The environment of a child: ours without the agent's own variables.
function childEnv(extra) {
  const env = {};
  for (const [k, v] of Object.entries(process.env))
    if (k !== "PORT" && k !== "SECRET_KEY" && !k.startsWith("VELKOR_")) env[k] = v;
  for (const [k, v] of Object.entries(extra)) if (v !== undefined) env[k] = String(v);
  return env;
}

class Child {
  constructor(name, file, args, env) {
    this.name = name;
    this.output = "";
    this.proc = spawn(file, args, { env, stdio: ["ignore", "pipe", "pipe"] });
    live.add(this.proc);
    const keep = (chunk) => {
      this.output = (this.output + chunk.toString("utf8")).slice(-65536);
    };
    this.proc.stdout.on("data", keep);
    this.proc.stderr.on("data", keep);
    this.exited = new Promise((resolve) => {
      this.proc.once("error", (error) => (live.delete(this.proc), resolve({ code: null, error })));
      this.proc.once("exit", (code, signal) => (live.delete(this.proc), resolve({ code, signal })));
    });
  }
  get running() {
    return live.has(this.proc);
  }
  async waitOutput(text, timeout = 30000) {
    await waitFor(
      () => {
        if (!this.running) throw new Error(`${this.name} exited:\n${this.output}`);
        return this.output.includes(text);
      },
      { timeout, what: `${this.name} to print "${text}"` },
    );
  }
  async stop(grace = 10000) {
    if (!this.running) return this.exited;
    this.proc.kill("SIGTERM");
    const timer = setTimeout(() => this.proc.kill("SIGKILL"), grace);
    const result = await this.exited;
    clearTimeout(timer);
    return result;
  }
}

export class Farm {
  // miners: { count, first, mix?, latency? } or null; field: field-sim
  // options { perKind, drives, meters, prefix } or null.
  constructor({ miners = null, field = null, agent = {} } = {}) {
    this.options = { miners, field, agent };
    this.children = [];
    this.dirs = [];
    this.browser = null;
  }

  async #temp(name) {
    const dir = await mkdtemp(path.join(os.tmpdir(), `velkor-web-${name}-`));
    this.dirs.push(dir);
    return dir;
  }

  #spawn(name, file, args, env = {}) {
    const child = new Child(name, file, args, childEnv(env));
    this.children.push(child);
    return child;
  }

  async start() {
    const { miners, field } = this.options;
    this.root = await this.#temp("root");
    this.redisPort = await freePort();
    const redisDir = await this.#temp("redis");
    this.redis = this.#spawn("redis-server", "redis-server", [
      "--port", String(this.redisPort), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
      "--dir", redisDir,
    ]);
    this.mqttPort = await freePort();
    const conf = path.join(await this.#temp("mqtt"), "mosquitto.conf");
    await writeFile(conf, `listener ${this.mqttPort} 127.0.0.1\nallow_anonymous true\n`);
    this.broker = this.#spawn("mosquitto", which("/usr/sbin/mosquitto", "mosquitto"), ["-c", conf]);
    await waitFor(() => canConnect(this.redisPort), { what: "redis-server" });
    await waitFor(() => canConnect(this.mqttPort), { what: "mosquitto" });

    if (miners) {
      this.simPort = await freePort();
      const args = ["--count", String(miners.count), "--first", miners.first,
        "--control", `127.0.0.1:${this.simPort}`, "--outlier-percent", "0",
        "--latency-ms", miners.latency ?? "5-20", "--sleep-delay-ms", String(miners.sleepDelayMs ?? 200),
        "--reboot-ms", "1000"];
      if (miners.mix) args.push("--mix", miners.mix);
      this.sim = this.#spawn("farm-sim", binary("FARM_SIM", "farm-sim"), args);
      await this.sim.waitOutput("farm-sim ready");
    }
    if (field) {
      this.fieldPort = await freePort();
      const args = ["--broker", `127.0.0.1:${this.mqttPort}`, "--control", `127.0.0.1:${this.fieldPort}`,
        "--prefix", field.prefix ?? "web", "--per-kind", String(field.perKind ?? 0),
        "--rate", String(field.rate ?? 2), "--drives", String(field.drives ?? 0),
        "--meters", String(field.meters ?? 0), "--state-rate", String(field.stateRate ?? 2)];
      this.field = this.#spawn("field-sim", binary("FIELD_SIM", "field-sim"), args);
      await this.field.waitOutput("field-sim ready");
    }
    await this.startAgent();
    return this;
  }

  async startAgent() {
    this.port ??= await freePort();
    this.url = `http://127.0.0.1:${this.port}`;
    this.agent = this.#spawn("velkor-agent", binary("VELKOR_AGENT", "velkor-agent"), [], {
      PORT: this.port,
      VELKOR_ROOT: this.root,
      VELKOR_REDIS_HOST: "127.0.0.1",
      VELKOR_REDIS_PORT: this.redisPort,
      VELKOR_MQTT_PORT: this.mqttPort,
      VELKOR_UI_DIR: uiDir(),
      // Nothing leaves the machine: Telegram and the release endpoint are
      // closed local ports here.
      VELKOR_TELEGRAM_API_URL: "http://127.0.0.1:9",
      VELKOR_RELEASES_URL: "http://127.0.0.1:9/releases",
      ...this.options.agent,
    });
    // Up once the database initialiser has made the tables: the subnetworks
    // answer then (or ask for a login).
    await waitFor(
      async () => {
        if (!this.agent.running) throw new Error(`the agent exited:\n${this.agent.output}`);
        const r = await fetch(`${this.url}/api/configs/subnetworks`);
        return r.status === 200 || r.status === 401;
      },
      { timeout: 60000, what: "the agent to answer" },
    );
  }

  async restartAgent() {
    await this.agent.stop(60000);
    this.children = this.children.filter((c) => c !== this.agent);
    await this.startAgent();
  }

  // An API call as a script would make it (not through the browser).
  async api(method, pathname, body, { auth } = {}) {
    const headers = {};
    if (body !== undefined) headers["Content-Type"] = "application/json";
    if (auth) headers.Authorization = `Basic ${Buffer.from(`${auth.login}:${auth.password}`).toString("base64")}`;
    const r = await fetch(this.url + pathname, {
      method, headers, body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await r.text();
    let json;
    try {
      json = JSON.parse(text);
    } catch {
      json = undefined;
    }
    return { status: r.status, json, text };
  }

  // The simulators' control interfaces.
  async simGet(pathname) {
    const r = await fetch(`http://127.0.0.1:${this.simPort}${pathname}`);
    if (!r.ok) throw new Error(`farm-sim ${pathname}: ${r.status}`);
    return r.json();
  }
  async fieldGet(pathname) {
    const r = await fetch(`http://127.0.0.1:${this.fieldPort}${pathname}`);
    if (!r.ok) throw new Error(`field-sim ${pathname}: ${r.status}`);
    return r.json();
  }

  // Switches the agent's MQTT on (broker on this farm) and restarts it so
  // its subscriber follows what is registered.
  async enableMqtt() {
    const main = (await this.api("GET", "/api/configs/main")).json;
    main.mqtt_connection = true;
    main.mqtt_address = "127.0.0.1";
    const r = await this.api("PUT", "/api/configs/main", main);
    if (r.status !== 200) throw new Error(`PUT /api/configs/main: ${r.status} ${r.text}`);
  }

  // Every line the agent logged so far.
  async logLines() {
    const folder = path.join(this.root, "var", "log", "velkor");
    let names = [];
    try {
      names = (await readdir(folder)).filter((n) => n.endsWith("_velkor.log")).sort();
    } catch {
      return [];
    }
    const lines = [];
    for (const n of names) lines.push(...(await readFile(path.join(folder, n), "utf8")).split("\n").filter(Boolean));
    return lines;
  }

  async launchBrowser() {
    this.browser ??= await chromium.launch({
      executablePath: chromiumPath(),
      headless: true,
      args: ["--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu"],
    });
    return this.browser;
  }

  // A fresh browser tab (its own session storage) at `width` x `height`.
  async page({ width = 1366, height = 900 } = {}) {
    const browser = await this.launchBrowser();
    const context = await browser.newContext({
      viewport: { width, height },
      locale: "ru-RU",
      timezoneId: process.env.TZ || "UTC",
      baseURL: this.url,
    });
    const page = await context.newPage();
    page.setDefaultTimeout(20000);
    page.on("pageerror", (error) => {
      (this.pageErrors ??= []).push(String(error));
    });
    return page;
  }

  async stop() {
    if (this.browser) await this.browser.close().catch(() => {});
    this.browser = null;
    const order = [...this.children].reverse();
    for (const child of order) await child.stop();
    this.children = [];
    await Promise.all(this.dirs.splice(0).map((d) => rm(d, { recursive: true, force: true })));
  }
}
