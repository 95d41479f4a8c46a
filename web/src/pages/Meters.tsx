import { useMemo, useState } from "preact/hooks";
import { messageOf } from "../api";
import { Chart } from "../components/Chart";
import { Badge, Confirm, ErrorBox, Field, Loading, Page, StaleNote, SuccessBox } from "../components/ui";
import { metersApi, type MeterConfig } from "../field/api";
import { checkNumber, checkTopic, parseWindow, windowRange, type WindowKey } from "../field/logic";
import { checkText, FormDialog, markRestartPending, RestartNote, Switch, WindowPicker } from "../field/ui";
import { formatNumber, formatUnix } from "../format";
import { usePoll } from "../hooks";
import { t } from "../i18n";
import { location, setQuery } from "../router";
import { useStore } from "../store";
import "./field.css";

const meterWindows: WindowKey[] = ["6h", "24h", "7d", "custom"];

export function Meters() {
  const loc = useStore(location);
  const selected = Number(loc.query.get("meter")) || null;
  const list = usePoll((s) => metersApi.list(s), 10000);
  const configs = usePoll((s) => metersApi.configs(s), null);
  const [editing, setEditing] = useState<MeterConfig | "new" | null>(null);
  const [deleting, setDeleting] = useState<MeterConfig | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  const changed = async (text: string) => {
    setMessage(text);
    setError(null);
    markRestartPending();
    await Promise.all([configs.reload(), list.reload()]);
  };
  const meters = list.data?.data ?? [];
  const chosen = meters.find((m) => m.id === selected) ?? null;

  return (
    <Page title={t("common.navMeters")}>
      <RestartNote />
      <ModuleCard />
      <div class="card">
        <div class="field-card-head">
          <h2>{t("field.metersTitle")}</h2>
          <button type="button" class="primary" data-testid="meter-add" onClick={() => setEditing("new")}>
            {t("field.addMeter")}
          </button>
        </div>
        <StaleNote updatedAt={list.updatedAt} error={list.error} />
        <ErrorBox error={configs.error ?? error} />
        <SuccessBox message={message} />
        {list.data === undefined ? (
          !list.error && <Loading />
        ) : meters.length === 0 ? (
          <p class="muted">{t("field.noMeters")}</p>
        ) : (
          <div class="table-wrap">
            <table class="field-table" data-testid="meter-table">
              <thead>
                <tr>
                  <th>{t("field.meterNumber")}</th>
                  <th class="num">{t("field.reading")}</th>
                  <th class="num">{t("field.consumption")}</th>
                  <th>{t("field.readAt")}</th>
                  <th>{t("field.topic")}</th>
                  <th class="num" title={t("field.ratio")}>{t("field.ratioShort")}</th>
                  <th class="num">{t("field.maxKwh")}</th>
                  <th>{t("field.state")}</th>
                  <th />
                </tr>
              </thead>
              <tbody>
                {meters.map((m) => {
                  const over = m.kwh !== null && m.max_kwh > 0 && m.kwh > m.max_kwh;
                  const config = configs.data?.find((c) => c.id === m.id) ?? m;
                  return (
                    <tr key={m.id} data-meter-id={m.id} data-number={m.number} class={m.id === selected ? "selected" : ""}>
                      <td>
                        <button type="button" class="link" onClick={() => setQuery({ meter: String(m.id) })}>
                          №&nbsp;{m.number}
                        </button>
                      </td>
                      <td class="num">{m.transformed_value === null ? "—" : `${formatNumber(m.transformed_value, 2)} ${t("field.kwhUnit")}`}</td>
                      <td class="num">
                        {m.kwh === null ? (
                          "—"
                        ) : (
                          <span class={over ? "field-value level-bad" : ""} title={over ? t("field.overMax") : undefined}>
                            {formatNumber(m.kwh, 2)} {t("field.kwhPerHour")}
                          </span>
                        )}
                      </td>
                      <td class="small muted">{formatUnix(m.timestamp)}</td>
                      <td class="mono small field-topic">{m.topic}</td>
                      <td class="num">{m.transformation_ratio}</td>
                      <td class="num">{formatNumber(m.max_kwh, 0)}</td>
                      <td>{m.enable ? <Badge kind="ok">{t("field.on")}</Badge> : <Badge kind="off">{t("field.off")}</Badge>}</td>
                      <td class="field-actions">
                        <button type="button" onClick={() => setQuery({ meter: String(m.id) })}>
                          {t("field.chart")}
                        </button>
                        <button type="button" onClick={() => setEditing(config)}>
                          {t("common.edit")}
                        </button>
                        <button type="button" class="danger-text" onClick={() => setDeleting(config)}>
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
        <p class="muted small">{t("field.consumptionHint")}</p>
      </div>
      {chosen && <MeterChart id={chosen.id} number={chosen.number} />}
      {editing && (
        <MeterForm
          meter={editing === "new" ? null : editing}
          onCancel={() => setEditing(null)}
          onSaved={async (text) => {
            setEditing(null);
            await changed(text);
          }}
        />
      )}
      {deleting && (
        <Confirm
          title={t("field.confirmDeleteMeter", { number: deleting.number })}
          danger
          confirmLabel={t("common.delete")}
          onCancel={() => setDeleting(null)}
          onConfirm={async () => {
            try {
              const answer = await metersApi.remove(deleting.id);
              setDeleting(null);
              if (selected === deleting.id) setQuery({ meter: null });
              await changed(messageOf(answer));
            } catch (e) {
              setDeleting(null);
              setMessage(null);
              setError((e as Error).message);
            }
          }}
        >
          <p>{t("field.deleteMeterNote")}</p>
        </Confirm>
      )}
    </Page>
  );
}

function ModuleCard() {
  const mod = usePoll((s) => metersApi.module(s), null);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  return (
    <div class="card field-module">
      <div class="field-card-head">
        <div>
          <h2>{t("field.metersModule")}</h2>
          <p class="muted small">{t("field.metersModuleHint")}</p>
        </div>
        {mod.data && (
          <Switch
            checked={mod.data.enable}
            disabled={busy}
            testId="module-switch"
            label={mod.data.enable ? t("field.moduleOn") : t("field.moduleOff")}
            onChange={async (enable) => {
              setBusy(true);
              setError(null);
              setMessage(null);
              try {
                setMessage(messageOf(await metersApi.setModule(enable)));
                markRestartPending();
                await mod.reload();
              } catch (e) {
                setError((e as Error).message);
              } finally {
                setBusy(false);
              }
            }}
          />
        )}
      </div>
      <ErrorBox error={mod.error ?? error} />
      <SuccessBox message={message} />
    </div>
  );
}

function MeterForm(props: { meter: MeterConfig | null; onCancel: () => void; onSaved: (text: string) => Promise<void> }) {
  const m = props.meter;
  const [number, setNumber] = useState(m ? String(m.number) : "");
  const [topic, setTopic] = useState(m?.topic ?? "");
  const [ratio, setRatio] = useState(m ? String(m.transformation_ratio) : "1");
  const [maxKwh, setMaxKwh] = useState(m ? String(m.max_kwh).replace(".", ",") : "");
  const [enable, setEnable] = useState(m?.enable ?? true);
  const [errors, setErrors] = useState<Record<string, string | null>>({});
  return (
    <FormDialog
      title={m ? t("field.editMeter") : t("field.addMeter")}
      testId="meter-form"
      onCancel={props.onCancel}
      onSubmit={async () => {
        const n = checkNumber(number, { whole: true, min: 0 });
        const r = checkNumber(ratio, { whole: true, min: 1 });
        const k = checkNumber(maxKwh, { min: 0 });
        const errs = {
          number: checkText(n, t("field.meterNumber")),
          topic: checkText(checkTopic(topic), t("field.topic")),
          ratio: checkText(r, t("field.ratio")),
          max_kwh: checkText(k, t("field.maxKwh")),
        };
        setErrors(errs);
        if (Object.values(errs).some(Boolean)) return false;
        const body: Record<string, unknown> = {
          number: (n as { value: number }).value,
          topic,
          transformation_ratio: (r as { value: number }).value,
          max_kwh: (k as { value: number }).value,
        };
        if (m) body.enable = enable;
        const answer = m ? await metersApi.update(m.id, body) : await metersApi.create(body);
        await props.onSaved(messageOf(answer));
        return true;
      }}
    >
      <div class="form-row">
        <Field label={t("field.meterNumber")} error={errors.number}>
          <input name="number" inputMode="numeric" value={number} onInput={(e) => setNumber(e.currentTarget.value)} />
        </Field>
        <Field label={t("field.ratio")} hint={t("field.ratioHint")} error={errors.ratio}>
          <input name="transformation_ratio" inputMode="numeric" value={ratio} onInput={(e) => setRatio(e.currentTarget.value)} />
        </Field>
      </div>
      <Field label={t("field.topic")} hint={t("field.topicHint")} error={errors.topic}>
        <input
          name="topic"
          class="mono"
          value={topic}
          autocapitalize="off"
          spellcheck={false}
          onInput={(e) => setTopic(e.currentTarget.value)}
        />
      </Field>
      <Field label={t("field.maxKwh")} hint={t("field.maxKwhHint")} error={errors.max_kwh}>
        <input name="max_kwh" inputMode="decimal" value={maxKwh} onInput={(e) => setMaxKwh(e.currentTarget.value)} />
      </Field>
      {m && <Switch checked={enable} label={t("field.enabledLabel")} onChange={setEnable} />}
    </FormDialog>
  );
}

function MeterChart({ id, number }: { id: number; number: number }) {
  const loc = useStore(location);
  const raw = parseWindow(loc.query.get("window"));
  const win = meterWindows.includes(raw) ? raw : "24h";
  const [from, setFrom] = useState(loc.query.get("from") ?? "");
  const [to, setTo] = useState(loc.query.get("to") ?? "");
  const range = windowRange(win, Date.now(), from, to);
  const rangeKey = "range" in range ? `${win}:${win === "custom" ? `${range.range.start}-${range.range.end}` : ""}` : "bad";
  const stats = usePoll(
    (s) => {
      const r = windowRange(win, Date.now(), from, to);
      if (!("range" in r)) return Promise.resolve(null);
      return metersApi.stats(id, r.range, s).then((a) => ({ range: r.range, data: a.data }));
    },
    win === "custom" ? null : 120000,
    [id, rangeKey],
  );
  const x = useMemo(() => (stats.data?.data ?? []).map((p) => p.timestamp), [stats.data]);
  // Hours without two readings come as zeros; the chart shows them as gaps.
  const y = useMemo(
    () => (stats.data?.data ?? []).map((p) => (p.kwh === 0 && p.transformed_value === 0 ? null : p.kwh)),
    [stats.data],
  );
  return (
    <div class="card" data-testid="meter-chart-card">
      <div class="field-card-head">
        <h2>{t("field.meterChart", { number })}</h2>
        <button type="button" onClick={() => setQuery({ meter: null })}>
          {t("common.close")}
        </button>
      </div>
      <WindowPicker
        value={win}
        from={from}
        to={to}
        only={meterWindows}
        onChange={(w, f, tt) => {
          setFrom(f);
          setTo(tt);
          setQuery({ window: w, from: w === "custom" ? f : null, to: w === "custom" ? tt : null });
        }}
      />
      {"error" in range && <div class="note warning">{t(`field.${range.error}`)}</div>}
      <ErrorBox error={stats.error} />
      {stats.data === undefined ? (
        <Loading />
      ) : (
        <Chart x={x} y={y} range={stats.data?.range} bars label={t("field.consumption")} unit={t("field.kwhPerHour")} testId="meter-chart-plot" />
      )}
    </div>
  );
}
