// How numbers, times and sizes read on the pages (Russian conventions:
// a comma for decimals, a thin space between thousands).
const numberFormats = new Map<number, Intl.NumberFormat>();

export function formatNumber(value: number | null | undefined, digits = 0): string {
  if (value === null || value === undefined || !Number.isFinite(value)) return "—";
  let f = numberFormats.get(digits);
  if (!f) {
    f = new Intl.NumberFormat("ru-RU", { minimumFractionDigits: digits, maximumFractionDigits: digits });
    numberFormats.set(digits, f);
  }
  return f.format(value);
}

const hashUnits = ["H/s", "KH/s", "MH/s", "GH/s", "TH/s", "PH/s", "EH/s", "ZH/s"];

// Hashes per second in the largest unit that keeps the figure at or above 1.
export function formatHashrate(hs: number | null | undefined): string {
  if (hs === null || hs === undefined || !Number.isFinite(hs)) return "—";
  let value = hs;
  let unit = 0;
  while (Math.abs(value) >= 1000 && unit < hashUnits.length - 1) {
    value /= 1000;
    unit++;
  }
  return `${formatNumber(value, unit === 0 ? 0 : 2)} ${hashUnits[unit]}`;
}

export function formatPower(watts: number | null | undefined): string {
  if (watts === null || watts === undefined || !Number.isFinite(watts)) return "—";
  if (Math.abs(watts) >= 10000) return `${formatNumber(watts / 1000, 1)} кВт`;
  return `${formatNumber(watts, 0)} Вт`;
}

function pad(n: number): string {
  return n < 10 ? `0${n}` : String(n);
}

// A moment as local date and time, "15.12.2026 21:05:09".
export function formatDateTime(ms: number | null | undefined): string {
  if (ms === null || ms === undefined || !Number.isFinite(ms)) return "—";
  const d = new Date(ms);
  return `${pad(d.getDate())}.${pad(d.getMonth() + 1)}.${d.getFullYear()} ${formatTime(ms)}`;
}

export function formatTime(ms: number): string {
  const d = new Date(ms);
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

// Unix seconds from the agent as local date and time.
export function formatUnix(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined) return "—";
  return formatDateTime(seconds * 1000);
}

// The API's date-times: HTTP dates ("Tue, 15 Dec 2026 21:05:09 GMT") or ISO text.
export function formatApiDate(text: string | null | undefined): string {
  if (!text) return "—";
  const ms = Date.parse(text);
  return Number.isNaN(ms) ? text : formatDateTime(ms);
}
