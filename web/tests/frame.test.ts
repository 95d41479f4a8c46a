// The frame's logic: how failures read, numbers and plural forms, and that
// every text a page asks for is in the dictionary.
import { describe, expect, it } from "vitest";
import { failureText } from "../src/api";
import { formatHashrate, formatNumber, formatPower } from "../src/format";
import { hasText, plural, t } from "../src/i18n";
import { parseLogLine } from "../src/logline";

describe("failureText", () => {
  it.each([
    ["plain error", 400, '{"error":"Подсеть уже существует"}', "Подсеть уже существует"],
    ["envelope error", 200, '{"message":null,"data":null,"error":"Ошибка"}', "Ошибка"],
    ["message only", 404, '{"message":"Не найдено"}', "Не найдено"],
    ["server text page", 405, "405 Method Not Allowed", "405 Method Not Allowed"],
    ["html page", 502, "<html>bad gateway</html>", "Ошибка HTTP 502"],
    ["empty body", 500, "", "Ошибка HTTP 500"],
    ["broken json", 500, "{not json", "{not json"],
  ])("%s", (_name, status, body, expected) => {
    expect(failureText(status, body)).toBe(expected);
  });
});

describe("formatting", () => {
  it("hash rates take the largest unit that keeps the figure at or above 1", () => {
    expect(formatHashrate(104.5e12)).toBe("104,50 TH/s");
    expect(formatHashrate(999)).toBe("999 H/s");
    expect(formatHashrate(1_000)).toBe("1,00 KH/s");
    expect(formatHashrate(NaN)).toBe("—");
    expect(formatHashrate(null)).toBe("—");
  });
  it("power switches to kilowatts from 10 kW", () => {
    expect(formatPower(3250)).toBe("3\u00a0250 Вт");
    expect(formatPower(125_400)).toBe("125,4 кВт");
  });
  it("numbers use Russian separators", () => {
    expect(formatNumber(1234567.891, 2)).toBe("1\u00a0234\u00a0567,89");
  });
});

describe("plural", () => {
  it.each([
    [1, "майнер"],
    [2, "майнера"],
    [5, "майнеров"],
    [11, "майнеров"],
    [12, "майнеров"],
    [21, "майнер"],
    [22, "майнера"],
    [111, "майнеров"],
    [0, "майнеров"],
  ])("%i %s", (n, form) => {
    expect(plural(n, "майнер", "майнера", "майнеров")).toBe(form);
  });
});

describe("dictionary", () => {
  it("fills parameters and leaves unknown ones", () => {
    expect(t("common.httpStatus", { status: 503 })).toBe("Ошибка HTTP 503");
    expect(t("common.stale")).toContain("{time}");
  });

  it("holds every key the sources ask for", () => {
    // Every source file's text, through the bundler's own file walk.
    const sources = import.meta.glob("../src/**/*.{ts,tsx}", {
      query: "?raw",
      import: "default",
      eager: true,
    }) as Record<string, string>;
    expect(Object.keys(sources).length).toBeGreaterThan(10);
    const missing: string[] = [];
    for (const [file, text] of Object.entries(sources)) {
      for (const m of text.matchAll(/\bt\(\s*"([a-z]+\.[A-Za-z0-9_]+)"/g))
        if (!hasText(m[1])) missing.push(`${file}: ${m[1]}`);
    }
    expect(missing).toEqual([]);
  });
});

describe("log lines", () => {
  it("splits the agent's line into its parts", () => {
    const line = parseLogLine("[2026-12-15 10:00:00] [WARNING] [HTTP_SocketIO_Server]: Неудачная попытка", 7);
    expect(line).toMatchObject({
      id: 7,
      time: "2026-12-15 10:00:00",
      level: "WARNING",
      process: "HTTP_SocketIO_Server",
      text: "Неудачная попытка",
    });
  });
  it("keeps a line of another shape whole", () => {
    expect(parseLogLine("free text")).toMatchObject({ level: "", text: "free text" });
  });
});
