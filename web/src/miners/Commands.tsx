// The five miner commands for a set of addresses: a confirmation naming how
// many miners, then what became of each one — its job queued, in progress
// (due and still in the queue), done (left the queue) or refused with the
// agent's own text.
import { useEffect, useRef, useState } from "preact/hooks";
import { api, ApiError } from "../api";
import { Badge, Confirm, ErrorBox } from "../components/ui";
import { t, plural } from "../i18n";
import type { Operation } from "./model";
import { advance, refusedOutcomes, type Outcome, type Phase } from "./outcome";

export const COMMANDS = [
  { key: "sleep", path: "/api/miners/sleep", job: "sleep", danger: true },
  { key: "resume", path: "/api/miners/resume", job: "resume", danger: false },
  { key: "reboot", path: "/api/miners/reboot", job: "reboot", danger: true },
  { key: "led_on", path: "/api/miners/led_on", job: "indicator_on", danger: false },
  { key: "led_off", path: "/api/miners/led_off", job: "indicator_off", danger: false },
] as const;
export type Command = (typeof COMMANDS)[number];

interface Batch {
  command: Command;
  ips: string[];
  outcomes: Map<string, Outcome>;
  error: string | null;
  started: number;
}

const FOLLOW_MS = 1500;
const SHOWN = 200;

export function minersCount(n: number): string {
  return t("miners.minersCount", {
    n,
    word: plural(n, t("miners.minerOne"), t("miners.minerFew"), t("miners.minerMany")),
  });
}

async function send(command: Command, ips: string[]): Promise<Pick<Batch, "outcomes" | "error">> {
  const outcomes = new Map<string, Outcome>();
  const sentAt = Math.floor(Date.now() / 1000) - 1;
  try {
    const answer = await api.post<{ job_ids: string[]; ips: string[] }>(command.path, { ips });
    ips.forEach((ip, i) => outcomes.set(ip, { phase: "queued", jobId: answer?.job_ids?.[i] }));
    return { outcomes, error: null };
  } catch (e) {
    const text = (e as Error).message;
    let queue: Operation[] = [];
    if (e instanceof ApiError && e.status >= 500) {
      try {
        queue = (await api.get<{ data: Operation[] }>("/api/operations")).data ?? [];
      } catch {
        queue = [];
      }
    }
    for (const [ip, o] of refusedOutcomes(ips, command.job, text, queue, sentAt)) outcomes.set(ip, o);
    return { outcomes, error: text };
  }
}

export function CommandBar(props: { ips: string[]; compact?: boolean; onSent?: () => void }) {
  const [asking, setAsking] = useState<Command | null>(null);
  const [batch, setBatch] = useState<Batch | null>(null);
  const none = props.ips.length === 0;

  const run = async (command: Command) => {
    const ips = [...props.ips];
    const sending = new Map(ips.map((ip) => [ip, { phase: "sending" as Phase }]));
    setBatch({ command, ips, outcomes: sending, error: null, started: Date.now() });
    const result = await send(command, ips);
    setBatch({ command, ips, ...result, started: Date.now() });
    setAsking(null);
    props.onSent?.();
  };

  return (
    <div class="miners-commands">
      <div class="buttons" data-testid="commands">
        {COMMANDS.map((c) => (
          <button
            type="button"
            data-command={c.key}
            disabled={none}
            onClick={() => setAsking(c)}
          >
            {t(`miners.cmd_${c.key}`)}
          </button>
        ))}
      </div>
      {asking && (
        <Confirm
          title={t(`miners.confirm_${asking.key}`, { count: minersCount(props.ips.length) })}
          confirmLabel={t(`miners.cmd_${asking.key}`)}
          danger={asking.danger}
          onConfirm={() => run(asking)}
          onCancel={() => setAsking(null)}
        >
          <p data-testid="confirm-text">{t("miners.confirmBody", { count: minersCount(props.ips.length) })}</p>
          {props.ips.length <= 12 && <p class="mono small">{props.ips.join(", ")}</p>}
        </Confirm>
      )}
      {batch && <BatchOutcome batch={batch} onChange={setBatch} onClose={() => setBatch(null)} />}
    </div>
  );
}

function BatchOutcome({
  batch,
  onChange,
  onClose,
}: {
  batch: Batch;
  onChange: (b: Batch) => void;
  onClose: () => void;
}) {
  const current = useRef(batch);
  current.current = batch;
  const following = [...batch.outcomes.values()].some((o) => o.phase === "queued" || o.phase === "progress");

  useEffect(() => {
    if (!following) return;
    let stopped = false;
    const tick = async () => {
      try {
        const answer = await api.get<{ data: Operation[] }>("/api/operations");
        if (stopped) return;
        const b = current.current;
        // Every job leaves the queue in the end: done, given up, or expired.
        onChange({ ...b, outcomes: advance(b.outcomes, answer.data ?? [], Date.now() / 1000) });
      } catch {
        // the agent did not answer: try again on the next tick
      }
    };
    void tick();
    const timer = window.setInterval(() => void tick(), FOLLOW_MS);
    return () => {
      stopped = true;
      window.clearInterval(timer);
    };
  }, [following, batch.started]);

  const counts: Record<Phase, number> = { sending: 0, queued: 0, progress: 0, done: 0, refused: 0 };
  for (const o of batch.outcomes.values()) counts[o.phase]++;
  const shown = batch.ips.slice(0, SHOWN);

  return (
    <div class="card miners-outcome" data-testid="command-outcome" data-command={batch.command.key}>
      <div class="miners-outcome-head">
        <h3>{t("miners.outcomeTitle", { command: t(`miners.cmd_${batch.command.key}`), count: minersCount(batch.ips.length) })}</h3>
        <span class="grow" />
        <button type="button" class="link" onClick={onClose}>
          {t("common.close")}
        </button>
      </div>
      <ErrorBox error={batch.error} />
      <p class="small">
        {(["sending", "queued", "progress", "done", "refused"] as Phase[])
          .filter((p) => counts[p] > 0)
          .map((p) => (
            <span class="miners-count" data-phase={p}>
              <PhaseBadge phase={p} /> {counts[p]}
            </span>
          ))}
      </p>
      {counts.done > 0 && <p class="muted small">{t("miners.outcomeNote")}</p>}
      <div class="miners-outcome-list">
        {shown.map((ip) => {
          const o = batch.outcomes.get(ip) ?? { phase: "sending" };
          return (
            <div class="miners-outcome-row" data-ip={ip} data-phase={o.phase}>
              <span class="mono">{ip}</span>
              <PhaseBadge phase={o.phase} />
              {o.jobId && <span class="muted small">{t("miners.jobId", { id: o.jobId })}</span>}
              {o.phase === "refused" && o.text && <span class="miners-refusal small">{o.text}</span>}
            </div>
          );
        })}
        {batch.ips.length > SHOWN && <p class="muted small">{t("miners.moreRows", { n: batch.ips.length - SHOWN })}</p>}
      </div>
    </div>
  );
}

const PHASE_KIND: Record<Phase, string> = {
  sending: "none",
  queued: "info",
  progress: "processing",
  done: "ok",
  refused: "error",
};

export function PhaseBadge({ phase }: { phase: Phase }) {
  return <Badge kind={PHASE_KIND[phase]}>{t(`miners.phase_${phase}`)}</Badge>;
}
