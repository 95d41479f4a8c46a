// The field pages against the real agent, broker and field simulator:
// temperature sensors and their group set up through the Sensors page, the
// agent restarted so its MQTT subscriber follows them, readings and a chart
// seen on the page; a drive and its controller registered through the
// Drives page and a frequency sent from it that the simulated drive gets;
// an agent refusal that the form's own checks let through, shown as worded.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { Farm, waitFor } from "./support/farm.mjs";

const PREFIX = "webfield";

describe("field pages", () => {
  let farm;
  let page;

  before(async () => {
    farm = await new Farm({ field: { perKind: 2, drives: 1, prefix: PREFIX } }).start();
    // The agent answers before its database is laid out ("no such table"
    // for a moment): retry the switch until it sticks.
    await waitFor(() => farm.enableMqtt().then(() => true), { timeout: 30000, what: "MQTT to be switched on" });
    page = await farm.page();
  });

  after(async () => {
    await farm?.stop();
  });

  // Waits for `locator`; when the page shows the agent's failure instead,
  // fails with the agent's words.
  async function shown(locator, what) {
    const problem = page.locator('.note.error, [data-stale="true"]').first();
    const found = locator.first().waitFor().then(() => null);
    const failed = problem.waitFor().then(() => problem.innerText());
    found.catch(() => {});
    failed.catch(() => {});
    const text = await Promise.race([found, failed]);
    if (text) throw new Error(`${what}: the page shows "${text}"`);
  }

  async function fillDialog(testId, values) {
    const dialog = page.getByTestId(testId);
    for (const [name, value] of Object.entries(values)) {
      const input = dialog.locator(`[name="${name}"]`);
      if ((await input.evaluate((el) => el.tagName)) === "SELECT") await input.selectOption({ label: value });
      else await input.fill(value);
    }
    return dialog;
  }

  it("creates a temperature group and two sensors from the page, checking topics first", async () => {
    await page.goto("/sensors?kind=temperature");
    // No group yet: a sensor has nowhere to go.
    await shown(page.getByText("Групп пока нет."), "the empty group list");
    assert.equal(await page.getByTestId("sensor-add").isDisabled(), true);

    await page.getByTestId("group-add").click();
    let dialog = await fillDialog("group-form", {
      name: "Зал А",
      success_temp_min: "15",
      success_temp_max: "35",
      warning_temp_min: "40",
      warning_temp_max: "10",
    });
    await dialog.getByTestId("form-submit").click();
    // The warning band's bounds are the wrong way round: refused here, as the agent would store them.
    await dialog.locator(".field-error", { hasText: "Верхняя граница меньше нижней." }).waitFor();
    assert.equal((await farm.api("GET", "/api/configs/temperature_sensors/groups")).json.length, 0);
    await fillDialog("group-form", { warning_temp_min: "10", warning_temp_max: "40" });
    await dialog.getByTestId("form-submit").click();
    await page.locator("[data-group-id]", { hasText: "Зал А" }).waitFor();

    await page.getByTestId("sensor-add").click();
    dialog = await fillDialog("sensor-form", { name: "Стойка 1", topic: `${PREFIX}/temperature/#` });
    await dialog.getByTestId("form-submit").click();
    await dialog.locator(".field-error", { hasText: "символы + и #" }).waitFor();
    assert.equal((await farm.api("GET", "/api/configs/temperature_sensors")).json.length, 0);
    await fillDialog("sensor-form", { topic: `${PREFIX}/temperature/1` });
    await dialog.getByTestId("form-submit").click();
    await page.locator("[data-sensor-id]", { hasText: "Стойка 1" }).waitFor();

    await page.getByTestId("sensor-add").click();
    dialog = await fillDialog("sensor-form", { name: "Стойка 2", topic: `${PREFIX}/temperature/2` });
    await dialog.getByTestId("form-submit").click();
    await page.locator("[data-sensor-id]", { hasText: "Стойка 2" }).waitFor();

    // The subscriber reads its sensors at start: the page says so.
    await page.getByTestId("restart-note").waitFor();
    const stored = (await farm.api("GET", "/api/configs/temperature_sensors")).json;
    assert.deepEqual(
      stored.map((s) => [s.name, s.topic, s.unit, s.enable, s.group_name]),
      [
        ["Стойка 1", `${PREFIX}/temperature/1`, "C", true, "Зал А"],
        ["Стойка 2", `${PREFIX}/temperature/2`, "C", true, "Зал А"],
      ],
    );
  });

  it("registers a PID controller and its drive from the page, topics filled from a prefix", async () => {
    await page.goto("/drives");
    await page.getByTestId("pid-add").click();
    let dialog = await fillDialog("pid-form", { name: "pid-1", prefix: `${PREFIX}/pid/1` });
    await dialog.getByTestId("fill-topics").click();
    await dialog.getByTestId("form-submit").click();
    await page.locator("[data-pid-id]", { hasText: "pid-1" }).waitFor();

    await page.getByTestId("drive-add").click();
    dialog = await fillDialog("drive-form", {
      name: "drive-1",
      min_frequency: "10",
      max_frequency: "45",
      pid_controller_id: "pid-1",
      prefix: `${PREFIX}/drive/1`,
    });
    await dialog.getByTestId("fill-topics").click();
    await dialog.getByTestId("form-submit").click();
    await page.locator("[data-drive-config-id]", { hasText: "drive-1" }).waitFor();

    const drives = (await farm.api("GET", "/api/configs/frequency_changers")).json;
    assert.equal(drives.length, 1);
    assert.equal(drives[0].pid_controller_name, "pid-1");
    assert.equal(drives[0].topic_frequency_set, `${PREFIX}/drive/1/frequency_set`);
    assert.equal(drives[0].topic_error_get, `${PREFIX}/drive/1/error_get`);
    const pids = (await farm.api("GET", "/api/configs/pid_controllers")).json;
    assert.equal(pids[0].topic_differential_coefficient_get, `${PREFIX}/pid/1/differential_coefficient_get`);
  });

  it("shows the sensors' readings in their band after a restart, and draws a chart", async () => {
    await farm.restartAgent();
    await page.goto("/sensors?kind=temperature");
    const rows = page.locator("[data-sensor-id]");
    await waitFor(
      async () => {
        const stale = page.locator('[data-stale="true"]');
        if (await stale.count()) throw new Error(`the page shows "${await stale.first().innerText()}"`);
        const values = await rows.evaluateAll((trs) => trs.map((tr) => tr.dataset.value));
        return values.length === 2 && values.every((v) => v !== "");
      },
      { timeout: 30000, what: "both sensors to show a reading" },
    );
    // The simulator's temperatures (22–30 °C) lie inside the group's 15–35 band.
    const levels = await page.locator("[data-sensor-id] [data-level]").evaluateAll((els) => els.map((e) => e.dataset.level));
    assert.deepEqual(levels, ["ok", "ok"]);

    await rows.first().getByTestId("sensor-chart").click();
    await page.getByTestId("window-1h").click();
    assert.match(page.url(), /kind=temperature/);
    assert.match(page.url(), /window=1h/);
    const plot = page.getByTestId("sensor-chart-plot");
    await waitFor(
      async () => {
        const problem = page.getByTestId("sensor-chart-card").locator(".note.error");
        if (await problem.count()) throw new Error(`the chart shows "${await problem.first().innerText()}"`);
        return Number(await plot.getAttribute("data-points")) > 0;
      },
      {
        timeout: 30000,
        what: "the chart to have points",
      },
    );
    await plot.locator(".uplot canvas").waitFor();
    const size = await plot.locator(".uplot canvas").evaluate((c) => [c.width, c.height]);
    assert.ok(size[0] > 100 && size[1] > 100, `canvas ${size}`);
  });

  it("sends a frequency from the page; the answer shows and the drive gets it", async () => {
    await page.goto("/drives");
    await shown(page.locator("[data-drive-id]"), "the drive's live card");
    await page.locator("[data-drive-id]").first().click();
    const control = page.getByTestId("drive-control");
    const form = control.getByTestId("cmd-frequency");
    // Outside this drive's 10–45 Hz: refused before sending.
    await form.locator("input").fill("48");
    await form.locator("button").click();
    await form.locator(".field-error", { hasText: "не больше 45" }).waitFor();
    await form.locator("input").fill("30,5");
    await form.locator("button").click();
    await control.getByTestId("command-answer").getByText("Задача на установку частоты 30.5 создана").waitFor();

    const drive = await waitFor(
      async () => {
        const d = await farm.fieldGet("/drives/drive-1");
        return d.history.some((h) => h.topic === `${PREFIX}/drive/1/frequency_set`) && d;
      },
      { timeout: 20000, what: "the drive to receive the frequency" },
    );
    const sent = drive.history.filter((h) => h.topic === `${PREFIX}/drive/1/frequency_set`);
    assert.equal(sent.at(-1).payload, "6100.0");
    assert.equal(drive.setpoint, 30.5);

    await control.getByTestId("cmd-pid-manual").click();
    await control
      .getByTestId("command-answer")
      .getByText("Задача на изменение режима на ручное управление создана")
      .waitFor();
    await waitFor(async () => (await farm.fieldGet("/controllers/pid-1")).enabled === false, {
      what: "the controller to switch to manual",
    });
  });

  it("shows the agent's own refusal of a duplicate meter number", async () => {
    await page.goto("/meters");
    for (const topic of [`${PREFIX}/meter/a`, `${PREFIX}/meter/b`]) {
      await page.getByTestId("meter-add").click();
      const dialog = await fillDialog("meter-form", {
        number: "7",
        topic,
        transformation_ratio: "40",
        max_kwh: "150",
      });
      await dialog.getByTestId("form-submit").click();
      if (topic.endsWith("a")) await page.locator("[data-number='7']").waitFor();
      else await dialog.getByRole("alert").getByText("Электрический счетчик с номером 7 уже существует.").waitFor();
    }
    assert.equal((await farm.api("GET", "/api/configs/elmeters/topics")).json.length, 1);
    assert.deepEqual(farm.pageErrors ?? [], []);
  });
});
