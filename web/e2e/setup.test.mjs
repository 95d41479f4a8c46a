// The set-up pages against the real agent: subnetworks typed into the form
// bring the simulated miners in, the schedule is drawn and saved in Unix
// seconds, a Telegram token goes in and never comes back out, and the
// maintenance page shows the version, the logs and a reboot it never sends.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { after, before, describe, it } from "node:test";
import { Farm, waitFor, webRoot } from "./support/farm.mjs";

const RANGE = "127.0.72.0/24";
const MINERS = ["127.0.72.1", "127.0.72.2", "127.0.72.3", "127.0.72.4"];
const TOKEN = "7012345678:AAH-setup-test-token";

// The Miners page is someone else's; its rows carry data-ip once it is
// committed.
const minersPageHasRows = () => {
  try {
    return execFileSync("git", ["show", "HEAD:web/src/pages/Miners.tsx"], { cwd: webRoot, encoding: "utf8" }).includes("data-ip");
  } catch {
    return false;
  }
};

describe("set-up pages", () => {
  const farm = new Farm({ miners: { count: 4, first: MINERS[0] } });
  let page;
  let subnetId;
  // Every write the browser sends to the agent, as "METHOD /path".
  const writes = [];

  before(async () => {
    await farm.start();
    // The agent answers before its tables exist.
    await waitFor(async () => (await farm.api("GET", "/api/configs/subnetworks")).status === 200, {
      what: "the agent's tables",
    });
    page = await farm.page();
    page.on("request", (r) => {
      if (r.method() !== "GET" && new URL(r.url()).pathname.startsWith("/api/"))
        writes.push(`${r.method()} ${new URL(r.url()).pathname}`);
    });
  });

  after(async () => {
    await farm.stop();
  });

  const subnetForm = () => page.getByTestId("subnet-form");
  const typeNetwork = async (ip) => {
    if (!(await subnetForm().isVisible())) await page.getByTestId("subnet-add").click();
    await subnetForm().locator('input[name="ip"]').fill(ip);
    await page.getByTestId("subnet-save").click();
  };

  it("registers the simulator range typed into the form, and its miners appear", async () => {
    await page.goto("/subnetworks");
    await page.getByTestId("subnet-empty").waitFor();
    await page.getByTestId("subnet-add").click();
    await subnetForm().locator('input[name="name"]').fill("Ряд A");
    // No password: each make's own default (the simulated stock and VNish
    // miners want different ones).
    await typeNetwork(RANGE);
    await page.locator(`tr[data-network="${RANGE}"]`).waitFor();
    await page.getByText(`Подсеть ${RANGE} успешно создана`).waitFor();
    assert.equal(await page.locator(`tr[data-network="${RANGE}"] td.num`).innerText(), "256");

    const list = (await farm.api("GET", "/api/configs/subnetworks")).json;
    assert.equal(list.length, 1);
    assert.deepEqual({ ip: list[0].ip, name: list[0].name, enable: list[0].enable }, { ip: RANGE, name: "Ряд A", enable: true });
    assert.ok(!("password" in list[0]));
    subnetId = list[0].id;

    if (minersPageHasRows()) {
      await page.goto("/miners");
      for (const ip of MINERS) await page.locator(`[data-ip="${ip}"]`).waitFor({ timeout: 90000 });
    } else {
      let known = [];
      await waitFor(
        async () => {
          known = Object.keys((await farm.api("GET", "/api/miners")).json?.data ?? {});
          return MINERS.every((ip) => known.includes(ip));
        },
        { timeout: 90000, interval: 500, what: "the simulated miners in /api/miners" },
      ).catch((e) => {
        throw new Error(`${e.message}; known: ${known.join(", ")}`);
      });
    }
  });

  it("refuses networks the agent would store but never scan, sending nothing", async () => {
    await page.goto("/subnetworks");
    await page.locator(`tr[data-network="${RANGE}"]`).waitFor();
    const before = writes.length;
    const cases = [
      ["10.0.0.0/8", "Сеть /8 слишком велика"],
      ["10.0.0.300/24", "Это не IPv4-сеть"],
      ["10.0.0.5/24", "Укажите адрес сети: 10.0.0.0/24."],
    ];
    for (const [ip, error] of cases) {
      await typeNetwork(ip);
      const shown = subnetForm().locator(".field.invalid .field-error");
      await shown.waitFor();
      assert.ok((await shown.innerText()).includes(error), `${ip}: ${await shown.innerText()}`);
    }
    assert.deepEqual(writes.slice(before), []);
    assert.deepEqual((await farm.api("GET", "/api/configs/subnetworks")).json.map((s) => s.ip), [RANGE]);
  });

  it("shows the agent's refusal of a duplicate network in its own words", async () => {
    // Same text again: the form's checks pass, the agent refuses.
    await typeNetwork(RANGE);
    const alert = subnetForm().getByRole("alert");
    await alert.waitFor();
    assert.equal(await alert.innerText(), `Подсеть ${RANGE} уже существует.`);
    assert.equal(await subnetForm().locator(".field-error").count(), 0);
    assert.equal((await farm.api("GET", "/api/configs/subnetworks")).json.length, 1);
    await subnetForm().getByRole("button", { name: "Отмена" }).click();
  });

  it("adds a window on the timeline, saves it in Unix seconds, and refuses one that ends before it starts", async () => {
    await page.goto("/schedule");
    const strip = page.locator(`[data-testid="sched-strip"][data-subnet="${subnetId}"]`);
    await strip.waitFor();
    // A click at the strip's middle opens a new window from local noon.
    const box = await strip.boundingBox();
    await page.mouse.click(box.x + box.width * 0.52, box.y + box.height / 2);
    const editor = page.getByTestId("sched-editor");
    const today = await page.evaluate(() => {
      const d = new Date();
      const p = (n) => String(n).padStart(2, "0");
      return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
    });
    assert.equal(await editor.locator('input[name="start"]').inputValue(), `${today}T12:00`);
    assert.equal(await editor.locator('input[name="end"]').inputValue(), `${today}T13:00`);

    // Tomorrow 22:00 to the day after 01:30, work.
    const [start, end] = await page.evaluate(() => {
      const d = new Date();
      const p = (n) => String(n).padStart(2, "0");
      const text = (x) => `${x.getFullYear()}-${p(x.getMonth() + 1)}-${p(x.getDate())}`;
      const a = new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1);
      const b = new Date(d.getFullYear(), d.getMonth(), d.getDate() + 2);
      return [`${text(a)}T22:00`, `${text(b)}T01:30`];
    });
    const expected = await page.evaluate(([s, e]) => [new Date(s).getTime() / 1000, new Date(e).getTime() / 1000], [start, end]);
    await editor.locator('select[name="power"]').selectOption("1");
    await editor.locator('input[name="start"]').fill(start);
    await editor.locator('input[name="end"]').fill(end);
    await page.getByTestId("sched-apply").click();
    await page.getByTestId("sched-unsaved").waitFor();
    // On tomorrow's strip it is drawn, cut at midnight.
    await page.getByRole("button", { name: "Вперёд" }).click();
    const block = strip.getByTestId("sched-block");
    await block.waitFor();
    assert.match((await block.getAttribute("class")) ?? "", /sched-work.*cut-end/);
    assert.equal((await farm.api("GET", "/api/scheduler")).json.length, 0, "nothing stored before the save");

    await page.getByTestId("sched-save").click();
    await page.getByText("Расписание успешно обновлено").waitFor();
    const stored = (await farm.api("GET", "/api/scheduler")).json;
    assert.equal(stored.length, 1);
    assert.deepEqual(
      { subnet: stored[0].id_ip_addr, power: stored[0].power_state, start: stored[0].start_time, end: stored[0].end_time },
      { subnet: subnetId, power: 1, start: expected[0], end: expected[1] },
    );

    // A window that ends before it starts never leaves the form.
    const before = writes.length;
    await strip.click({ position: { x: 5, y: 5 } });
    await editor.locator('input[name="start"]').fill(start.replace("T22:00", "T10:00"));
    await editor.locator('input[name="end"]').fill(start.replace("T22:00", "T09:00"));
    await page.getByTestId("sched-apply").click();
    await editor.getByText("Окно должно заканчиваться позже, чем начинается.").waitFor();
    assert.equal(await page.getByTestId("sched-unsaved").count(), 0);
    assert.equal(await page.getByTestId("sched-row").count(), 1);
    assert.deepEqual(writes.slice(before), []);
    assert.equal((await farm.api("GET", "/api/scheduler")).json.length, 1);
  });

  it("takes a Telegram token that is never shown back and stays stored when other settings are saved", async () => {
    await page.goto("/settings");
    const form = page.getByTestId("settings-main");
    const token = form.locator('input[name="telegram_token"]');
    await token.fill(TOKEN);
    await page.getByTestId("settings-save").click();
    await form.getByText("Конфигурация успешно обновлена.").waitFor();
    assert.equal(await token.inputValue(), "");

    await page.reload();
    await token.waitFor();
    assert.equal(await token.inputValue(), "");
    assert.equal(await token.getAttribute("placeholder"), "задан (введите новый, чтобы заменить)");
    assert.equal(await token.getAttribute("type"), "password");
    assert.ok(!(await page.content()).includes(TOKEN));
    assert.equal((await farm.api("GET", "/api/configs/main")).json.telegram_token, "");

    // Another tab's save sends the token empty, which keeps it: after a
    // restart the notifications sender finds a token and stops at the
    // missing chat id instead.
    await page.getByTestId("tab-mqtt").click();
    await page.getByTestId("settings-mqtt").locator('input[name="mqtt_address"]').fill("127.0.0.1");
    await page.getByTestId("settings-save").click();
    await page.getByText("Конфигурация успешно обновлена.").waitFor();
    const seen = (await farm.logLines()).length;
    await farm.restartAgent();
    const since = async () => (await farm.logLines()).slice(seen);
    await waitFor(async () => (await since()).some((l) => l.includes("Telegram chat id (NOTIFICATIONS_TG_ID) не задан")), {
      timeout: 30000,
      interval: 300,
      what: "the sender to find the stored token",
    });
    const lines = await since();
    assert.ok(!lines.some((l) => l.includes("Telegram token (NOTIFICATIONS_TG_TOKEN) не задан")));
    assert.ok(!(await farm.logLines()).some((l) => l.includes(TOKEN)), "the token is never logged");
  });

  it("shows the version and the logs, and a reboot asked for is cancelled without a request", async () => {
    await page.goto("/maintenance");
    const version = (await farm.api("GET", "/api/agent/firmware/current")).json.version;
    await page.getByTestId("mt-current").getByText(version).waitFor();

    const before = writes.length;
    await page.getByTestId("mt-reboot").click();
    const dialog = page.locator("dialog[open]");
    await dialog.getByText("Перезагрузить контроллер?").waitFor();
    await dialog.getByRole("button", { name: "Отмена" }).click();
    await dialog.waitFor({ state: "detached" });
    await page.getByTestId("mt-update").click();
    await page.locator("dialog[open]").getByRole("button", { name: "Отмена" }).click();
    await page.locator("dialog[open]").waitFor({ state: "detached" });
    assert.deepEqual(writes.slice(before), []);

    // Today's file: the agent's start line is in it, and the level filter
    // leaves only warnings and worse.
    const box = page.getByTestId("mt-log-lines");
    await box.getByText(`Velkor Agent ${version}`).first().waitFor();
    await page.getByTestId("mt-logfile").locator('select[name="level"]').selectOption("WARNING");
    const levels = await box.locator(".logline").evaluateAll((els) => els.map((e) => e.dataset.level));
    assert.ok(levels.length > 0);
    assert.ok(levels.every((l) => ["WARNING", "ERROR", "CRITICAL"].includes(l)), levels.join());
    // A day without a file: the agent's own words.
    await page.getByTestId("mt-logfile").locator('input[name="date"]').fill("2020-01-02");
    await page.getByTestId("mt-log-show").click();
    await page.getByTestId("mt-logfile").getByText("Файл логов за 2020-01-02 не найден").waitFor();

    // The live log shows lines written after the page opened: a refused
    // subnetwork change logs nothing, so make one the agent does log.
    const live = page.locator(".livelog-lines");
    await page.locator(".livelog").getByText("подключено").waitFor();
    const marker = "127.0.72.0/25";
    await farm.api("POST", "/api/configs/subnetworks", { ip: marker, enable: false });
    await live.getByText(`Подсеть ${marker}`).first().waitFor({ timeout: 30000 });
  });

  it("changes, switches off and deletes a subnetwork, deletion only once confirmed", async () => {
    const marker = "127.0.72.0/25";
    await page.goto("/subnetworks");
    const row = page.locator(`tr[data-network="${marker}"]`);
    await row.getByTestId("subnet-edit").click();
    // The password is set only when a subnetwork is added: the edit form
    // says so rather than taking one it would drop.
    assert.equal(await subnetForm().locator('input[name="password"]').isDisabled(), true);
    await subnetForm().locator('input[name="name"]').fill("Стойка 3");
    await subnetForm().locator('input[name="enable"]').check();
    await page.getByTestId("subnet-save").click();
    await page.getByText(`Подсеть ${marker} успешно обновлена`).waitFor();
    const stored = () => farm.api("GET", "/api/configs/subnetworks").then((r) => r.json.find((x) => x.ip === marker));
    assert.deepEqual({ name: (await stored()).name, enable: (await stored()).enable }, { name: "Стойка 3", enable: true });

    await row.getByTestId("subnet-enable").uncheck();
    await waitFor(async () => (await stored()).enable === false, { what: "the subnetwork switched off" });

    await row.getByTestId("subnet-delete").click();
    await page.locator("dialog[open]").getByRole("button", { name: "Отмена" }).click();
    assert.ok(await stored(), "kept after cancel");
    await row.getByTestId("subnet-delete").click();
    await page.locator("dialog[open]").getByRole("button", { name: "Удалить" }).click();
    await page.getByText(`Подсеть ${marker} успешно удалена`).waitFor();
    await row.waitFor({ state: "detached" });
    assert.equal(await stored(), undefined);
  });

  it("keeps notification settings and the ignored addresses", async () => {
    await page.goto("/notifications");
    const settings = page.getByTestId("notif-settings");
    await settings.locator('input[name="min_runtime_minutes"]').fill("-5");
    await settings.getByRole("button", { name: "Сохранить" }).click();
    await settings.locator(".field-error").waitFor();
    await settings.locator('input[name="min_runtime_minutes"]').fill("15");
    await settings.locator('input[name="send_warnings"]').uncheck();
    await settings.getByRole("button", { name: "Сохранить" }).click();
    await settings.getByText("Сохранено.").waitFor();
    const data = (await farm.api("GET", "/api/configs/notifications/")).json.data;
    assert.deepEqual(data, { ...data, send_warnings: false, min_runtime_minutes: 15 });

    const box = page.getByTestId("notif-ignored");
    const add = async (ip) => {
      await box.locator('input[name="ip_addr"]').fill(ip);
      await box.getByRole("button", { name: "Добавить адрес" }).click();
    };
    await add("127.0.72.999");
    await box.locator(".field-error").waitFor();
    await box.locator('input[name="comment"]').fill("ремонт");
    await add("127.0.72.3");
    await box.locator('tr[data-ip="127.0.72.3"]').waitFor();
    // The same address again: the agent's conflict text.
    await add("127.0.72.3");
    await box.getByRole("alert").getByText("IP уже существует").waitFor();
    const listed = () => farm.api("GET", "/api/configs/notifications/ignored_ips").then((r) => r.json.data);
    assert.deepEqual((await listed()).map((x) => [x.ip_addr, x.comment, x.enabled]), [["127.0.72.3", "ремонт", true]]);

    await box.locator('tr[data-ip="127.0.72.3"] input[type="checkbox"]').uncheck();
    await waitFor(async () => (await listed())[0].enabled === false, { what: "the entry switched off" });

    await box.locator('tr[data-ip="127.0.72.3"]').getByTestId("notif-delete").click();
    await page.locator("dialog[open]").getByRole("button", { name: "Удалить" }).click();
    await box.locator('tr[data-ip="127.0.72.3"]').waitFor({ state: "detached" });
    assert.deepEqual(await listed(), []);
  });

  it("clears the cache only once confirmed, and the miners come back", async () => {
    // The agent flushes the Redis it is configured with: this farm's own.
    let asked = 0;
    page.on("request", (r) => {
      if (new URL(r.url()).pathname === "/api/configs/main/clear/cache") asked++;
    });
    await page.goto("/maintenance");
    await page.getByTestId("mt-cache").click();
    await page.locator("dialog[open]").getByRole("button", { name: "Отмена" }).click();
    await page.locator("dialog[open]").waitFor({ state: "detached" });
    assert.equal(asked, 0);
    await page.getByTestId("mt-cache").click();
    await page.locator("dialog[open]").getByRole("button", { name: "Очистить кэш" }).click();
    await page.getByRole("status").getByText("Все данные в Redis успешно очищены во всех базах (0–3).").waitFor();
    assert.equal(asked, 1);
    await waitFor(
      async () => {
        const known = Object.keys((await farm.api("GET", "/api/miners")).json?.data ?? {});
        return MINERS.every((ip) => known.includes(ip));
      },
      { timeout: 60000, interval: 500, what: "the miners read again" },
    );
  });
});
