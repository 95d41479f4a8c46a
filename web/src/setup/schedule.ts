// The schedule's times: the operator works in the browser's local time, the
// agent keeps whole Unix seconds. Also the layout of windows on a day or
// week strip.

const pad = (n: number) => (n < 10 ? `0${n}` : String(n));

// Unix seconds as the value of an <input type="datetime-local">, in local time.
export function toLocalInput(seconds: number): string {
  const d = new Date(seconds * 1000);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

// A datetime-local value (minutes, optional seconds) as Unix seconds, or
// null when it is not a real local date and time.
export function fromLocalInput(text: string): number | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2}))?$/.exec(text.trim());
  if (!m) return null;
  const [y, mo, d, h, mi, s] = [m[1], m[2], m[3], m[4], m[5], m[6] ?? "0"].map(Number);
  const date = new Date(y, mo - 1, d, h, mi, s);
  // Date rolls 31.02 over into March: refuse what it had to correct.
  if (date.getFullYear() !== y || date.getMonth() !== mo - 1 || date.getDate() !== d) return null;
  if (h > 23 || mi > 59 || s > 59) return null;
  return Math.floor(date.getTime() / 1000);
}

export type WindowError = "start" | "end" | "order" | null;

// What is wrong with a window typed as two local times.
export function checkWindow(startText: string, endText: string): { start: number; end: number } | { error: WindowError } {
  const start = fromLocalInput(startText);
  if (start === null) return { error: "start" };
  const end = fromLocalInput(endText);
  if (end === null) return { error: "end" };
  // The window is open strictly between its ends: an empty one never opens.
  if (end <= start) return { error: "order" };
  return { start, end };
}

// Local midnight of the day holding `ms`, plus `days`.
export function dayStart(ms: number, days = 0): number {
  const d = new Date(ms);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() + days).getTime();
}

// Local midnight of the Monday of the week holding `ms`.
export function weekStart(ms: number): number {
  const d = new Date(ms);
  const back = (d.getDay() + 6) % 7;
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() - back).getTime();
}

export interface Segment {
  left: number; // percent of the strip
  width: number;
  cutStart: boolean; // the window began before the strip
  cutEnd: boolean;
}

// Where a window [start, end) (Unix seconds) lies on a strip from `fromMs`
// to `toMs`, or null when it lies outside.
export function placeOnStrip(start: number, end: number, fromMs: number, toMs: number): Segment | null {
  const s = start * 1000;
  const e = end * 1000;
  if (e <= fromMs || s >= toMs || e <= s) return null;
  const span = toMs - fromMs;
  const a = Math.max(s, fromMs);
  const b = Math.min(e, toMs);
  return {
    left: ((a - fromMs) / span) * 100,
    width: ((b - a) / span) * 100,
    cutStart: s < fromMs,
    cutEnd: e > toMs,
  };
}

// The time at a fraction (0–1) of a strip, rounded down to the hour.
export function hourAt(fraction: number, fromMs: number, toMs: number): number {
  const ms = fromMs + Math.min(Math.max(fraction, 0), 0.9999) * (toMs - fromMs);
  const d = new Date(ms);
  return Math.floor(new Date(d.getFullYear(), d.getMonth(), d.getDate(), d.getHours()).getTime() / 1000);
}
