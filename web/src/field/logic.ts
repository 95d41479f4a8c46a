// Pure rules of the field pages: chart windows, band colours, number and
// topic checks. No DOM and no requests here, so they are unit-tested alone.

export type WindowKey = "1h" | "6h" | "24h" | "7d" | "custom";
export const windowKeys: WindowKey[] = ["1h", "6h", "24h", "7d", "custom"];

const windowSeconds: Record<Exclude<WindowKey, "custom">, number> = {
  "1h": 3600,
  "6h": 6 * 3600,
  "24h": 24 * 3600,
  "7d": 7 * 24 * 3600,
};

export interface Range {
  start: number; // Unix seconds
  end: number;
}

// A "datetime-local" input's text ("2026-12-15T21:05") as Unix seconds in
// the browser's zone, or null when it is not a date.
export function localInputToUnix(text: string): number | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2}))?$/.exec(text.trim());
  if (!m) return null;
  const [, y, mo, d, h, mi, s] = m;
  const date = new Date(+y, +mo - 1, +d, +h, +mi, s ? +s : 0);
  // new Date rolls 31.02 over to March: refuse what it had to move.
  if (date.getFullYear() !== +y || date.getMonth() !== +mo - 1 || date.getDate() !== +d) return null;
  return Math.floor(date.getTime() / 1000);
}

// Unix seconds as a "datetime-local" input's text in the browser's zone.
export function unixToLocalInput(seconds: number): string {
  const d = new Date(seconds * 1000);
  const p = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}`;
}

export type RangeResult = { range: Range } | { error: "customMissing" | "customOrder" };

// The start and end of a chart window ending now, or of the custom dates.
export function windowRange(key: WindowKey, nowMs: number, from = "", to = ""): RangeResult {
  const now = Math.floor(nowMs / 1000);
  if (key !== "custom") return { range: { start: now - windowSeconds[key], end: now } };
  const start = localInputToUnix(from);
  const end = localInputToUnix(to);
  if (start === null || end === null) return { error: "customMissing" };
  if (start >= end) return { error: "customOrder" };
  return { range: { start, end } };
}

export function parseWindow(text: string | null): WindowKey {
  return (windowKeys as string[]).includes(text ?? "") ? (text as WindowKey) : "24h";
}

// A climate group's two bands: inside success is normal, inside warning
// (outside success) needs a look, outside both is bad.
export interface Bands {
  successMin: number | null;
  successMax: number | null;
  warningMin: number | null;
  warningMax: number | null;
}

export type BandLevel = "ok" | "warning" | "bad" | "none";

function inside(value: number, min: number | null, max: number | null): boolean | null {
  if (min === null || max === null || !Number.isFinite(min) || !Number.isFinite(max)) return null;
  return value >= min && value <= max;
}

export function bandLevel(value: number | null | undefined, bands: Bands | null): BandLevel {
  if (value === null || value === undefined || !Number.isFinite(value) || !bands) return "none";
  const ok = inside(value, bands.successMin, bands.successMax);
  if (ok) return "ok";
  const warn = inside(value, bands.warningMin, bands.warningMax);
  if (warn) return "warning";
  if (ok === null && warn === null) return "none";
  return "bad";
}

// A group row of either climate kind as bands.
export function groupBands(group: Record<string, unknown> | null | undefined, kind: "temperature" | "humidity"): Bands | null {
  if (!group) return null;
  const word = kind === "temperature" ? "temp" : "humidity";
  const num = (k: string) => {
    const v = group[`${k.split("_")[0]}_${word}_${k.split("_")[1]}`];
    return typeof v === "number" ? v : null;
  };
  return {
    successMin: num("success_min"),
    successMax: num("success_max"),
    warningMin: num("warning_min"),
    warningMax: num("warning_max"),
  };
}

// What is wrong with a number typed into a form, as a dictionary key and
// its parameters, or the number itself.
export type NumberCheck =
  | { value: number }
  | { error: "required" | "notNumber" | "notWhole" | "tooSmall" | "tooLarge"; limit?: number };

export function checkNumber(
  text: string,
  rule: { whole?: boolean; min?: number | null; max?: number | null } = {},
): NumberCheck {
  const clean = text.trim().replace(",", ".");
  if (!clean) return { error: "required" };
  if (!/^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$/.test(clean)) return { error: "notNumber" };
  const value = Number(clean);
  if (!Number.isFinite(value)) return { error: "notNumber" };
  if (rule.whole && !Number.isInteger(value)) return { error: "notWhole" };
  if (rule.min !== undefined && rule.min !== null && value < rule.min) return { error: "tooSmall", limit: rule.min };
  if (rule.max !== undefined && rule.max !== null && value > rule.max) return { error: "tooLarge", limit: rule.max };
  return { value };
}

// The range a drive's frequency may be set in: the agent's 0–50 Hz
// narrowed by the drive's own limits when they are known and sane.
export function frequencyLimits(minFrequency: unknown, maxFrequency: unknown): { min: number; max: number } {
  let min = 0;
  let max = 50;
  if (typeof minFrequency === "number" && Number.isFinite(minFrequency)) min = Math.max(min, minFrequency);
  if (typeof maxFrequency === "number" && Number.isFinite(maxFrequency)) max = Math.min(max, maxFrequency);
  if (min > max) return { min: 0, max: 50 };
  return { min, max };
}

// An MQTT topic a collector follows by exact text: not empty, no blanks at
// its ends, no wildcards (they would never equal a published topic).
export type TopicCheck = { value: string } | { error: "required" | "topicBlank" | "topicWildcard" };

export function checkTopic(text: string): TopicCheck {
  if (!text.trim()) return { error: "required" };
  if (text !== text.trim() || /\s/.test(text)) return { error: "topicBlank" };
  if (/[#+]/.test(text)) return { error: "topicWildcard" };
  return { value: text };
}

// The agent writes its local wall-clock date-times as HTTP dates marked
// GMT; their clock reading is the agent's local time, shown as it stands.
export function agentWallClock(text: unknown): string {
  if (typeof text !== "string" || !text) return "—";
  const ms = Date.parse(text);
  if (Number.isNaN(ms)) return text;
  const d = new Date(ms);
  const p = (n: number) => String(n).padStart(2, "0");
  return `${p(d.getUTCDate())}.${p(d.getUTCMonth() + 1)}.${d.getUTCFullYear()} ${p(d.getUTCHours())}:${p(d.getUTCMinutes())}`;
}
