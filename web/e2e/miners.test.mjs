// The miners pages against the real agent: simulated miners found through a
// registered subnetwork, a range selection put to sleep through the UI (the
// simulator says which miners sleep), a miner's own page, and a list of
// 5,000 miners that must stay virtual.
import assert from "node:assert/strict";
import net from "node:net";
import { after, before, describe, it } from "node:test";
import { Farm, waitFor } from "./support/farm.mjs";

const SIM_FIRST = "127.0.71.1";
const SIM_COUNT = 6;
const simIps = Array.from({ length: SIM_COUNT }, (_, i) => `127.0.71.${i + 1}`);
const FAULTY = "127.0.71.6";
// Faults the simulator's missing board gives, with the messages the agent shows.
const BOARD_FAULTS = { HASHBOARDS_MISSING: "Hashboards меньше ожидаемого", CHIPS_MISSING: "Чипов меньше ожидаемого" };

// Commands sent one after another on one connection; the replies in order.
function redis(port, commands) {
  const encode = (args) =>
    `*${args.length}\r\n` + args.map((a) => `$${Buffer.byteLength(String(a))}\r\n${a}\r\n`).join("");
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: "127.0.0.1", port });
    let buffer = Buffer.alloc(0);
    const replies = [];
    // One reply from `at`: [value, next offset], or null when incomplete.
    const parse = (at) => {
      const end = buffer.indexOf("\r\n", at);
      if (end < 0) return null;
      const kind = String.fromCharCode(buffer[at]);
      const line = buffer.toString("utf8", at + 1, end);
      if (kind === "+" || kind === ":") return [line, end + 2];
      if (kind === "-") return [new Error(line), end + 2];
      if (kind === "$") {
        const n = Number(line);
        if (n < 0) return [null, end + 2];
        if (buffer.length < end + 2 + n + 2) return null;
        return [buffer.toString("utf8", end + 2, end + 2 + n), end + 2 + n + 2];
      }
      throw new Error(`unexpected reply kind ${kind}`);
    };
    socket.on("data", (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      let at = 0;
      for (;;) {
        const r = parse(at);
        if (!r) break;
        replies.push(r[0]);
        at = r[1];
      }
      buffer = buffer.subarray(at);
      if (replies.length === commands.length) {
        socket.end();
        resolve(replies);
      }
    });
    socket.on("error", reject);
    socket.write(commands.map(encode).join(""));
  });
}

async function simPost(farm, ip, body) {
  const r = await fetch(`http://127.0.0.1:${farm.simPort}/miners/${ip}`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  assert.equal(r.status, 200, await r.text());
}

describe("miners pages", () => {
  let farm;
  before(async () => {
    farm = await new Farm({
      miners: { count: SIM_COUNT, first: SIM_FIRST, mix: "stock,vnish,braiins,luxos,whatsminer" },
      field: { perKind: 2, prefix: "m71" },
    }).start();
    await simPost(farm, FAULTY, { fault: "missing_board" });
    // The agent's database may still be getting its tables just after start.
    const created = async (path, body) =>
      waitFor(
        async () => {
          const r = await farm.api("POST", path, body);
          if (r.status !== 201) throw new Error(`${r.status} ${r.text}`);
          return r.json;
        },
        { timeout: 30000, interval: 500, what: `POST ${path}` },
      );
    // Rooms whose readings (22–30 °C, 35–60 %) fall in the success band of
    // one group and outside both bands of the other.
    const wide = await created("/api/configs/temperature_sensors/groups", {
      name: "Холодный коридор", success_temp_min: 0, success_temp_max: 100, warning_temp_min: -10, warning_temp_max: 110,
    });
    const narrow = await created("/api/configs/temperature_sensors/groups", {
      name: "Горячий коридор", success_temp_min: 0, success_temp_max: 5, warning_temp_min: 5, warning_temp_max: 10,
    });
    const humid = await created("/api/configs/humidity_sensors/groups", {
      name: "Зал", success_humidity_min: 0, success_humidity_max: 20, warning_humidity_min: 0, warning_humidity_max: 100,
    });
    await created("/api/configs/temperature_sensors", { name: "Холодный 1", topic: "m71/temperature/1", unit: "C", group_id: wide.id });
    await created("/api/configs/temperature_sensors", { name: "Горячий 1", topic: "m71/temperature/2", unit: "C", group_id: narrow.id });
    await created("/api/configs/humidity_sensors", { name: "Влажность зала", topic: "m71/humidity/1", group_id: humid.id });
    await created("/api/configs/subnetworks", { ip: "127.0.71.0/29", name: "Ряд 71", enable: true });
    await farm.enableMqtt();
    await farm.restartAgent();
  });
  after(async () => {
    await farm?.stop();
  });

  it("puts a shift-click range of three miners to sleep and follows each job", async () => {
    const page = await farm.page();
    await page.goto("/miners");
    for (const ip of simIps) await page.locator(`tr[data-ip="${ip}"]`).waitFor({ timeout: 90000 });

    await page.locator(`tr[data-ip="127.0.71.1"] input[type=checkbox]`).click();
    await page.locator(`tr[data-ip="127.0.71.3"] input[type=checkbox]`).click({ modifiers: ["Shift"] });
    const picked = simIps.slice(0, 3);
    await waitFor(async () => (await page.locator("tr[data-ip].selected").count()) === 3, { what: "three selected rows" });
    for (const ip of picked) assert.ok(await page.locator(`tr[data-ip="${ip}"]`).evaluate((el) => el.classList.contains("selected")));
    assert.equal(await page.getByTestId("selected-count").getAttribute("data-count"), "3");

    await page.locator('[data-testid=commands] button[data-command="sleep"]').click();
    const dialog = page.locator("dialog[open]");
    assert.match(await dialog.textContent(), /3 майнера/);
    await dialog.locator("button.danger").click();

    const outcome = page.getByTestId("command-outcome");
    await outcome.waitFor();
    for (const ip of picked) {
      const row = outcome.locator(`[data-ip="${ip}"]`);
      await waitFor(async () => (await row.getAttribute("data-phase")) === "done", {
        timeout: 60000,
        what: `the sleep job of ${ip} to leave the queue`,
      });
      assert.match(await row.textContent(), /задача \d+/);
    }
    assert.equal(await outcome.locator("[data-ip]").count(), 3);

    await waitFor(
      async () => {
        const states = await Promise.all(simIps.map((ip) => farm.simGet(`/miners/${ip}`)));
        return states.every((s, i) => s.sleeping === i < 3);
      },
      { timeout: 30000, what: "the simulator to report exactly the three miners asleep" },
    );

    // The selection survives the list's reload.
    await page.waitForTimeout(11000);
    assert.equal(await page.locator("tr[data-ip].selected").count(), 3);
    await page.close();
  });

  it("shows the farm on the overview: statuses, totals, faulty miners, rooms", async () => {
    const page = await farm.page();
    await page.goto("/");
    // After the sleep above: three asleep, the chip fault an error.
    await waitFor(async () => (await page.getByTestId("stat-sleep").locator(".value").textContent()) === "3", {
      timeout: 30000,
      what: "three sleeping miners on the overview",
    });
    assert.equal(await page.getByTestId("stat-offline").locator(".value").textContent(), "0");
    assert.ok(Number(await page.getByTestId("stat-error").locator(".value").textContent()) >= 1);
    assert.match(await page.getByTestId("stat-hashrate").locator(".value").textContent(), /[TP]H\/s/);
    assert.match(await page.getByTestId("stat-power").locator(".value").textContent(), /(Вт|кВт)$/);
    await page.locator(`[data-testid=overview-faults] tr[data-ip="${FAULTY}"] a`).waitFor();

    const band = (testid, name) =>
      page.locator(`[data-testid=${testid}] tr`, { hasText: name }).getAttribute("data-band");
    await waitFor(async () => (await band("rooms-temperature", "Холодный 1")) === "success", {
      timeout: 30000,
      what: "a reading inside its group's success band",
    });
    assert.equal(await band("rooms-temperature", "Горячий 1"), "error");
    await waitFor(async () => (await band("rooms-humidity", "Влажность зала")) === "warning", {
      what: "a humidity reading inside the warning band only",
    });
    await page.getByTestId("live-log").waitFor();
    await page.close();
  });

  it("opens a miner's page from the list with boards, fans, pool and faults", async () => {
    const page = await farm.page();
    await page.goto("/miners?faults=1");
    await page.locator(`tr[data-ip="${FAULTY}"] a`).click({ timeout: 90000 });
    await page.waitForURL(`**/miners/${FAULTY}`);
    await page.getByTestId("miner-boards").waitFor();
    assert.equal(await page.locator("[data-testid=miner-boards] tr[data-slot]").count(), 3);
    assert.match(await page.locator("[data-testid=miner-boards] tr[data-slot='0']").textContent(), /\d+ \/ \d+/);
    assert.equal(await page.locator("[data-testid=miner-fans] [data-fan]").count(), 4);
    assert.match(await page.getByTestId("miner-pool-stratum").textContent(), /stratum\+tcp:\/\//);
    const fault = page.locator("[data-testid=miner-faults] li[data-code]").first();
    await fault.waitFor();
    const code = await fault.getAttribute("data-code");
    assert.ok(code in BOARD_FAULTS, code);
    assert.match(await fault.textContent(), new RegExp(`ошибка ?${BOARD_FAULTS[code]} ?${code}`));
    assert.equal(await page.getByTestId("miner-web").getAttribute("href"), `http://${FAULTY}/`);

    // An address without a record: the agent's own words.
    await page.goto("/miners/127.0.71.200");
    await page.getByText("Miner with IP 127.0.71.200 not found").waitFor();
    await page.close();
  });

  it("lists the queue on the operations page and shows a refused command with the agent's text", async () => {
    const page = await farm.page();
    await page.goto("/operations");
    await page.getByTestId("ops-empty").waitFor();

    // A locator LED job held back ten minutes: queued, not yet due.
    const held = await farm.api("POST", "/api/miners/led_on", { ips: ["127.0.71.4"], delay: 600 });
    assert.equal(held.status, 201, held.text);
    const [jobId] = held.json.job_ids;
    const row = page.locator(`tr[data-job="${jobId}"]`);
    await row.waitFor();
    assert.equal(await row.getAttribute("data-ip"), "127.0.71.4");
    const cells = await row.locator("td").allTextContents();
    assert.equal(cells[0], "Индикатор вкл.");
    assert.equal(cells[2], "Ряд 71");
    const ops = (await farm.api("GET", "/api/operations")).json.data;
    const job = ops.find((o) => String(o.id) === jobId);
    const local = (s) => new Date(s * 1000).toLocaleTimeString("ru-RU", { timeZone: process.env.TZ || "UTC" });
    assert.match(cells[3], new RegExp(local(job.created_at)));
    assert.match(cells[4], new RegExp(local(job.available_at)));

    // The same command for that miner and another: the agent refuses the
    // duplicate and still queues the other one.
    await page.goto("/miners");
    await page.locator(`tr[data-ip="127.0.71.4"] input[type=checkbox]`).click();
    await page.locator(`tr[data-ip="127.0.71.5"] input[type=checkbox]`).click();
    await page.locator('[data-testid=commands] button[data-command="led_on"]').click();
    await page.locator("dialog[open] button.primary").click();
    const outcome = page.getByTestId("command-outcome");
    const refused = outcome.locator('[data-ip="127.0.71.4"]');
    await waitFor(async () => (await refused.getAttribute("data-phase")) !== "sending", { what: "the agent's answer" });
    assert.equal(await refused.getAttribute("data-phase"), "refused");
    const duplicate = "Задача indicator_on для майнера 127.0.71.4 уже поставлена и ещё не выполнена";
    assert.match(await refused.textContent(), new RegExp(duplicate));
    await outcome.getByRole("alert").getByText(duplicate).waitFor();
    await waitFor(async () => (await outcome.locator('[data-ip="127.0.71.5"]').getAttribute("data-phase")) === "done", {
      timeout: 60000,
      what: "the other miner's LED job to be done",
    });
    await waitFor(async () => (await farm.simGet("/miners/127.0.71.5")).led === true, { what: "the LED of 127.0.71.5 on" });
    assert.equal((await farm.simGet("/miners/127.0.71.4")).led, false);
    await page.close();
  });

  it("keeps 5,000 miners virtual: few rows in the page, the last ones reachable", async () => {
    const [record] = await redis(farm.redisPort, [["GET", `miner:${SIM_FIRST}`]]);
    assert.ok(record, "the agent stored no record for the first simulated miner");
    const base = JSON.parse(record);
    const ips = Array.from({ length: 5000 }, (_, i) => {
      const n = i + 1;
      return `127.1.${n >> 8}.${n & 255}`;
    });
    const replies = await redis(
      farm.redisPort,
      ips.map((ip) => ["SET", `miner:${ip}`, JSON.stringify({ ...base, ip }), "EX", "3600"]),
    );
    assert.ok(replies.every((r) => r === "OK"));
    const total = 5000 + SIM_COUNT;
    const last = ips[ips.length - 1];

    const a0 = Date.now();
    const listed = await farm.api("GET", "/api/miners");
    const apiMs = Date.now() - a0;
    assert.equal(listed.json.total, total);

    const page = await farm.page();
    const t0 = Date.now();
    await page.goto("/miners");
    await page.locator(`[data-testid=miners-total][data-total="${total}"]`).waitFor({ timeout: 60000 });
    const tTotal = Date.now() - t0;
    await page.locator("tr[data-ip]").first().waitFor();
    const tFirst = Date.now() - t0;
    const tScroll0 = Date.now();
    await page.getByTestId("virtual-rows").evaluate((el) => {
      el.scrollTop = el.scrollHeight;
    });
    await page.locator(`tr[data-ip="${last}"]`).waitFor();
    const tScroll = Date.now() - tScroll0;
    const tUsable = Date.now() - t0;
    const rows = await page.locator("tr[data-ip]").count();
    // A reload of the list (every 10 s) keeps the scroll position.
    const scrolled = await page.getByTestId("virtual-rows").evaluate((el) => el.scrollTop);
    await page.waitForResponse((r) => r.url().endsWith("/api/miners"), { timeout: 15000 });
    await page.waitForTimeout(500);
    assert.equal(await page.getByTestId("virtual-rows").evaluate((el) => el.scrollTop), scrolled);
    assert.ok(await page.locator(`tr[data-ip="${last}"]`).isVisible());
    // Measured inside the page: the click until the next frame after the render.
    const tSort = await page.evaluate(async () => {
      const t = performance.now();
      document.querySelector('th[data-sort="power"]').click();
      await new Promise((r) => setTimeout(r, 0));
      await new Promise((r) => requestAnimationFrame(() => r()));
      return Math.round(performance.now() - t);
    });
    await page.locator('th[data-sort="power"][aria-sort="ascending"]').waitFor();
    await page.locator('th[data-sort="ip"]').click();
    await page.locator('th[data-sort="ip"][aria-sort="ascending"]').waitFor();
    const fetchTiming = await page.evaluate(() => {
      const e = performance.getEntriesByType("resource").find((r) => r.name.endsWith("/api/miners"));
      return e ? `request sent at ${e.startTime.toFixed(0)} ms, answered in ${(e.responseEnd - e.startTime).toFixed(0)} ms` : "no timing";
    });
    const heapMb = await page.evaluate(() => (performance.memory ? performance.memory.usedJSHeapSize / 1e6 : NaN));
    console.log(
      `5,000 miners (${total} in all): total shown ${tTotal} ms, first rows ${tFirst} ms, ` +
        `scroll to the end ${tScroll} ms, usable after ${tUsable} ms; ${rows} row elements in the DOM; ` +
        `re-sort by power ${tSort} ms; JS heap ${heapMb.toFixed(0)} MB; in the page: ${fetchTiming}; GET /api/miners alone ${apiMs} ms for ${(listed.text.length / 1e6).toFixed(1)} MB`,
    );
    assert.ok(rows > 10 && rows < 200, `${rows} row elements`);

    // Filters and sorting work on the whole list, and the query keeps them.
    await page.getByTestId("filter-search").fill("127.1.19.");
    await waitFor(async () => (await page.getByTestId("miners-total").getAttribute("data-shown")) === "137", {
      what: "the search to leave 127.1.19.0–136",
    });
    await page.locator('th[data-sort="ip"]').click();
    await page.locator(`tr[data-ip="${last}"]`).waitFor();
    await page.reload();
    await page.locator(`tr[data-ip="${last}"]`).waitFor({ timeout: 60000 });
    assert.match(page.url(), /q=127\.1\.19\./);
    assert.match(page.url(), /dir=desc/);
    await page.getByTestId("select-filtered").click();
    assert.equal(await page.getByTestId("selected-count").getAttribute("data-count"), "137");
    assert.deepEqual(farm.pageErrors ?? [], []);
    await page.close();
  });
});
