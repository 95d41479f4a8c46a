// The miners list logic: address order, filters, make detection, shift-click
// ranges, the URL form of a view, job outcomes and the climate bands.
import { describe, expect, it } from "vitest";
import { advance, refusedOutcomes, type Outcome } from "../src/miners/outcome";
import {
  compareIp,
  filterMiners,
  makeOf,
  networkRange,
  NO_FILTER,
  readView,
  selectRange,
  sortMiners,
  subnetworkOf,
  uptimeMinutes,
  viewQuery,
  type Miner,
  type Subnetwork,
} from "../src/miners/model";
import { bandOf } from "../src/miners/overview";
import { visibleWindow } from "../src/miners/VirtualRows";

function miner(ip: string, over: Partial<Miner> = {}): Miner {
  return {
    status: "stable",
    name: "Antminer S19j Pro",
    firmware: { vendor: "Stock", version: "1" },
    uptime: "0 минут",
    ip,
    mac: "aa",
    hashrate: { hashrate_hs: 100e12, display: "", expected_hs: 100e12, expected_display: "", percentage: 100 },
    power: { wattage: 3000, percentage: 0 },
    pool: {},
    temperature: { env: 60, hasboards: {} },
    hashboards: {} as Miner["hashboards"],
    fans: { fan1_speed: 0, fan2_speed: 0, fan3_speed: 0, fan4_speed: 0 },
    fans_mode: "",
    ...over,
  };
}
const ips = (list: Miner[]) => list.map((m) => m.ip);

describe("address order", () => {
  it("compares octets as numbers, not text, and puts other texts last", () => {
    const list = ["10.0.0.10", "10.0.0.9", "9.255.255.255", "10.0.1.2", "host", "10.0.0.100"];
    expect([...list].sort(compareIp)).toEqual(["9.255.255.255", "10.0.0.9", "10.0.0.10", "10.0.0.100", "10.0.1.2", "host"]);
  });

  it("sorts by a column in either direction, ties in address order", () => {
    const list = [
      miner("10.0.0.10", { power: { wattage: 3000, percentage: 0 } }),
      miner("10.0.0.9", { power: { wattage: 3000, percentage: 0 } }),
      miner("10.0.0.2", { power: { wattage: 1000, percentage: 0 } }),
    ];
    expect(ips(sortMiners(list, "ip", false))).toEqual(["10.0.0.2", "10.0.0.9", "10.0.0.10"]);
    expect(ips(sortMiners(list, "ip", true))).toEqual(["10.0.0.10", "10.0.0.9", "10.0.0.2"]);
    expect(ips(sortMiners(list, "power", false))).toEqual(["10.0.0.2", "10.0.0.9", "10.0.0.10"]);
    expect(ips(sortMiners(list, "power", true))).toEqual(["10.0.0.9", "10.0.0.10", "10.0.0.2"]);
  });

  it("orders uptime by its length, not its words", () => {
    expect(uptimeMinutes("1 день, 1 час, 1 минута")).toBe(1440 + 60 + 1);
    expect(uptimeMinutes("13 часов, 59 минут")).toBe(13 * 60 + 59);
    const list = [miner("1.1.1.1", { uptime: "2 дней, 0 часов, 0 минут" }), miner("1.1.1.2", { uptime: "9 часов, 5 минут" })];
    expect(ips(sortMiners(list, "uptime", false))).toEqual(["1.1.1.2", "1.1.1.1"]);
  });
});

describe("make", () => {
  it.each([
    ["Antminer S19j Pro", "Stock", "Antminer"],
    ["Antminer S19j Pro", "VNish", "Antminer · VNish"],
    ["Antminer S19j Pro", "Braiins OS", "Antminer · Braiins OS"],
    ["Whatsminer M30S+", "Stock", "Whatsminer"],
    ["Whatsminer M30S+", null, "Whatsminer"],
    ["", "LuxOS", "LuxOS"],
    ["", null, ""],
  ])("%s with %s firmware is %s", (name, vendor, make) => {
    expect(makeOf({ name, firmware: { vendor, version: null } })).toBe(make);
  });
});

describe("subnetworks", () => {
  it("reads a network with host bits, or one address", () => {
    expect(networkRange("10.0.0.5/24")).toEqual([0x0a000000, 0x0a0000ff]);
    expect(networkRange(" 10.0.0.7 ")).toEqual([0x0a000007, 0x0a000007]);
    expect(networkRange("10.0.0.0/33")).toBeNull();
    expect(networkRange("rack A")).toBeNull();
  });
  it("the first registered network holding the address decides", () => {
    const nets = [
      { id: 1, ip: "10.0.1.0/24" },
      { id: 2, ip: "10.0.0.0/16" },
      { id: 3, ip: "10.0.0.0/24" },
    ];
    expect(subnetworkOf("10.0.0.9", nets)?.id).toBe(2);
    expect(subnetworkOf("10.0.1.9", nets)?.id).toBe(1);
    expect(subnetworkOf("10.1.0.1", nets)).toBeNull();
  });
});

describe("filters", () => {
  const nets: Subnetwork[] = [
    { id: 1, ip: "10.0.0.0/25", name: "A", enable: true },
    { id: 2, ip: "10.0.0.128/25", name: "B", enable: true },
  ];
  const list = [
    miner("10.0.0.1", { status: "stable" }),
    miner("10.0.0.12", { status: "warning", firmware: { vendor: "VNish", version: "1" } }),
    miner("10.0.0.130", { status: "error", name: "Whatsminer M30S+" }),
    miner("10.0.0.131", { status: "sleep" }),
    miner("10.0.0.200", { status: "offline" }),
    miner("10.0.0.201", { status: "processing" }),
  ];
  it.each([
    ["nothing", {}, ["10.0.0.1", "10.0.0.12", "10.0.0.130", "10.0.0.131", "10.0.0.200", "10.0.0.201"]],
    ["online", { status: "online" }, ["10.0.0.1", "10.0.0.12", "10.0.0.201"]],
    ["one status", { status: "sleep" }, ["10.0.0.131"]],
    ["faults", { faults: true }, ["10.0.0.12", "10.0.0.130"]],
    ["make", { make: "Antminer · VNish" }, ["10.0.0.12"]],
    ["subnetwork", { subnetwork: 2 }, ["10.0.0.130", "10.0.0.131", "10.0.0.200", "10.0.0.201"]],
    ["unknown subnetwork", { subnetwork: 9 }, []],
    ["address part", { search: ".0.1" }, ["10.0.0.1", "10.0.0.12", "10.0.0.130", "10.0.0.131"]],
    ["together", { subnetwork: 1, faults: true, search: "12" }, ["10.0.0.12"]],
  ])("%s", (_name, filter, expected) => {
    expect(ips(filterMiners(list, { ...NO_FILTER, ...filter }, nets))).toEqual(expected);
  });
});

describe("selection ranges", () => {
  const order = ["a", "b", "c", "d", "e"];
  it.each([
    ["forward", "b", "d", ["b", "c", "d"]],
    ["backward", "d", "b", ["b", "c", "d"]],
    ["same row", "c", "c", ["c"]],
    ["no anchor", null, "c", ["c"]],
    ["anchor filtered away", "x", "c", ["c"]],
    ["target not shown", "a", "x", []],
  ])("%s", (_name, anchor, target, expected) => {
    expect(selectRange(order, anchor, target)).toEqual(expected);
  });
});

describe("view in the URL", () => {
  it("round-trips sort and filters, and drops defaults", () => {
    const view = readView(new URLSearchParams("sort=power&dir=desc&status=online&make=Whatsminer&net=3&faults=1&q=10.0"));
    expect(view).toEqual({
      sort: "power",
      desc: true,
      filter: { status: "online", make: "Whatsminer", subnetwork: 3, faults: true, search: "10.0" },
    });
    expect(readView(new URLSearchParams(new URLSearchParams(Object.entries(viewQuery(view)) as [string, string][])))).toEqual(view);
    expect(viewQuery(readView(new URLSearchParams("")))).toEqual({
      sort: null, dir: null, status: null, make: null, net: null, faults: null, q: null,
    });
  });
  it("ignores an unknown sort key and a bad network id", () => {
    const view = readView(new URLSearchParams("sort=evil&net=1x"));
    expect(view.sort).toBe("ip");
    expect(view.filter.subnetwork).toBeNull();
  });
});

describe("job outcomes", () => {
  it("queued while waiting, in progress when due, done once gone; refusals stay", () => {
    const now = 1000;
    const before = new Map<string, Outcome>([
      ["1.1.1.1", { phase: "queued", jobId: "7" }],
      ["1.1.1.2", { phase: "queued", jobId: "8" }],
      ["1.1.1.3", { phase: "progress", jobId: "9" }],
      ["1.1.1.4", { phase: "refused", text: "Задача sleep для майнера 1.1.1.4 уже поставлена и ещё не выполнена" }],
    ]);
    const queue = [
      { id: 7, ip: "1.1.1.1", type: "sleep", created_at: 990, available_at: 1030, priority: 0 },
      { id: 8, ip: "1.1.1.2", type: "sleep", created_at: 990, available_at: 990, priority: 0 },
    ];
    const after = advance(before, queue, now);
    expect([...after.values()].map((o) => o.phase)).toEqual(["queued", "progress", "done", "refused"]);
    expect(after.get("1.1.1.4")?.text).toMatch(/уже поставлена/);
  });
});

describe("a refused command", () => {
  it("keeps the jobs it queued for others and refuses the rest with the agent's text", () => {
    const text = "Задача sleep для майнера 1.1.1.1 уже поставлена и ещё не выполнена";
    const queue = [
      { id: 3, ip: "1.1.1.1", type: "sleep", created_at: 900, available_at: 1500, priority: 0 }, // the older job
      { id: 9, ip: "1.1.1.2", type: "sleep", created_at: 1000, available_at: 1000, priority: 0 }, // queued now
      { id: 10, ip: "1.1.1.3", type: "reboot", created_at: 1000, available_at: 1000, priority: 0 }, // another type
    ];
    const out = refusedOutcomes(["1.1.1.1", "1.1.1.2", "1.1.1.3"], "sleep", text, queue, 999);
    expect(out.get("1.1.1.1")).toEqual({ phase: "refused", text });
    expect(out.get("1.1.1.2")).toEqual({ phase: "queued", jobId: "9" });
    expect(out.get("1.1.1.3")).toEqual({ phase: "refused", text });
  });
});

describe("climate bands", () => {
  const bands = { successMin: 18, successMax: 27, warningMin: 15, warningMax: 32 };
  it.each([
    [22, "success"],
    [18, "success"],
    [27, "success"],
    [16, "warning"],
    [32, "warning"],
    [33, "error"],
    [10, "error"],
  ])("%d is %s", (value, band) => {
    expect(bandOf(value, bands)).toBe(band);
  });
  it("no reading or no group has no band", () => {
    expect(bandOf(null, bands)).toBe("none");
    expect(bandOf(20, null)).toBe("none");
  });
});

describe("virtual window", () => {
  it("covers the rows in view plus the margin, within the list", () => {
    expect(visibleWindow(5000, 37, 0, 600, 10)).toEqual([0, 27]);
    expect(visibleWindow(5000, 37, 37 * 1000, 600, 10)).toEqual([990, 1027]);
    expect(visibleWindow(5000, 37, 37 * 5000, 600, 10)).toEqual([4973, 5000]);
    expect(visibleWindow(0, 37, 0, 600, 10)).toEqual([0, 0]);
    // scrolled to the end of 5,000, then filtered down to 137
    expect(visibleWindow(137, 37, 37 * 5000, 600, 10)).toEqual([110, 137]);
  });
});
