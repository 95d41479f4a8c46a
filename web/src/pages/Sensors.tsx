import { useMemo, useState } from "preact/hooks";
import { messageOf } from "../api";
import { Chart } from "../components/Chart";
import { Badge, Confirm, ErrorBox, Field, Loading, Page, StaleNote, SuccessBox } from "../components/ui";
import {
  bandKeys,
  isClimate,
  sensorKinds,
  sensorsApi,
  type ClimateKind,
  type ElectricKind,
  type GroupRow,
  type SensorConfig,
  type SensorKind,
  type SensorReading,
} from "../field/api";
import { bandLevel, checkNumber, checkTopic, groupBands, parseWindow, windowRange } from "../field/logic";
import { checkText, FormDialog, markRestartPending, RestartNote, Switch, Tabs, WindowPicker } from "../field/ui";
import { formatNumber, formatUnix } from "../format";
import { usePoll, type Loaded } from "../hooks";
import { t } from "../i18n";
import { location, setQuery } from "../router";
import { useStore } from "../store";
import "./field.css";

function parseKind(text: string | null): SensorKind {
  return (sensorKinds as string[]).includes(text ?? "") ? (text as SensorKind) : "temperature";
}

// The unit a kind's list value is shown in (power lists kW, its chart W).
function unitOf(kind: SensorKind, reading?: { unit?: string }, chart = false): string {
  if (kind === "temperature") return reading?.unit === "F" ? "°F" : "°C";
  if (kind === "power" && chart) return t("field.unit_powerW");
  return t(`field.unit_${kind}`);
}

export function Sensors() {
  const loc = useStore(location);
  const kind = parseKind(loc.query.get("kind"));
  const selected = Number(loc.query.get("sensor")) || null;
  return (
    <Page title={t("common.navSensors")}>
      <Tabs
        items={sensorKinds.map((k) => ({ key: k, label: t(`field.kind_${k}`) }))}
        value={kind}
        onChange={(k) => setQuery({ kind: k, sensor: null })}
      />
      <RestartNote />
      <KindView key={kind} kind={kind} selected={selected} />
    </Page>
  );
}

function KindView({ kind, selected }: { kind: SensorKind; selected: number | null }) {
  const readings = usePoll((s) => sensorsApi.readings(kind, s), 7000, [kind]);
  const configs = usePoll((s) => sensorsApi.configs(kind, s), null, [kind]);
  const groups = usePoll(
    (s) => (isClimate(kind) ? sensorsApi.groups(kind, s) : Promise.resolve([] as GroupRow[])),
    null,
    [kind],
  );
  const [editing, setEditing] = useState<SensorConfig | "new" | null>(null);
  const [deleting, setDeleting] = useState<SensorConfig | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  const byId = useMemo(() => {
    const m = new Map<number, SensorReading>();
    for (const r of readings.data?.data ?? []) m.set(r.id, r);
    return m;
  }, [readings.data]);

  const changed = async (text: string) => {
    setMessage(text);
    setError(null);
    markRestartPending();
    await Promise.all([configs.reload(), readings.reload()]);
  };

  const rows = configs.data ?? [];
  const selectedConfig = rows.find((r) => r.id === selected) ?? null;
  const climate = isClimate(kind);
  const noGroups = climate && groups.data !== undefined && groups.data.length === 0;

  return (
    <>
      {!climate && <ModuleCard kind={kind as ElectricKind} />}
      {climate && <GroupsCard kind={kind as ClimateKind} groups={groups} onDeleted={() => void changed("")} />}
      <div class="card">
        <div class="field-card-head">
          <h2>{t("field.sensorsTitle", { kind: t(`field.kindOf_${kind}`) })}</h2>
          <button
            type="button"
            class="primary"
            data-testid="sensor-add"
            disabled={noGroups}
            title={noGroups ? t("field.needGroup") : undefined}
            onClick={() => setEditing("new")}
          >
            {t("field.addSensor")}
          </button>
        </div>
        <StaleNote updatedAt={readings.updatedAt} error={readings.error} />
        <ErrorBox error={configs.error ?? error} />
        <SuccessBox message={message} />
        {noGroups && <p class="muted">{t("field.needGroup")}</p>}
        {configs.data === undefined ? (
          !configs.error && <Loading />
        ) : rows.length === 0 ? (
          <p class="muted">{t("field.noSensors")}</p>
        ) : (
          <div class="table-wrap">
            <table class="field-table" data-testid="sensor-table">
              <thead>
                <tr>
                  <th>{t("field.name")}</th>
                  <th class="num">{t("field.value")}</th>
                  {!climate && <th>{t("field.readAt")}</th>}
                  {climate && <th>{t("field.group")}</th>}
                  <th>{t("field.topic")}</th>
                  {!climate && <th class="num">{t("field.coefficient")}</th>}
                  <th>{t("field.state")}</th>
                  <th />
                </tr>
              </thead>
              <tbody>
                {rows.map((c) => {
                  const r = byId.get(c.id);
                  const level = climate
                    ? bandLevel(r?.value, groupBands(r?.group ?? null, kind as ClimateKind))
                    : "none";
                  const value = r?.value ?? null;
                  return (
                    <tr key={c.id} data-sensor-id={c.id} data-value={value ?? ""} class={c.id === selected ? "selected" : ""}>
                      <td>
                        <button type="button" class="link" onClick={() => setQuery({ sensor: String(c.id) })}>
                          {c.name}
                        </button>
                      </td>
                      <td class="num" data-testid="sensor-value">
                        {value === null ? (
                          <span class="muted">{t("field.noReading")}</span>
                        ) : (
                          <span class={`field-value level-${level}`} data-level={level}>
                            {formatNumber(value, 2)} {unitOf(kind, c)}
                          </span>
                        )}
                      </td>
                      {!climate && <td class="muted small">{r?.timestamp ? formatUnix(r.timestamp) : "—"}</td>}
                      {climate && <td>{c.group_name ?? "—"}</td>}
                      <td class="mono small field-topic">{c.topic}</td>
                      {!climate && <td class="num">{c.coefficient}</td>}
                      <td>
                        {c.enable ? <Badge kind="ok">{t("field.on")}</Badge> : <Badge kind="off">{t("field.off")}</Badge>}
                      </td>
                      <td class="field-actions">
                        <button type="button" onClick={() => setQuery({ sensor: String(c.id) })} data-testid="sensor-chart">
                          {t("field.chart")}
                        </button>
                        <button type="button" onClick={() => setEditing(c)} data-testid="sensor-edit">
                          {t("common.edit")}
                        </button>
                        <button type="button" class="danger-text" onClick={() => setDeleting(c)} data-testid="sensor-delete">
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
        {climate && <BandLegend />}
      </div>
      {selectedConfig && <SensorChart kind={kind} sensor={selectedConfig} />}
      {editing && (
        <SensorForm
          kind={kind}
          sensor={editing === "new" ? null : editing}
          groups={groups.data ?? []}
          onCancel={() => setEditing(null)}
          onSaved={async (text) => {
            setEditing(null);
            await changed(text);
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
              const answer = await sensorsApi.remove(kind, deleting.id);
              setDeleting(null);
              if (selected === deleting.id) setQuery({ sensor: null });
              await changed(messageOf(answer));
            } catch (e) {
              setDeleting(null);
              setMessage(null);
              setError((e as Error).message);
            }
          }}
        >
          <p>{climate ? t("field.deleteClimateSensor") : t("field.deleteElectricSensor")}</p>
        </Confirm>
      )}
    </>
  );
}

function BandLegend() {
  return (
    <p class="field-legend small muted">
      <span class="field-value level-ok">{t("field.bandOk")}</span>
      <span class="field-value level-warning">{t("field.bandWarning")}</span>
      <span class="field-value level-bad">{t("field.bandBad")}</span>
    </p>
  );
}

function ModuleCard({ kind }: { kind: ElectricKind }) {
  const mod = usePoll((s) => sensorsApi.module(kind, s), null, [kind]);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  return (
    <div class="card field-module" data-testid="module-card">
      <div class="field-card-head">
        <div>
          <h2>{t("field.moduleTitle", { kind: t(`field.kindOf_${kind}`) })}</h2>
          <p class="muted small">{t("field.moduleHint")}</p>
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
                setMessage(messageOf(await sensorsApi.setModule(kind, enable)));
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

function GroupsCard(props: {
  kind: ClimateKind;
  groups: Loaded<GroupRow[]>;
  onDeleted: () => void;
}) {
  const { kind, groups } = props;
  const [editing, setEditing] = useState<GroupRow | "new" | null>(null);
  const [deleting, setDeleting] = useState<GroupRow | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const keys = bandKeys(kind);
  const unit = kind === "temperature" ? "°" : "%";
  const band = (g: GroupRow, a: string, b: string) =>
    `${formatNumber(g[a] as number, 1)} … ${formatNumber(g[b] as number, 1)}${unit}`;
  return (
    <div class="card">
      <div class="field-card-head">
        <h2>{t("field.groupsTitle")}</h2>
        <button type="button" data-testid="group-add" onClick={() => setEditing("new")}>
          {t("field.addGroup")}
        </button>
      </div>
      <ErrorBox error={groups.error ?? error} />
      <SuccessBox message={message} />
      {groups.data === undefined ? (
        !groups.error && <Loading />
      ) : groups.data.length === 0 ? (
        <p class="muted">{t("field.noGroups")}</p>
      ) : (
        <div class="table-wrap">
          <table class="field-table" data-testid="group-table">
            <thead>
              <tr>
                <th>{t("field.name")}</th>
                <th>{t("field.successBand")}</th>
                <th>{t("field.warningBand")}</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {groups.data.map((g) => (
                <tr key={g.id} data-group-id={g.id}>
                  <td>{g.name}</td>
                  <td>
                    <span class="field-value level-ok">{band(g, keys[0], keys[1])}</span>
                  </td>
                  <td>
                    <span class="field-value level-warning">{band(g, keys[2], keys[3])}</span>
                  </td>
                  <td class="field-actions">
                    <button type="button" onClick={() => setEditing(g)}>
                      {t("common.edit")}
                    </button>
                    <button type="button" class="danger-text" onClick={() => setDeleting(g)}>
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
        <GroupForm
          kind={kind}
          group={editing === "new" ? null : editing}
          onCancel={() => setEditing(null)}
          onSaved={async (text) => {
            setEditing(null);
            setMessage(text);
            setError(null);
            await groups.reload();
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
              const answer = await sensorsApi.removeGroup(kind, deleting.id);
              setDeleting(null);
              setMessage(messageOf(answer));
              setError(null);
              await groups.reload();
              props.onDeleted();
            } catch (e) {
              setDeleting(null);
              setError((e as Error).message);
            }
          }}
        >
          <p>{t("field.deleteGroupNote")}</p>
        </Confirm>
      )}
    </div>
  );
}

function GroupForm(props: {
  kind: ClimateKind;
  group: GroupRow | null;
  onCancel: () => void;
  onSaved: (message: string) => Promise<void>;
}) {
  const keys = bandKeys(props.kind);
  const initial = (k: string) => {
    const v = props.group?.[k];
    return typeof v === "number" ? String(v).replace(".", ",") : "";
  };
  const [name, setName] = useState(props.group?.name ?? "");
  const [values, setValues] = useState<string[]>(keys.map(initial));
  const [errors, setErrors] = useState<Record<string, string | null>>({});
  const labels = [t("field.successMin"), t("field.successMax"), t("field.warningMin"), t("field.warningMax")];
  return (
    <FormDialog
      title={props.group ? t("field.editGroup") : t("field.addGroup")}
      testId="group-form"
      onCancel={props.onCancel}
      onSubmit={async () => {
        const errs: Record<string, string | null> = {};
        if (!name.trim()) errs.name = t("common.required", { field: t("field.name") });
        const checks = values.map((v) => checkNumber(v));
        const nums: number[] = [];
        checks.forEach((c, i) => {
          errs[keys[i]] = checkText(c, labels[i]);
          if ("value" in c) nums.push(c.value);
        });
        if (nums.length === 4) {
          if (nums[0] > nums[1]) errs[keys[1]] = t("field.check_minAboveMax");
          if (nums[2] > nums[3]) errs[keys[3]] = t("field.check_minAboveMax");
        }
        setErrors(errs);
        if (Object.values(errs).some(Boolean)) return false;
        const body: Record<string, unknown> = { name: name.trim() };
        keys.forEach((k, i) => (body[k] = nums[i]));
        if (props.group) await sensorsApi.updateGroup(props.kind, props.group.id, body);
        else await sensorsApi.createGroup(props.kind, body);
        await props.onSaved(t(props.group ? "field.groupSaved" : "field.groupCreated", { name: name.trim() }));
        return true;
      }}
    >
      <Field label={t("field.name")} error={errors.name}>
        <input name="name" value={name} onInput={(e) => setName(e.currentTarget.value)} />
      </Field>
      <p class="muted small">{t("field.bandsHint")}</p>
      <div class="form-row">
        {keys.map((k, i) => (
          <Field key={k} label={labels[i]} error={errors[k]}>
            <input
              name={k}
              inputMode="decimal"
              value={values[i]}
              onInput={(e) => {
                const next = [...values];
                next[i] = e.currentTarget.value;
                setValues(next);
              }}
            />
          </Field>
        ))}
      </div>
    </FormDialog>
  );
}

function SensorForm(props: {
  kind: SensorKind;
  sensor: SensorConfig | null;
  groups: GroupRow[];
  onCancel: () => void;
  onSaved: (message: string) => Promise<void>;
}) {
  const { kind, sensor } = props;
  const climate = isClimate(kind);
  const [name, setName] = useState(sensor?.name ?? "");
  const [topic, setTopic] = useState(sensor?.topic ?? "");
  const [enable, setEnable] = useState(sensor?.enable ?? true);
  const [coefficient, setCoefficient] = useState(sensor?.coefficient !== undefined ? String(sensor.coefficient) : "1");
  const [groupId, setGroupId] = useState(String(sensor?.group_id ?? props.groups[0]?.id ?? ""));
  const [unit, setUnit] = useState<string>(sensor?.unit ?? "C");
  const [errors, setErrors] = useState<Record<string, string | null>>({});
  return (
    <FormDialog
      title={sensor ? t("field.editSensor") : t("field.addSensor")}
      testId="sensor-form"
      onCancel={props.onCancel}
      onSubmit={async () => {
        const errs: Record<string, string | null> = {};
        if (!name.trim()) errs.name = t("common.required", { field: t("field.name") });
        errs.topic = checkText(checkTopic(topic), t("field.topic"));
        const coef = checkNumber(coefficient, { whole: true, min: 1 });
        if (!climate) errs.coefficient = checkText(coef, t("field.coefficient"));
        if (climate && !props.groups.some((g) => String(g.id) === groupId))
          errs.group = t("common.required", { field: t("field.group") });
        setErrors(errs);
        if (Object.values(errs).some(Boolean)) return false;
        const body: Record<string, unknown> = { name: name.trim(), topic };
        if (climate) {
          body.group_id = Number(groupId);
          body.enable = enable;
          if (kind === "temperature") body.unit = unit;
        } else {
          body.coefficient = (coef as { value: number }).value;
          // The agent creates these enabled; the switch applies on change.
          if (sensor) body.enable = enable;
        }
        const answer = sensor ? await sensorsApi.update(kind, sensor.id, body) : await sensorsApi.create(kind, body);
        await props.onSaved(
          climate
            ? t(sensor ? "field.sensorSaved" : "field.sensorCreated", { name: name.trim() })
            : messageOf(answer),
        );
        return true;
      }}
    >
      <Field label={t("field.name")} error={errors.name}>
        <input name="name" value={name} onInput={(e) => setName(e.currentTarget.value)} />
      </Field>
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
      {climate && (
        <div class="form-row">
          <Field label={t("field.group")} error={errors.group}>
            <select name="group_id" value={groupId} onChange={(e) => setGroupId(e.currentTarget.value)}>
              {props.groups.map((g) => (
                <option key={g.id} value={String(g.id)}>
                  {g.name}
                </option>
              ))}
            </select>
          </Field>
          {kind === "temperature" && (
            <Field label={t("field.unit")}>
              <select name="unit" value={unit} onChange={(e) => setUnit(e.currentTarget.value)}>
                <option value="C">{t("field.unitC")}</option>
                <option value="F">{t("field.unitF")}</option>
              </select>
            </Field>
          )}
        </div>
      )}
      {!climate && (
        <Field label={t("field.coefficient")} hint={t("field.coefficientHint")} error={errors.coefficient}>
          <input
            name="coefficient"
            inputMode="numeric"
            value={coefficient}
            onInput={(e) => setCoefficient(e.currentTarget.value)}
          />
        </Field>
      )}
      {(climate || sensor) && <Switch checked={enable} label={t("field.enabledLabel")} onChange={setEnable} />}
    </FormDialog>
  );
}

function SensorChart({ kind, sensor }: { kind: SensorKind; sensor: SensorConfig }) {
  const loc = useStore(location);
  const win = parseWindow(loc.query.get("window"));
  const [from, setFrom] = useState(loc.query.get("from") ?? "");
  const [to, setTo] = useState(loc.query.get("to") ?? "");
  const range = windowRange(win, Date.now(), from, to);
  const rangeKey = "range" in range ? `${win}:${win === "custom" ? `${range.range.start}-${range.range.end}` : ""}` : "bad";
  const stats = usePoll(
    (s) => {
      // Windows that end now move forward with every reload.
      const r = windowRange(win, Date.now(), from, to);
      if (!("range" in r)) return Promise.resolve(null);
      return sensorsApi.stats(kind, sensor.id, r.range, s).then((a) => ({ range: r.range, data: a.data }));
    },
    win === "custom" ? null : 60000,
    [kind, sensor.id, rangeKey],
  );
  const x = useMemo(() => (stats.data?.data ?? []).map((b) => b.timestamp), [stats.data]);
  const y = useMemo(() => (stats.data?.data ?? []).map((b) => b.value), [stats.data]);
  return (
    <div class="card" data-testid="sensor-chart-card">
      <div class="field-card-head">
        <h2>{t("field.chartOf", { name: sensor.name })}</h2>
        <button type="button" onClick={() => setQuery({ sensor: null })}>
          {t("common.close")}
        </button>
      </div>
      <WindowPicker
        value={win}
        from={from}
        to={to}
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
        <Chart x={x} y={y} range={stats.data?.range} label={sensor.name} unit={unitOf(kind, sensor, true)} testId="sensor-chart-plot" />
      )}
      <p class="muted small">{t("field.bucketNote")}</p>
    </div>
  );
}
