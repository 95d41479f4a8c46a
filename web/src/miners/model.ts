// The miners as the agent's API gives them, and the list logic of the
// miners pages: ordering, filters, make detection, selection ranges.

export type MinerStatus = "processing" | "stable" | "sleep" | "error" | "warning" | "offline" | "tuning";

export interface HashboardView {
  state: boolean;
  temperature: number;
  chips: number;
  expected_chips: number;
  hashrate_hs: number;
  hashrate: number;
  unit: string;
  display: string;
}

export interface Miner {
  status: MinerStatus | null;
  name: string;
  firmware: { vendor: string | null; version: string | null };
  uptime: string;
  ip: string;
  mac: string | null;
  hashrate: {
    hashrate_hs: number;
    display: string;
    expected_hs: number;
    expected_display: string;
    percentage: number;
  };
  power: { wattage: number; percentage: number };
  pool: { worker?: string; stratum?: string };
  temperature: { env: number; hasboards: Record<string, number> };
  hashboards: Record<"0" | "1" | "2", HashboardView>;
  fans: { fan1_speed: number; fan2_speed: number; fan3_speed: number; fan4_speed: number };
  fans_mode: string | null;
}

export interface MinerFault {
  error_message: string;
  error_code: string | null;
  error_severity: string | null;
}

export type MinerWithErrors = Miner & { errors: MinerFault[] };

export interface Operation {
  id: number;
  ip: string | null;
  type: string | null;
  created_at: number;
  available_at: number;
  priority: number;
}

export interface Subnetwork {
  id: number;
  ip: string;
  name: string | null;
  enable: boolean;
}

export const STATUSES: MinerStatus[] = ["stable", "warning", "tuning", "processing", "error", "sleep", "offline"];
const ONLINE = new Set<string>(["stable", "warning", "tuning", "processing"]);

export function isOnline(status: string | null): boolean {
  return status !== null && ONLINE.has(status);
}

export function hasFault(m: Pick<Miner, "status">): boolean {
  return m.status === "error" || m.status === "warning";
}

// The four octets of a dotted address as one number, or null for any other text.
export function ipNumber(text: string): number | null {
  const parts = text.trim().split(".");
  if (parts.length !== 4) return null;
  let n = 0;
  for (const p of parts) {
    if (!/^\d{1,3}$/.test(p)) return null;
    const v = Number(p);
    if (v > 255) return null;
    n = n * 256 + v;
  }
  return n;
}

// Addresses in octet order; texts that are not addresses come after them, as text.
export function compareIp(a: string, b: string): number {
  const x = ipNumber(a);
  const y = ipNumber(b);
  if (x !== null && y !== null) return x - y;
  if (x !== null) return -1;
  if (y !== null) return 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

// A registered network ("10.0.0.0/24", host bits allowed, or one address)
// as the first and last address it covers; null when it is neither.
export function networkRange(text: string): [number, number] | null {
  const trimmed = text.trim();
  const slash = trimmed.indexOf("/");
  if (slash < 0) {
    const one = ipNumber(trimmed);
    return one === null ? null : [one, one];
  }
  const base = ipNumber(trimmed.slice(0, slash));
  const bitsText = trimmed.slice(slash + 1);
  if (base === null || !/^\d{1,2}$/.test(bitsText)) return null;
  const bits = Number(bitsText);
  if (bits > 32) return null;
  const size = 2 ** (32 - bits);
  const first = base - (base % size);
  return [first, first + size - 1];
}

export function inNetwork(ip: string, range: [number, number] | null): boolean {
  const n = ipNumber(ip);
  return range !== null && n !== null && n >= range[0] && n <= range[1];
}

// The first registered network that holds the address (the one whose
// password the agent uses for it).
export function subnetworkOf<T extends { ip: string }>(ip: string, nets: T[]): T | null {
  for (const net of nets) if (inNetwork(ip, networkRange(net.ip))) return net;
  return null;
}

// The make as operators tell miners apart: the maker from the name
// ("Antminer S19j Pro" → "Antminer") and, when it is not the stock one,
// the firmware ("Antminer · VNish").
export function makeOf(m: Pick<Miner, "name" | "firmware">): string {
  const maker = m.name.trim().split(/\s+/)[0] ?? "";
  const vendor = (m.firmware?.vendor ?? "").trim();
  const custom = vendor && vendor.toLowerCase() !== "stock" && vendor.toLowerCase() !== maker.toLowerCase();
  if (!maker) return vendor;
  return custom ? `${maker} · ${vendor}` : maker;
}

// Uptime words ("1 день, 2 часа, 3 минуты") back to minutes, for ordering.
export function uptimeMinutes(text: string): number {
  let total = 0;
  for (const part of text.split(",")) {
    const match = /(\d+)\s*(\S*)/.exec(part.trim());
    if (!match) continue;
    const n = Number(match[1]);
    const word = match[2].toLowerCase();
    if (word.startsWith("д")) total += n * 1440;
    else if (word.startsWith("ч")) total += n * 60;
    else total += n;
  }
  return total;
}

export type SortKey = "ip" | "status" | "make" | "name" | "hashrate" | "percent" | "power" | "temp" | "uptime" | "worker";
export const SORT_KEYS: SortKey[] = ["ip", "status", "make", "name", "hashrate", "percent", "power", "temp", "uptime", "worker"];

const collator = new Intl.Collator("ru", { sensitivity: "base", numeric: true });
const STATUS_ORDER = new Map<string, number>(STATUSES.map((s, i) => [s, i]));

// The value a column sorts by: a number or a text.
function sortValue(key: SortKey, m: Miner): number | string {
  switch (key) {
    case "ip":
      return 0; // the address order below decides
    case "status":
      return STATUS_ORDER.get(m.status ?? "") ?? 99;
    case "make":
      return makeOf(m);
    case "name":
      return m.name ?? "";
    case "hashrate":
      return m.hashrate.hashrate_hs;
    case "percent":
      return m.hashrate.percentage;
    case "power":
      return m.power.wattage;
    case "temp":
      return m.temperature.env;
    case "uptime":
      return uptimeMinutes(m.uptime);
    case "worker":
      return m.pool.worker ?? "";
  }
}

// A stable order: equal values keep address order, in either direction.
// Each miner's keys are worked out once, not at every comparison: with
// thousands of miners that is most of the time a sort takes.
export function sortMiners(list: Miner[], key: SortKey, descending: boolean): Miner[] {
  const sign = descending ? -1 : 1;
  const keyed = list.map((m) => ({ m, v: sortValue(key, m), n: ipNumber(m.ip) }));
  const byIp = (a: (typeof keyed)[number], b: (typeof keyed)[number]) => {
    if (a.n !== null && b.n !== null) return a.n - b.n;
    if (a.n !== null) return -1;
    if (b.n !== null) return 1;
    return a.m.ip < b.m.ip ? -1 : a.m.ip > b.m.ip ? 1 : 0;
  };
  keyed.sort((a, b) => {
    const by =
      typeof a.v === "number" && typeof b.v === "number" ? a.v - b.v : collator.compare(String(a.v), String(b.v));
    if (by !== 0) return sign * by;
    return key === "ip" ? sign * byIp(a, b) : byIp(a, b);
  });
  return keyed.map((k) => k.m);
}

export interface MinerFilter {
  status: string; // "" all, "online", or one status
  make: string;
  subnetwork: number | null; // a registered network's id
  faults: boolean;
  search: string; // part of the address
}

export const NO_FILTER: MinerFilter = { status: "", make: "", subnetwork: null, faults: false, search: "" };

export function filterMiners(list: Miner[], f: MinerFilter, nets: Subnetwork[]): Miner[] {
  const net = f.subnetwork === null ? undefined : nets.find((n) => n.id === f.subnetwork);
  const range = net ? networkRange(net.ip) : null;
  const needle = f.search.trim();
  return list.filter(
    (m) =>
      (!f.status || (f.status === "online" ? isOnline(m.status) : m.status === f.status)) &&
      (!f.make || makeOf(m) === f.make) &&
      (f.subnetwork === null || inNetwork(m.ip, range)) &&
      (!f.faults || hasFault(m)) &&
      (!needle || m.ip.includes(needle)),
  );
}

// The addresses from the anchor to the target in the order shown (both
// included), or the target alone when the anchor is not shown.
export function selectRange(order: string[], anchor: string | null, target: string): string[] {
  const to = order.indexOf(target);
  if (to < 0) return [];
  const from = anchor === null ? -1 : order.indexOf(anchor);
  if (from < 0) return [target];
  const [lo, hi] = from <= to ? [from, to] : [to, from];
  return order.slice(lo, hi + 1);
}

// The URL query of the list's sort and filters, and back.
export interface ListView {
  sort: SortKey;
  desc: boolean;
  filter: MinerFilter;
}

export function readView(q: URLSearchParams): ListView {
  const sortText = q.get("sort") ?? "ip";
  const sort = (SORT_KEYS as string[]).includes(sortText) ? (sortText as SortKey) : "ip";
  const net = q.get("net");
  return {
    sort,
    desc: q.get("dir") === "desc",
    filter: {
      status: q.get("status") ?? "",
      make: q.get("make") ?? "",
      subnetwork: net && /^\d+$/.test(net) ? Number(net) : null,
      faults: q.get("faults") === "1",
      search: q.get("q") ?? "",
    },
  };
}

export function viewQuery(v: ListView): Record<string, string | null> {
  return {
    sort: v.sort === "ip" ? null : v.sort,
    dir: v.desc ? "desc" : null,
    status: v.filter.status || null,
    make: v.filter.make || null,
    net: v.filter.subnetwork === null ? null : String(v.filter.subnetwork),
    faults: v.filter.faults ? "1" : null,
    q: v.filter.search || null,
  };
}
