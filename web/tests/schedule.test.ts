// The schedule's local-time conversions and strip layout. Run in two zones
// without daylight saving (every local time exists exactly once there) and
// UTC, so the round trip must be exact.
import { describe, expect, it } from "vitest";
import { checkWindow, dayStart, fromLocalInput, hourAt, placeOnStrip, toLocalInput, weekStart } from "../src/setup/schedule";

const zones = ["UTC", "Europe/Moscow", "Asia/Novosibirsk"];

// Node reads TZ again whenever it is assigned.
const setZone = (zone: string) => {
  (globalThis as unknown as { process: { env: Record<string, string> } }).process.env.TZ = zone;
};

describe.each(zones)("in %s", (zone) => {
  const use = () => {
    setZone(zone);
  };

  it("reads local times as the zone's Unix seconds", () => {
    use();
    const offsetHours = { UTC: 0, "Europe/Moscow": 3, "Asia/Novosibirsk": 7 }[zone]!;
    // 2026-07-01 12:00 local = 12:00 − offset UTC
    expect(fromLocalInput("2026-07-01T12:00")).toBe(Date.UTC(2026, 6, 1, 12 - offsetHours) / 1000);
    expect(toLocalInput(Date.UTC(2026, 0, 15, 6, 30) / 1000)).toBe(
      `2026-01-15T${String(6 + offsetHours).padStart(2, "0")}:30`,
    );
  });

  it("round-trips every minute value, both ways", () => {
    use();
    for (const text of ["2026-01-01T00:00", "2026-03-29T02:30", "2026-10-25T02:59", "2024-02-29T23:59", "2026-12-31T23:59"]) {
      const s = fromLocalInput(text)!;
      expect(s).not.toBeNull();
      expect(toLocalInput(s)).toBe(text);
    }
    for (let s = 1767225600; s < 1767225600 + 400 * 86400; s += 86400 * 7 + 3660) {
      expect(fromLocalInput(toLocalInput(s))).toBe(s);
    }
  });
});

describe("window checks", () => {
  it.each([
    ["2026-12-16T10:00", "2026-12-16T12:00", null],
    ["2026-12-16T12:00", "2026-12-16T10:00", "order"],
    ["2026-12-16T10:00", "2026-12-16T10:00", "order"],
    ["", "2026-12-16T10:00", "start"],
    ["2026-02-31T10:00", "2026-03-01T10:00", "start"],
    ["2026-12-16T10:00", "2026-12-16T24:30", "end"],
    ["2026-12-16T10:00", "garbage", "end"],
  ])("%s → %s: %s", (start, end, error) => {
    setZone("UTC");
    const r = checkWindow(start, end);
    if (error === null) expect(r).toEqual({ start: fromLocalInput(start), end: fromLocalInput(end) });
    else expect(r).toEqual({ error });
  });
});

describe("strip layout", () => {
  it("places, clips and drops windows", () => {
    setZone("Europe/Moscow");
    const from = dayStart(Date.UTC(2026, 11, 16, 9)); // 16.12 00:00 local
    const to = dayStart(from, 1);
    const at = (h: number) => from / 1000 + h * 3600;
    expect(placeOnStrip(at(6), at(12), from, to)).toEqual({ left: 25, width: 25, cutStart: false, cutEnd: false });
    expect(placeOnStrip(at(-2), at(6), from, to)).toEqual({ left: 0, width: 25, cutStart: true, cutEnd: false });
    expect(placeOnStrip(at(18), at(30), from, to)).toEqual({ left: 75, width: 25, cutStart: false, cutEnd: true });
    expect(placeOnStrip(at(24), at(30), from, to)).toBeNull();
    expect(placeOnStrip(at(5), at(4), from, to)).toBeNull();
    expect(hourAt(0.51, from, to)).toBe(at(12));
    expect(hourAt(1.5, from, to)).toBe(at(23));
  });

  it("starts weeks on local Monday midnight", () => {
    setZone("Asia/Novosibirsk");
    // Sunday 20.12.2026 23:30 local → Monday 14.12
    const sunday = new Date(2026, 11, 20, 23, 30).getTime();
    expect(new Date(weekStart(sunday)).toString()).toBe(new Date(2026, 11, 14).toString());
    expect(new Date(weekStart(sunday)).getDay()).toBe(1);
  });
});
