import { describe, expect, it } from "vitest";
import {
  agentWallClock,
  bandLevel,
  checkNumber,
  checkTopic,
  frequencyLimits,
  groupBands,
  localInputToUnix,
  unixToLocalInput,
  windowRange,
} from "../src/field/logic";

describe("chart windows", () => {
  const now = Date.UTC(2026, 11, 15, 21, 30, 0) + 750; // a fraction of a second is dropped
  const nowS = Math.floor(now / 1000);

  it.each([
    ["1h", 3600],
    ["6h", 6 * 3600],
    ["24h", 86400],
    ["7d", 7 * 86400],
  ] as const)("%s ends now and spans %i s", (key, span) => {
    expect(windowRange(key, now)).toEqual({ range: { start: nowS - span, end: nowS } });
  });

  it("takes custom dates on the local clock and refuses missing or reversed ones", () => {
    const from = "2026-12-01T08:00";
    const to = "2026-12-02T08:30";
    const r = windowRange("custom", now, from, to);
    expect(r).toEqual({
      range: {
        start: new Date(2026, 11, 1, 8, 0).getTime() / 1000,
        end: new Date(2026, 11, 2, 8, 30).getTime() / 1000,
      },
    });
    expect(windowRange("custom", now, "", to)).toEqual({ error: "customMissing" });
    expect(windowRange("custom", now, to, from)).toEqual({ error: "customOrder" });
    expect(windowRange("custom", now, from, from)).toEqual({ error: "customOrder" });
  });

  it("round-trips input text and refuses impossible dates", () => {
    expect(unixToLocalInput(localInputToUnix("2026-03-09T07:05")!)).toBe("2026-03-09T07:05");
    expect(localInputToUnix("2026-02-31T10:00")).toBeNull();
    expect(localInputToUnix("yesterday")).toBeNull();
  });
});

describe("band colouring", () => {
  const group = {
    id: 1,
    name: "A",
    success_temp_min: 18,
    success_temp_max: 27,
    warning_temp_min: 15,
    warning_temp_max: 32,
  };
  const bands = groupBands(group, "temperature");

  it.each([
    [22, "ok"],
    [18, "ok"], // bounds belong to the band
    [27, "ok"],
    [27.01, "warning"],
    [15, "warning"],
    [32, "warning"],
    [14.99, "bad"],
    [40, "bad"],
    [null, "none"],
    [Number.NaN, "none"],
  ] as const)("%s is %s", (value, level) => {
    expect(bandLevel(value, bands)).toBe(level);
  });

  it("reads the humidity group's own keys, and says nothing without bounds", () => {
    const h = groupBands(
      { id: 2, name: "B", success_humidity_min: 30, success_humidity_max: 60, warning_humidity_min: 20, warning_humidity_max: 70 },
      "humidity",
    );
    expect(bandLevel(65, h)).toBe("warning");
    expect(bandLevel(22, null)).toBe("none");
    expect(bandLevel(22, groupBands({ id: 3, name: "C" }, "temperature"))).toBe("none");
  });
});

describe("number and topic checks", () => {
  it.each([
    ["25", {}, { value: 25 }],
    [" 30,5 ", {}, { value: 30.5 }],
    ["-1e-5", {}, { value: -0.00001 }],
    ["", {}, { error: "required" }],
    ["abc", {}, { error: "notNumber" }],
    ["12abc", {}, { error: "notNumber" }],
    ["Infinity", {}, { error: "notNumber" }],
    ["1e999", {}, { error: "notNumber" }],
    ["2.7", { whole: true }, { error: "notWhole" }],
    ["0", { whole: true, min: 1 }, { error: "tooSmall", limit: 1 }],
    ["50.5", { min: 0, max: 50 }, { error: "tooLarge", limit: 50 }],
    ["50", { min: 0, max: 50 }, { value: 50 }],
  ] as const)("%j with %j", (text, rule, expected) => {
    expect(checkNumber(text, rule)).toEqual(expected);
  });

  it("narrows a frequency to the drive's own limits when they make sense", () => {
    expect(frequencyLimits(10, 45)).toEqual({ min: 10, max: 45 });
    expect(frequencyLimits(null, 60)).toEqual({ min: 0, max: 50 });
    expect(frequencyLimits(40, 20)).toEqual({ min: 0, max: 50 });
  });

  it.each([
    ["site/temp/1", { value: "site/temp/1" }],
    ["", { error: "required" }],
    [" site/temp/1", { error: "topicBlank" }],
    ["site/my temp", { error: "topicBlank" }],
    ["site/+/1", { error: "topicWildcard" }],
    ["site/#", { error: "topicWildcard" }],
  ] as const)("topic %j", (text, expected) => {
    expect(checkTopic(text)).toEqual(expected);
  });
});

it("shows the agent's wall-clock date-times as they read", () => {
  expect(agentWallClock("Tue, 15 Dec 2026 21:05:09 GMT")).toBe("15.12.2026 21:05");
  expect(agentWallClock(null)).toBe("—");
});

describe("field texts", () => {
  // Keys built at run time, and keys chosen in ternaries, which a plain
  // t("...") scan does not see.
  it("hold every key the field pages name or build", async () => {
    const { hasText } = await import("../src/i18n");
    const { sensorKinds, driveTopics, pidTopics } = await import("../src/field/api");
    const { windowKeys } = await import("../src/field/logic");
    const sources = import.meta.glob(
      ["../src/pages/{Sensors,Meters,Drives}.tsx", "../src/components/Chart.tsx", "../src/field/*.{ts,tsx}"],
      { query: "?raw", import: "default", eager: true },
    ) as Record<string, string>;
    expect(Object.keys(sources).length).toBeGreaterThanOrEqual(6);
    const keys = new Set<string>();
    for (const text of Object.values(sources))
      for (const m of text.matchAll(/"(field\.[A-Za-z0-9_]+)"/g)) keys.add(m[1]);
    for (const k of sensorKinds) keys.add(`field.kind_${k}`).add(`field.kindOf_${k}`);
    for (const k of ["humidity", "voltage", "current", "power"]) keys.add(`field.unit_${k}`);
    for (const k of windowKeys) keys.add(`field.window_${k}`);
    for (const k of [...driveTopics, ...pidTopics]) keys.add(`field.${k}`);
    for (const k of ["notNumber", "notWhole", "tooSmall", "tooLarge", "topicBlank", "topicWildcard"])
      keys.add(`field.check_${k}`);
    for (const k of ["proportional_coefficient", "integral_coefficient", "differential_coefficient"])
      keys.add(`field.set_${k}`);
    keys.add("field.customMissing").add("field.customOrder");
    expect(keys.size).toBeGreaterThan(100);
    expect([...keys].filter((k) => !hasText(k))).toEqual([]);
  });
});
