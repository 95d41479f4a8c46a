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

// A refused command may still have queued the jobs of the other addresses
// (the agent queues them side by side and reports one failure): a job of
// this type created since the request is ours; an address without one was
// refused, with the agent's text. An older job is the one that made the
// agent refuse a duplicate.
export function refusedOutcomes(
  ips: string[],
  jobType: string,
  text: string,
  queue: Operation[],
  sentAtSeconds: number,
): Map<string, Outcome> {
  const out = new Map<string, Outcome>();
  for (const ip of ips) {
    const op = queue.find((o) => o.ip === ip && o.type === jobType && o.created_at >= sentAtSeconds);
    out.set(ip, op ? { phase: "queued", jobId: String(op.id) } : { phase: "refused", text });
  }
  return out;
}
