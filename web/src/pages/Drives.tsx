import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";
import { messageOf } from "../api";
import { Badge, Confirm, ErrorBox, Field, Loading, Page, StaleNote, SuccessBox } from "../components/ui";
import {
  driveTopics,
  drivesApi,
  pidTopics,
  type DriveConfig,
  type NumberCommand,
  type PidConfig,
  type SimpleCommand,
} from "../field/api";
import { agentWallClock, checkNumber, checkTopic, frequencyLimits } from "../field/logic";
import { checkText, FormDialog, markRestartPending, RestartNote, Switch } from "../field/ui";
import { formatNumber } from "../format";
import { usePoll, type Loaded } from "../hooks";
import { t } from "../i18n";
import { location, setQuery } from "../router";
import { useStore } from "../store";
import "./field.css";

const num = (v: number | null | undefined, digits = 1, unit = "") =>
  v === null || v === undefined ? "—" : `${formatNumber(v, digits)}${unit ? ` ${unit}` : ""}`;

function pidBadge(v: number | null | undefined) {
  if (v === null || v === undefined) return <Badge kind="none">—</Badge>;
  return v ? <Badge kind="ok">{t("field.pidAuto")}</Badge> : <Badge kind="warning">{t("field.pidManual")}</Badge>;
}

export function Drives() {
  const loc = useStore(location);
  const selected = Number(loc.query.get("drive")) || null;
  const live = usePoll((s) => drivesApi.live(s), 4000);
  const configs = usePoll((s) => drivesApi.configs(s), null);
  const pids = usePoll((s) => drivesApi.pids(s), null);
  const reloadConfigs = async () => {
    markRestartPending();
    await Promise.all([configs.reload(), pids.reload(), live.reload()]);
  };
  const drives = live.data?.data ?? [];
  return (
    <Page title={t("common.navDrives")}>
      <RestartNote />
      <StaleNote updatedAt={live.updatedAt} error={live.error} />
      <h2 class="field-section">{t("field.liveTitle")}</h2>
      {live.data === undefined ? (
        !live.error && <Loading />
      ) : drives.length === 0 ? (
        <p class="muted card">{t("field.noDrives")}</p>
      ) : (
        <div class="field-drive-cards" data-testid="drive-cards">
          {drives.map((d) => (
            <button
              type="button"
              key={d.id}
              class={`field-drive ${d.id === selected ? "active" : ""}`}
              data-drive-id={d.id}
              onClick={() => setQuery({ drive: d.id === selected ? null : String(d.id) })}
            >
              <div class="field-drive-head">
                <strong>{d.name}</strong>
                {pidBadge(d.pid_enabled)}
              </div>
              <div class="field-drive-freq">
                {num(d.frequency, 1)} <span class="muted small">{t("field.hz")}</span>
              </div>
              <dl class="field-dl">
                <dt>{t("field.current")}</dt>
                <dd>{num(d.current, 1, t("field.unit_current"))}</dd>
                <dt>{t("field.power")}</dt>
                <dd>{num(d.power, 2, t("field.kw"))}</dd>
                <dt>{t("field.mode")}</dt>
                <dd>{num(d.mode, 0)}</dd>
                <dt>{t("field.target")}</dt>
                <dd>{num(d.target_temperature, 1, "°C")}</dd>
              </dl>
            </button>
          ))}
        </div>
      )}
      {selected && <DriveControl key={selected} id={selected} />}
      <DriveConfigs configs={configs} pids={pids.data ?? []} onChanged={reloadConfigs} />
      <PidConfigs pids={pids} onChanged={reloadConfigs} />
    </Page>
  );
}

// One drive's latest state and every command, each with its answer.
function DriveControl({ id }: { id: number }) {
  const detail = usePoll((s) => drivesApi.detail(id, s), 3000, [id]);
  const [answer, setAnswer] = useState<{ ok: boolean; text: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const d = detail.data?.data;
  const run = async (send: () => Promise<unknown>) => {
    setBusy(true);
    setAnswer(null);
    try {
      setAnswer({ ok: true, text: messageOf(await send(), t("field.commandSent")) });
      void detail.reload();
    } catch (e) {
      setAnswer({ ok: false, text: (e as Error).message });
    } finally {
      setBusy(false);
    }
  };
  const simple = (c: SimpleCommand) => run(() => drivesApi.simple(id, c));
  return (
    <div class="card" data-testid="drive-control">
      <div class="field-card-head">
        <h2>{d ? d.name : t("field.driveN", { id })}</h2>
        <button type="button" onClick={() => setQuery({ drive: null })}>
          {t("common.close")}
        </button>
      </div>
      <StaleNote updatedAt={detail.updatedAt} error={detail.error} />
      {!d ? (
        !detail.error && <Loading />
      ) : (
        <>
          <div class="cards field-stats">
            <Stat label={t("field.frequency")} value={num(d.frequency, 1, t("field.hz"))} testId="drive-frequency" />
            <Stat label={t("field.current")} value={num(d.current, 1, t("field.unit_current"))} />
            <Stat label={t("field.power")} value={num(d.power, 2, t("field.kw"))} />
            <Stat label={t("field.mode")} value={num(d.mode, 0)} />
            <Stat
              label={t("field.errorCode")}
              value={d.error ? <span class="field-value level-bad">{num(d.error, 0)}</span> : num(d.error, 0)}
            />
            <Stat label={t("field.pid")} value={pidBadge(d.pid_enabled)} />
            <Stat label={t("field.target")} value={num(d.pid_target_temperature, 1, "°C")} />
            <Stat
              label={t("field.coefficients")}
              value={`${num(d.pid_proportional_coefficient, 2)} / ${num(d.pid_integral_coefficient, 2)} / ${num(d.pid_differential_coefficient, 2)}`}
              small
            />
          </div>
          <div role="status" aria-live="polite" data-testid="command-answer">
            {answer && (answer.ok ? <SuccessBox message={answer.text} /> : <ErrorBox error={answer.text} />)}
          </div>
          <div class="field-commands">
            <section>
              <h3>{t("field.driveCommands")}</h3>
              <div class="buttons">
                <button type="button" class="primary" disabled={busy} onClick={() => simple("enabled")} data-testid="cmd-run">
                  {t("field.run")}
                </button>
                <button type="button" disabled={busy} onClick={() => simple("disabled")} data-testid="cmd-stop">
                  {t("field.stop")}
                </button>
                <button type="button" disabled={busy} onClick={() => simple("reset_error")} data-testid="cmd-reset">
                  {t("field.resetError")}
                </button>
              </div>
              <NumberCommandForm
                command="frequency"
                label={t("field.setFrequency")}
                unit={t("field.hz")}
                limits={frequencyLimits(d.min_frequency, d.max_frequency)}
                busy={busy}
                onSend={(v) => run(() => drivesApi.number(id, "frequency", v))}
              />
            </section>
            <section>
              <h3>{t("field.pidCommands")}</h3>
              <div class="buttons">
                <button type="button" disabled={busy} onClick={() => simple("pid/enabled")} data-testid="cmd-pid-auto">
                  {t("field.pidAutoCmd")}
                </button>
                <button type="button" disabled={busy} onClick={() => simple("pid/disabled")} data-testid="cmd-pid-manual">
                  {t("field.pidManualCmd")}
                </button>
              </div>
              <NumberCommandForm
                command="target_temperature"
                label={t("field.setTarget")}
                unit="°C"
                limits={{ min: -60, max: 60 }}
                busy={busy}
                onSend={(v) => run(() => drivesApi.number(id, "target_temperature", v))}
              />
              {(["proportional_coefficient", "integral_coefficient", "differential_coefficient"] as const).map((c) => (
                <NumberCommandForm
                  key={c}
                  command={c}
                  label={t(`field.set_${c}`)}
                  busy={busy}
                  onSend={(v) => run(() => drivesApi.number(id, c, v))}
                />
              ))}
            </section>
          </div>
        </>
      )}
    </div>
  );
}

function Stat(props: { label: string; value: ComponentChildren; testId?: string; small?: boolean }) {
  return (
    <div class="stat">
      <div class="label">{props.label}</div>
      <div class={`value${props.small ? " field-small-value" : ""}`} data-testid={props.testId}>
        {props.value}
      </div>
    </div>
  );
}

function NumberCommandForm(props: {
  command: NumberCommand;
  label: string;
  unit?: string;
  limits?: { min: number; max: number };
  busy: boolean;
  onSend: (value: number) => Promise<void>;
}) {
  const [text, setText] = useState("");
  const [error, setError] = useState<string | null>(null);
  const hint = props.limits
    ? t("field.rangeHint", { min: formatNumber(props.limits.min, 0), max: formatNumber(props.limits.max, 0) })
    : undefined;
  return (
    <form
      class="field-command-form"
      data-testid={`cmd-${props.command}`}
      noValidate
      onSubmit={async (e) => {
        e.preventDefault();
        const check = checkNumber(text, { min: props.limits?.min, max: props.limits?.max });
        const problem = checkText(check, props.label);
        setError(problem);
        if (problem || !("value" in check)) return;
        await props.onSend(check.value);
      }}
    >
      <Field label={props.unit ? `${props.label}, ${props.unit}` : props.label} hint={hint} error={error}>
        <input name={props.command} inputMode="decimal" value={text} onInput={(e) => setText(e.currentTarget.value)} />
      </Field>
      <button type="submit" disabled={props.busy}>
        {t("field.send")}
      </button>
    </form>
  );
}

function DriveConfigs(props: {
  configs: Loaded<DriveConfig[]>;
  pids: PidConfig[];
  onChanged: () => Promise<void>;
}) {
  const { configs } = props;
  const [editing, setEditing] = useState<DriveConfig | "new" | null>(null);
  const [deleting, setDeleting] = useState<DriveConfig | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  return (
    <div class="card">
      <div class="field-card-head">
        <h2>{t("field.drivesConfig")}</h2>
        <button type="button" class="primary" data-testid="drive-add" onClick={() => setEditing("new")}>
          {t("field.addDrive")}
        </button>
      </div>
      <ErrorBox error={configs.error ?? error} />
      <SuccessBox message={message} />
      {configs.data === undefined ? (
        !configs.error && <Loading />
      ) : configs.data.length === 0 ? (
        <p class="muted">{t("field.noDrives")}</p>
      ) : (
        <div class="table-wrap">
          <table class="field-table" data-testid="drive-table">
            <thead>
              <tr>
                <th>{t("field.name")}</th>
                <th class="num">{t("field.range")}</th>
                <th>{t("field.pid")}</th>
                <th>{t("field.topicFrequencySet")}</th>
                <th>{t("field.state")}</th>
                <th>{t("field.created")}</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {configs.data.map((c) => (
                <tr key={c.id} data-drive-config-id={c.id}>
                  <td>{c.name}</td>
                  <td class="num">
                    {num(c.min_frequency, 0)} … {num(c.max_frequency, 0)} {t("field.hz")}
                  </td>
                  <td>{c.pid_controller_name ?? <span class="muted">{t("field.noPid")}</span>}</td>
                  <td class="mono small field-topic">{c.topic_frequency_set ?? "—"}</td>
                  <td>{c.enable ? <Badge kind="ok">{t("field.on")}</Badge> : <Badge kind="off">{t("field.off")}</Badge>}</td>
                  <td class="small muted">{agentWallClock(c.timestamp)}</td>
                  <td class="field-actions">
                    <button type="button" onClick={() => setEditing(c)}>
                      {t("common.edit")}
                    </button>
                    <button type="button" class="danger-text" onClick={() => setDeleting(c)}>
                      {t("common.delete")}
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      {editing && (
        <DeviceForm
          kind="drive"
          device={editing === "new" ? null : editing}
          pids={props.pids}
          onCancel={() => setEditing(null)}
          onSaved={async (text) => {
            setEditing(null);
            setMessage(text);
            setError(null);
            await props.onChanged();
          }}
        />
      )}
      {deleting && (
        <Confirm
          title={t("common.confirmDelete", { name: deleting.name })}
          danger
          confirmLabel={t("common.delete")}
          onCancel={() => setDeleting(null)}
          onConfirm={async () => {
            try {
              const answer = await drivesApi.remove(deleting.id);
              setDeleting(null);
              setMessage(messageOf(answer));
              setError(null);
              await props.onChanged();
            } catch (e) {
              setDeleting(null);
              setError((e as Error).message);
            }
          }}
        >
          <p>{t("field.deleteDriveNote")}</p>
        </Confirm>
      )}
    </div>
  );
}

function PidConfigs(props: { pids: Loaded<PidConfig[]>; onChanged: () => Promise<void> }) {
  const { pids } = props;
  const [editing, setEditing] = useState<PidConfig | "new" | null>(null);
  const [deleting, setDeleting] = useState<PidConfig | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  return (
    <div class="card">
      <div class="field-card-head">
        <h2>{t("field.pidsConfig")}</h2>
        <button type="button" data-testid="pid-add" onClick={() => setEditing("new")}>
          {t("field.addPid")}
        </button>
      </div>
      <ErrorBox error={pids.error ?? error} />
      <SuccessBox message={message} />
      {pids.data === undefined ? (
        !pids.error && <Loading />
      ) : pids.data.length === 0 ? (
        <p class="muted">{t("field.noPids")}</p>
      ) : (
        <div class="table-wrap">
          <table class="field-table" data-testid="pid-table">
            <thead>
              <tr>
                <th>{t("field.name")}</th>
                <th>{t("field.topicEnabledSet")}</th>
                <th>{t("field.state")}</th>
                <th>{t("field.created")}</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {pids.data.map((c) => (
                <tr key={c.id} data-pid-id={c.id}>
                  <td>{c.name}</td>
                  <td class="mono small field-topic">{c.topic_enabled_set ?? "—"}</td>
                  <td>{c.enable ? <Badge kind="ok">{t("field.on")}</Badge> : <Badge kind="off">{t("field.off")}</Badge>}</td>
                  <td class="small muted">{agentWallClock(c.timestamp)}</td>
                  <td class="field-actions">
                    <button type="button" onClick={() => setEditing(c)}>
                      {t("common.edit")}
                    </button>
                    <button type="button" class="danger-text" onClick={() => setDeleting(c)}>
                      {t("common.delete")}
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      {editing && (
        <DeviceForm
          kind="pid"
          device={editing === "new" ? null : editing}
          pids={[]}
          onCancel={() => setEditing(null)}
          onSaved={async (text) => {
            setEditing(null);
            setMessage(text);
            setError(null);
            await props.onChanged();
          }}
        />
      )}
      {deleting && (
        <Confirm
          title={t("common.confirmDelete", { name: deleting.name })}
          danger
          confirmLabel={t("common.delete")}
          onCancel={() => setDeleting(null)}
          onConfirm={async () => {
            try {
              const answer = await drivesApi.removePid(deleting.id);
              setDeleting(null);
              setMessage(messageOf(answer));
              setError(null);
              await props.onChanged();
            } catch (e) {
              setDeleting(null);
              setError((e as Error).message);
            }
          }}
        >
          <p>{t("field.deletePidNote")}</p>
        </Confirm>
      )}
    </div>
  );
}

// The form of a drive or a PID controller. Topics can be filled from one
// prefix (<prefix>/frequency_set and so on), the way devices usually name them.
function DeviceForm(props: {
  kind: "drive" | "pid";
  device: (DriveConfig | PidConfig) | null;
  pids: PidConfig[];
  onCancel: () => void;
  onSaved: (message: string) => Promise<void>;
}) {
  const { kind, device } = props;
  const topics: readonly string[] = kind === "drive" ? driveTopics : pidTopics;
  const d = device as Record<string, unknown> | null;
  const [name, setName] = useState((d?.name as string) ?? "");
  const [enable, setEnable] = useState(d ? Boolean(d.enable) : true);
  const [minF, setMinF] = useState(d?.min_frequency != null ? String(d.min_frequency) : "0");
  const [maxF, setMaxF] = useState(d?.max_frequency != null ? String(d.max_frequency) : "50");
  const [pidId, setPidId] = useState(d?.pid_controller_id != null ? String(d.pid_controller_id) : "");
  const [values, setValues] = useState<Record<string, string>>(
    Object.fromEntries(topics.map((k) => [k, (d?.[k] as string | null) ?? ""])),
  );
  const [prefix, setPrefix] = useState("");
  const [errors, setErrors] = useState<Record<string, string | null>>({});
  return (
    <FormDialog
      title={t(device ? (kind === "drive" ? "field.editDrive" : "field.editPid") : kind === "drive" ? "field.addDrive" : "field.addPid")}
      testId={`${kind}-form`}
      onCancel={props.onCancel}
      onSubmit={async () => {
        const errs: Record<string, string | null> = {};
        if (!name.trim()) errs.name = t("common.required", { field: t("field.name") });
        const body: Record<string, unknown> = { enable, name: name.trim() };
        if (kind === "drive") {
          const lo = checkNumber(minF, { whole: true, min: 0, max: 50 });
          const hi = checkNumber(maxF, { whole: true, min: 0, max: 50 });
          errs.min_frequency = checkText(lo, t("field.minFrequency"));
          errs.max_frequency = checkText(hi, t("field.maxFrequency"));
          if ("value" in lo && "value" in hi && lo.value > hi.value) errs.max_frequency = t("field.check_minAboveMax");
          body.min_frequency = "value" in lo ? lo.value : null;
          body.max_frequency = "value" in hi ? hi.value : null;
          body.pid_controller_id = pidId ? Number(pidId) : null;
        }
        for (const k of topics) {
          // Drive state topics may stay empty (nothing reported there);
          // every topic of a controller is needed.
          const v = values[k];
          if (!v && kind === "drive") {
            body[k] = null;
            continue;
          }
          errs[k] = checkText(checkTopic(v), t(`field.${k}`));
          body[k] = v;
        }
        setErrors(errs);
        if (Object.values(errs).some(Boolean)) return false;
        let answer: unknown;
        if (kind === "drive") answer = device ? await drivesApi.update(device.id, body) : await drivesApi.create(body);
        else answer = device ? await drivesApi.updatePid(device.id, body) : await drivesApi.createPid(body);
        await props.onSaved(messageOf(answer, t("field.deviceSaved", { name: name.trim() })));
        return true;
      }}
    >
      <div class="form-row">
        <Field label={t("field.name")} error={errors.name}>
          <input name="name" value={name} onInput={(e) => setName(e.currentTarget.value)} />
        </Field>
        {kind === "drive" && (
          <Field label={t("field.pid")}>
            <select name="pid_controller_id" value={pidId} onChange={(e) => setPidId(e.currentTarget.value)}>
              <option value="">{t("field.noPid")}</option>
              {props.pids.map((p) => (
                <option key={p.id} value={String(p.id)}>
                  {p.name}
                </option>
              ))}
            </select>
          </Field>
        )}
      </div>
      {kind === "drive" && (
        <div class="form-row">
          <Field label={t("field.minFrequency")} error={errors.min_frequency}>
            <input name="min_frequency" inputMode="numeric" value={minF} onInput={(e) => setMinF(e.currentTarget.value)} />
          </Field>
          <Field label={t("field.maxFrequency")} error={errors.max_frequency}>
            <input name="max_frequency" inputMode="numeric" value={maxF} onInput={(e) => setMaxF(e.currentTarget.value)} />
          </Field>
        </div>
      )}
      <Switch checked={enable} label={t("field.enabledLabel")} onChange={setEnable} />
      <div class="form-row field-prefix">
        <Field label={t("field.topicPrefix")} hint={t("field.topicPrefixHint")}>
          <input name="prefix" class="mono" value={prefix} onInput={(e) => setPrefix(e.currentTarget.value)} />
        </Field>
        <button
          type="button"
          data-testid="fill-topics"
          disabled={!prefix.trim()}
          onClick={() => {
            const p = prefix.trim().replace(/\/+$/, "");
            setValues(Object.fromEntries(topics.map((k) => [k, `${p}/${k.replace(/^topic_/, "")}`])));
          }}
        >
          {t("field.fillTopics")}
        </button>
      </div>
      <div class="field-topics">
        {topics.map((k) => (
          <Field key={k} label={t(`field.${k}`)} error={errors[k]}>
            <input
              name={k}
              class="mono"
              value={values[k]}
              autocapitalize="off"
              spellcheck={false}
              onInput={(e) => setValues({ ...values, [k]: e.currentTarget.value })}
            />
          </Field>
        ))}
      </div>
    </FormDialog>
  );
}
