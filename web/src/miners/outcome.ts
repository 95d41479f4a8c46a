// What became of each miner's job after a command: queued, in progress (due
// and still in the queue), done (gone from the queue) or refused.
import type { Operation } from "./model";

export type Phase = "sending" | "queued" | "progress" | "done" | "refused";
export interface Outcome {
  phase: Phase;
  jobId?: string;
  text?: string;
}

// Moves each followed job along by what the queue holds now.
export function advance(outcomes: Map<string, Outcome>, queue: Operation[], nowSeconds: number): Map<string, Outcome> {
  const byId = new Map(queue.map((op) => [String(op.id), op]));
  const next = new Map(outcomes);
  for (const [ip, o] of outcomes) {
    if (o.phase !== "queued" && o.phase !== "progress") continue;
    const op = o.jobId ? byId.get(o.jobId) : undefined;
    if (!op) next.set(ip, { ...o, phase: "done" });
    else next.set(ip, { ...o, phase: op.available_at <= nowSeconds ? "progress" : "queued" });
  }
  return next;
}
