// Screenshots of every page of the UI at a desktop and a phone width, taken
// in Debian's Chromium from a running agent (scripts/screenshots starts the
// demo farm for it). Usage: node web/scripts/screenshots.mjs URL OUT_DIR
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { chromium } from "playwright-core";
import { chromiumPath, sleep, waitFor } from "../e2e/support/farm.mjs";

const [url = "http://127.0.0.1:8080", out = "docs/screenshots"] = process.argv.slice(2);

async function json(pathname) {
  const r = await fetch(url + pathname);
  if (!r.ok) throw new Error(`${pathname}: ${r.status}`);
  return r.json();
}

// The farm has to look alive first: miners read, sensors and drives reporting.
await waitFor(async () => (await json("/api/miners")).total >= 90, { timeout: 300000, what: "the demo miners" });
await waitFor(async () => (await json("/api/sensors/temperature")).data.some((s) => s.value !== null && s.value !== undefined), {
  timeout: 120000,
  what: "temperature readings",
});
const miners = Object.keys((await json("/api/miners")).data).sort();
const minerIp = miners.find((ip) => ip.endsWith(".1")) ?? miners[0];

const pages = [
  ["overview", "/"],
  ["miners", "/miners"],
  ["miner", `/miners/${minerIp}`],
  ["operations", "/operations"],
  ["subnetworks", "/subnetworks"],
  ["schedule", "/schedule"],
  ["sensors", "/sensors?kind=temperature&sensor=1&window=1h"],
  ["meters", "/meters"],
  ["drives", "/drives?drive=1"],
  ["notifications", "/notifications"],
  ["settings", "/settings"],
  ["security", "/security"],
  ["maintenance", "/maintenance"],
];
const tall = new Set(["miner", "sensors", "meters", "drives"]);
const sizes = [
  ["desktop", { width: 1366, height: 900 }, 1],
  ["phone", { width: 390, height: 844 }, 2],
];

await mkdir(out, { recursive: true });
const browser = await chromium.launch({
  executablePath: chromiumPath(),
  args: ["--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu"],
});
try {
  for (const [size, viewport, scale] of sizes) {
    const context = await browser.newContext({ viewport, deviceScaleFactor: scale, locale: "ru-RU", baseURL: url });
    const page = await context.newPage();
    for (const [name, pathname] of pages) {
      await page.goto(pathname);
      await page.waitForLoadState("networkidle").catch(() => {});
      // Charts draw and the live log fills after the first answers.
      await sleep(name === "overview" || name === "maintenance" ? 4000 : 1500);
      const file = path.join(out, `${name}-${size}.png`);
      // Pages whose charts sit below the first screen are taken whole on a desktop.
      await page.screenshot({ path: file, fullPage: size === "desktop" && tall.has(name) });
      console.log(file);
    }
    await context.close();
  }
} finally {
  await browser.close();
}
