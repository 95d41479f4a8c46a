// Sleep and work windows per subnetwork on a day or week strip, edited
// locally and saved as one schedule (the agent replaces it whole).
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { api, messageOf } from "../api";
import { ErrorBox, Field, Loading, Page, StaleNote, SuccessBox } from "../components/ui";
import { formatDateTime } from "../format";
import { usePoll } from "../hooks";
import { t } from "../i18n";
import { wholeAtLeast } from "../setup/numbers";
import { checkWindow, dayStart, hourAt, placeOnStrip, toLocalInput, weekStart } from "../setup/schedule";
import { loadSubnetworks, type Subnetwork } from "./Subnetworks";
import "./setup.css";

interface ServerWindow {
  id: number;
  id_ip_addr: number;
  ip_addr: string | null;
  power_state: unknown;
  start_time: number | null;
  end_time: number | null;
}

interface Win {
  key: number;
  subnet: number;
  power: unknown; // 0 sleep, 1 work; anything else stored is kept as it is
  start: number | null;
  end: number | null;
}

interface Editor {
  index: number | null; // null: a new window
  subnet: number;
  power: string;
  start: string;
  end: string;
  errors: { start?: string; end?: string };
}

let keys = 0;

const powerKind = (p: unknown) => (p === 0 ? "sleep" : p === 1 ? "work" : "unknown");
const powerLabel = (p: unknown) =>
  p === 0 ? t("setup.schedSleep") : p === 1 ? t("setup.schedWork") : t("setup.schedUnknownState", { value: String(p) });

export function Schedule() {
  const subnets = usePoll(loadSubnetworks, 30000);
  const stored = usePoll((signal) => api.get<ServerWindow[]>("/api/scheduler", undefined, signal), 30000);
  const [draft, setDraft] = useState<Win[] | null>(null);
  const [view, setView] = useState<"day" | "week">("day");
  const [anchor, setAnchor] = useState(() => Date.now());
  const [editor, setEditor] = useState<Editor | null>(null);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  // Each opening of the editor brings it into view (on a phone it lies
  // below the timeline).
  const [opened, setOpened] = useState(0);
  const editorRef = useRef<HTMLFormElement>(null);
  useEffect(() => {
    if (opened) editorRef.current?.scrollIntoView?.({ block: "nearest", behavior: "smooth" });
  }, [opened]);

  const windows: Win[] = useMemo(
    () =>
      draft ??
      (stored.data ?? []).map((w) => ({
        key: ++keys,
        subnet: w.id_ip_addr,
        power: w.power_state,
        start: w.start_time,
        end: w.end_time,
      })),
    [draft, stored.data],
  );
  const subnetList = subnets.data ?? [];
  const subnetName = (id: number) => {
    const s = subnetList.find((x) => x.id === id);
    return s ? (s.name ? `${s.name} (${s.ip})` : s.ip) : `#${id}`;
  };

  const from = view === "day" ? dayStart(anchor) : weekStart(anchor);
  const to = view === "day" ? dayStart(from, 1) : dayStart(from, 7);
  const step = (n: number) => setAnchor(dayStart(from, n * (view === "day" ? 1 : 7)));

  const openNew = (subnet: number, start: number) => {
    setEditor({ index: null, subnet, power: "0", start: toLocalInput(start), end: toLocalInput(start + 3600), errors: {} });
    setOpened((n) => n + 1);
  };
  const openEdit = (index: number) => {
    const w = windows[index];
    setEditor({
      index,
      subnet: w.subnet,
      power: String(w.power),
      start: w.start === null ? "" : toLocalInput(w.start),
      end: w.end === null ? "" : toLocalInput(w.end),
      errors: {},
    });
    setOpened((n) => n + 1);
  };

  const applyEditor = (e: Event) => {
    e.preventDefault();
    if (!editor) return;
    const r = checkWindow(editor.start, editor.end);
    if ("error" in r) {
      const text = r.error === "order" ? t("setup.schedEndBeforeStart") : t("setup.schedTimeBad");
      return setEditor({ ...editor, errors: r.error === "start" ? { start: text } : { end: text } });
    }
    const power = editor.power === "0" ? 0 : editor.power === "1" ? 1 : editor.index !== null ? windows[editor.index].power : 0;
    const w: Win = { key: editor.index === null ? ++keys : windows[editor.index].key, subnet: editor.subnet, power, start: r.start, end: r.end };
    const next = [...windows];
    if (editor.index === null) next.push(w);
    else next[editor.index] = w;
    setDraft(next);
    setEditor(null);
    setMessage(null);
  };

  const removeWindow = (index: number) => {
    setDraft(windows.filter((_, i) => i !== index));
    setEditor(null);
    setMessage(null);
  };

  const save = async () => {
    setError(null);
    setMessage(null);
    const broken = windows.findIndex((w) => w.start === null || w.end === null || w.end <= w.start);
    if (broken >= 0) {
      openEdit(broken);
      return setError(t("setup.schedEndBeforeStart"));
    }
    setBusy(true);
    try {
      const body = windows.map((w) => ({ id_ip_addr: w.subnet, power_state: w.power, start_time: w.start, end_time: w.end }));
      const answer = await api.post("/api/scheduler", body);
      setMessage(messageOf(answer));
      await stored.reload();
      setDraft(null);
    } catch (err) {
      setError((err as Error).message);
    } finally {
      setBusy(false);
    }
  };

  const now = Date.now();
  const ticks =
    view === "day"
      ? Array.from({ length: 8 }, (_, i) => ({ at: (i * 3) / 24, label: `${String(i * 3).padStart(2, "0")}:00` }))
      : Array.from({ length: 7 }, (_, i) => {
          const d = new Date(dayStart(from, i));
          return { at: i / 7, label: d.toLocaleDateString("ru-RU", { weekday: "short", day: "numeric" }) };
        });
  const order = windows
    .map((w, index) => ({ w, index }))
    .sort((a, b) => (a.w.start ?? 0) - (b.w.start ?? 0));
  const zone = Intl.DateTimeFormat().resolvedOptions().timeZone;

  return (
    <Page title={t("common.navSchedule")}>
      <StaleNote updatedAt={stored.updatedAt} error={stored.error ?? subnets.error} />
      <p class="muted setup-intro">{t("setup.schedIntro")}</p>
      <SuccessBox message={message} />
      <ErrorBox error={error} />
      {draft && (
        <div class="note warning setup-unsaved" data-testid="sched-unsaved">
          <span>{t("setup.schedUnsaved")}</span>
          <div class="buttons">
            <button type="button" class="primary" onClick={save} disabled={busy} data-testid="sched-save">
              {t("setup.schedSave")}
            </button>
            <button type="button" onClick={() => (setDraft(null), setEditor(null))} disabled={busy}>
              {t("setup.schedDiscard")}
            </button>
          </div>
        </div>
      )}

      <div class="card">
        <div class="sched-bar">
          <div class="setup-seg" role="group">
            <button type="button" class={view === "day" ? "active" : ""} onClick={() => setView("day")} data-testid="sched-view-day">
              {t("setup.schedDay")}
            </button>
            <button type="button" class={view === "week" ? "active" : ""} onClick={() => setView("week")} data-testid="sched-view-week">
              {t("setup.schedWeek")}
            </button>
          </div>
          <div class="buttons">
            <button type="button" onClick={() => step(-1)} aria-label={t("setup.schedPrev")}>
              ‹
            </button>
            <button type="button" onClick={() => setAnchor(Date.now())}>
              {t("setup.schedToday")}
            </button>
            <button type="button" onClick={() => step(1)} aria-label={t("setup.schedNext")}>
              ›
            </button>
          </div>
          <strong class="sched-range" data-testid="sched-range">
            {view === "day"
              ? new Date(from).toLocaleDateString("ru-RU", { weekday: "long", day: "numeric", month: "long", year: "numeric" })
              : `${new Date(from).toLocaleDateString("ru-RU", { day: "numeric", month: "short" })} – ${new Date(dayStart(to, -1)).toLocaleDateString("ru-RU", { day: "numeric", month: "short", year: "numeric" })}`}
          </strong>
        </div>
        {subnets.data === undefined ? (
          subnets.loading ? <Loading /> : null
        ) : subnetList.length === 0 ? (
          <p class="muted">{t("setup.schedNoSubnets")}</p>
        ) : (
          <div class="sched-timeline" data-testid="sched-timeline">
            <div class="sched-row sched-axis">
              <div class="sched-label" />
              <div class="sched-scale">
                {ticks.map((tk) => (
                  <span key={tk.label} style={{ left: `${tk.at * 100}%` }}>
                    {tk.label}
                  </span>
                ))}
              </div>
            </div>
            {subnetList.map((s: Subnetwork) => (
              <div class="sched-row" key={s.id}>
                <div class="sched-label" title={s.ip}>
                  <div>{s.name || s.ip}</div>
                  {s.name && <div class="muted small mono">{s.ip}</div>}
                </div>
                <div
                  class="sched-strip"
                  data-testid="sched-strip"
                  data-subnet={s.id}
                  title={t("setup.schedTimelineHint")}
                  onClick={(e) => {
                    const box = e.currentTarget.getBoundingClientRect();
                    openNew(s.id, hourAt((e.clientX - box.left) / box.width, from, to));
                  }}
                >
                  {ticks.map((tk) => (
                    <i key={tk.label} class="sched-grid" style={{ left: `${tk.at * 100}%` }} />
                  ))}
                  {now >= from && now < to && <i class="sched-now" style={{ left: `${((now - from) / (to - from)) * 100}%` }} />}
                  {windows.map((w, index) => {
                    if (w.subnet !== s.id || w.start === null || w.end === null) return null;
                    const seg = placeOnStrip(w.start, w.end, from, to);
                    if (!seg) return null;
                    return (
                      <button
                        type="button"
                        key={w.key}
                        class={`sched-block sched-${powerKind(w.power)}${editor?.index === index ? " selected" : ""}${seg.cutStart ? " cut-start" : ""}${seg.cutEnd ? " cut-end" : ""}`}
                        style={{ left: `${seg.left}%`, width: `${seg.width}%` }}
                        title={`${powerLabel(w.power)}: ${formatDateTime(w.start * 1000)} – ${formatDateTime(w.end * 1000)}`}
                        data-testid="sched-block"
                        onClick={(e) => (e.stopPropagation(), openEdit(index))}
                      >
                        <span>{powerLabel(w.power)}</span>
                      </button>
                    );
                  })}
                </div>
              </div>
            ))}
            <p class="muted small">
              {t("setup.schedTimelineHint")} {t("setup.schedLocalTime", { zone })}
            </p>
          </div>
        )}
      </div>

      {editor && (
        <form ref={editorRef} class="card form setup-form" onSubmit={applyEditor} data-testid="sched-editor" noValidate>
          <h2>{editor.index === null ? t("setup.schedNewWindow") : t("setup.schedEditWindow")}</h2>
          <div class="form-row">
            <Field label={t("setup.schedSubnet")}>
              <select name="subnet" value={String(editor.subnet)} onChange={(e) => setEditor({ ...editor, subnet: Number(e.currentTarget.value) })}>
                {subnetList.map((s) => (
                  <option key={s.id} value={String(s.id)}>
                    {s.name ? `${s.name} (${s.ip})` : s.ip}
                  </option>
                ))}
              </select>
            </Field>
            <Field label={t("setup.schedState")}>
              <select name="power" value={editor.power} onChange={(e) => setEditor({ ...editor, power: e.currentTarget.value })}>
                <option value="0">{t("setup.schedSleep")}</option>
                <option value="1">{t("setup.schedWork")}</option>
                {editor.power !== "0" && editor.power !== "1" && (
                  <option value={editor.power}>{t("setup.schedUnknownState", { value: editor.power })}</option>
                )}
              </select>
            </Field>
            <Field label={t("setup.schedStart")} error={editor.errors.start}>
              <input
                type="datetime-local"
                name="start"
                value={editor.start}
                onInput={(e) => setEditor({ ...editor, start: e.currentTarget.value, errors: {} })}
              />
            </Field>
            <Field label={t("setup.schedEnd")} error={editor.errors.end}>
              <input
                type="datetime-local"
                name="end"
                value={editor.end}
                onInput={(e) => setEditor({ ...editor, end: e.currentTarget.value, errors: {} })}
              />
            </Field>
          </div>
          <div class="buttons">
            <button type="submit" class="primary" data-testid="sched-apply">
              {editor.index === null ? t("setup.schedAddWindow") : t("setup.schedChangeWindow")}
            </button>
            {editor.index !== null && (
              <button type="button" class="danger" onClick={() => removeWindow(editor.index!)} data-testid="sched-remove">
                {t("setup.schedRemoveWindow")}
              </button>
            )}
            <button type="button" onClick={() => setEditor(null)}>
              {t("common.cancel")}
            </button>
          </div>
        </form>
      )}

      <h2>{t("setup.schedWindows")}</h2>
      {stored.data === undefined && stored.loading ? (
        <Loading />
      ) : order.length === 0 ? (
        <p class="card muted">{t("setup.schedNoWindows")}</p>
      ) : (
        <div class="table-wrap setup-gap">
          <table class="setup-table" data-testid="sched-table">
            <thead>
              <tr>
                <th>{t("setup.schedSubnet")}</th>
                <th>{t("setup.schedState")}</th>
                <th>{t("setup.schedStart")}</th>
                <th>{t("setup.schedEnd")}</th>
                <th>{t("common.actions")}</th>
              </tr>
            </thead>
            <tbody>
              {order.map(({ w, index }) => {
                const past = w.end !== null && w.end * 1000 <= now;
                const open = w.start !== null && w.end !== null && w.start * 1000 < now && now < w.end * 1000;
                return (
                  <tr key={w.key} data-testid="sched-row" data-start={w.start ?? ""} data-end={w.end ?? ""} class={past ? "muted" : ""}>
                    <td data-label={t("setup.schedSubnet")}>{subnetName(w.subnet)}</td>
                    <td data-label={t("setup.schedState")}>
                      <span class={`badge badge-${powerKind(w.power) === "sleep" ? "sleep" : powerKind(w.power) === "work" ? "ok" : "warning"}`}>
                        {powerLabel(w.power)}
                      </span>{" "}
                      {open && <span class="badge badge-info">{t("setup.schedOpen")}</span>}
                      {past && <span class="small">{t("setup.schedPast")}</span>}
                    </td>
                    <td data-label={t("setup.schedStart")}>{w.start === null ? t("common.none") : formatDateTime(w.start * 1000)}</td>
                    <td data-label={t("setup.schedEnd")}>{w.end === null ? t("common.none") : formatDateTime(w.end * 1000)}</td>
                    <td class="setup-row-actions">
                      <button type="button" onClick={() => openEdit(index)}>
                        {t("common.edit")}
                      </button>
                      <button type="button" onClick={() => removeWindow(index)}>
                        {t("common.delete")}
                      </button>
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </div>
      )}

      <SchedulerSettings />
    </Page>
  );
}

interface SchedulerConfig {
  enabled: boolean;
  main_loop_interval_seconds: number;
  max_concurrent_tasks: number;
  miner_ping_timeout_seconds: number;
  miner_data_retrieve_timeout_seconds: number;
  auto_reboot_miner_on_failure: boolean;
}

const numberKeys: { key: keyof SchedulerConfig; label: string; min: number }[] = [
  { key: "main_loop_interval_seconds", label: "setup.schedLoop", min: 1 },
  { key: "max_concurrent_tasks", label: "setup.schedMaxTasks", min: 1 },
  { key: "miner_ping_timeout_seconds", label: "setup.schedPing", min: 1 },
  { key: "miner_data_retrieve_timeout_seconds", label: "setup.schedRetrieve", min: 1 },
];

function SchedulerSettings() {
  const loaded = usePoll((signal) => api.get<SchedulerConfig>("/api/configs/scheduler", undefined, signal), null);
  const [form, setForm] = useState<Record<string, string | boolean> | null>(null);
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  const data = loaded.data;
  const values: Record<string, string | boolean> | null =
    form ?? (data ? Object.fromEntries(Object.entries(data).map(([k, v]) => [k, typeof v === "boolean" ? v : String(v)])) : null);

  const submit = async (e: Event) => {
    e.preventDefault();
    if (!values) return;
    setMessage(null);
    setError(null);
    const errs: Record<string, string> = {};
    const body: Record<string, number | boolean> = {
      enabled: values.enabled === true,
      auto_reboot_miner_on_failure: values.auto_reboot_miner_on_failure === true,
    };
    for (const n of numberKeys) {
      const r = wholeAtLeast(String(values[n.key] ?? ""), n.min, t(n.label));
      if (typeof r === "string") errs[n.key] = r;
      else body[n.key] = r;
    }
    setErrors(errs);
    if (Object.keys(errs).length) return;
    setBusy(true);
    try {
      setMessage(messageOf(await api.put("/api/configs/scheduler", body)));
      setForm(null);
      await loaded.reload();
    } catch (err) {
      setError((err as Error).message);
    } finally {
      setBusy(false);
    }
  };

  return (
    <form class="card form setup-form setup-gap-top" onSubmit={submit} data-testid="sched-settings" noValidate>
      <h2>{t("setup.schedSettings")}</h2>
      <p class="muted small">{t("setup.schedSettingsHint")}</p>
      <ErrorBox error={loaded.error} />
      {!values ? (
        <Loading />
      ) : (
        <>
          <label class="check">
            <input type="checkbox" checked={values.enabled === true} onChange={(e) => setForm({ ...values, enabled: e.currentTarget.checked })} />
            {t("setup.schedEnabled")}
          </label>
          <div class="form-row">
            {numberKeys.map((n) => (
              <Field key={n.key} label={t(n.label)} error={errors[n.key]}>
                <input
                  name={n.key}
                  inputMode="numeric"
                  value={String(values[n.key] ?? "")}
                  onInput={(e) => setForm({ ...values, [n.key]: e.currentTarget.value })}
                />
              </Field>
            ))}
          </div>
          <label class="check">
            <input
              type="checkbox"
              checked={values.auto_reboot_miner_on_failure === true}
              onChange={(e) => setForm({ ...values, auto_reboot_miner_on_failure: e.currentTarget.checked })}
            />
            {t("setup.schedAutoReboot")}
          </label>
          <ErrorBox error={error} />
          <SuccessBox message={message} />
          <div class="buttons">
            <button type="submit" class="primary" disabled={busy}>
              {t("common.save")}
            </button>
          </div>
        </>
      )}
    </form>
  );
}
