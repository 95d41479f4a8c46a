// The rooms' readings against their group's bands.
export type Band = "success" | "warning" | "error" | "none";

export interface Bands {
  successMin: number | null;
  successMax: number | null;
  warningMin: number | null;
  warningMax: number | null;
}

const within = (v: number, lo: number | null, hi: number | null) => (lo === null || v >= lo) && (hi === null || v <= hi);

// Inside the success band: success; else inside the warning band: warning;
// else error. No reading or no group: none.
export function bandOf(value: number | null, bands: Bands | null): Band {
  if (value === null || !Number.isFinite(value) || !bands) return "none";
  if (within(value, bands.successMin, bands.successMax)) return "success";
  if (within(value, bands.warningMin, bands.warningMax)) return "warning";
  return "error";
}
