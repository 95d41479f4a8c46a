// The agent's own settings: main (name, time zone, Telegram), miner
// polling, MQTT and cloud, each saved on its own. The main settings are one
// record on the agent: every save sends all of it, with the secrets empty
// (kept) unless typed here.
import { useState } from "preact/hooks";
import { api, envelopeData, messageOf } from "../api";
import { ErrorBox, Field, Loading, Page, SecretInput, StaleNote, SuccessBox } from "../components/ui";
import { usePoll } from "../hooks";
import { t } from "../i18n";
import { setQuery, location } from "../router";
import { isIPv4 } from "../setup/network";
import { wholeAtLeast } from "../setup/numbers";
import { useStore } from "../store";
import "./setup.css";

interface MainSettings {
  agent_name: string;
  agent_id: string;
  agent_api_key: string;
  mqtt_connection: boolean;
  mqtt_address: string;
  telegram_token: string;
  telegram_group_id: string;
  timezone: string;
  velkor_cloud_address?: string;
}

const tabs = [
  { id: "main", label: "setup.setTabMain" },
  { id: "monitoring", label: "setup.setTabMonitoring" },
  { id: "mqtt", label: "setup.setTabMqtt" },
  { id: "cloud", label: "setup.setTabCloud" },
];

// The agent never says whether a secret is stored; this browser remembers
// that it saved one, so the field can say so (never what it is).
const SECRET_MARK = "velkor.secretSet.";
const secretSaved = (key: string) => {
  try {
    return window.localStorage.getItem(SECRET_MARK + key) === "1";
  } catch {
    return false;
  }
};
const markSecret = (key: string) => {
  try {
    window.localStorage.setItem(SECRET_MARK + key, "1");
  } catch {
    // private mode: the placeholder just stays neutral
  }
};

function loadMain(signal: AbortSignal): Promise<MainSettings> {
  return api.get<MainSettings>("/api/configs/main", undefined, signal).then((m) => ({
    // Whatever the agent returns, the secrets are never put in a field.
    ...m,
    agent_api_key: "",
    telegram_token: "",
  }));
}

export function Settings() {
  const loc = useStore(location);
  const tab = tabs.some((x) => x.id === loc.query.get("tab")) ? loc.query.get("tab")! : "main";
  const main = usePoll(loadMain, null);

  return (
    <Page title={t("common.navSettings")}>
      <div class="setup-tabs" role="tablist">
        {tabs.map((x) => (
          <button
            key={x.id}
            type="button"
            role="tab"
            aria-selected={tab === x.id}
            class={tab === x.id ? "active" : ""}
            data-testid={`tab-${x.id}`}
            onClick={() => setQuery({ tab: x.id === "main" ? null : x.id })}
          >
            {t(x.label)}
          </button>
        ))}
      </div>
      {tab === "monitoring" ? (
        <MonitoringForm />
      ) : (
        <>
          <StaleNote updatedAt={main.updatedAt} error={main.error} />
          {!main.data ? (
            main.loading ? <Loading /> : null
          ) : (
            <MainForm key={tab} tab={tab} stored={main.data} reload={main.reload} />
          )}
        </>
      )}
    </Page>
  );
}

function MainForm({ tab, stored, reload }: { tab: string; stored: MainSettings; reload: () => Promise<void> }) {
  const [v, setV] = useState<MainSettings>({ ...stored, velkor_cloud_address: "" });
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const set = (patch: Partial<MainSettings>) => setV({ ...v, ...patch });

  const check = (): Record<string, string> => {
    const e: Record<string, string> = {};
    if (tab === "main") {
      // The agent's default is not a zone name; only a changed value is checked.
      if (v.timezone.trim() && v.timezone !== stored.timezone) {
        try {
          new Intl.DateTimeFormat("en", { timeZone: v.timezone.trim() });
        } catch {
          e.timezone = t("setup.setTimezoneBad");
        }
      }
      if (v.telegram_group_id.trim() && !/^-?\d+$/.test(v.telegram_group_id.trim())) e.telegram_group_id = t("setup.setTgChatBad");
    }
    if (tab === "mqtt" && (v.mqtt_connection || v.mqtt_address.trim()) && !isIPv4(v.mqtt_address))
      e.mqtt_address = t("setup.ipBad", { field: t("setup.setMqttAddress") });
    if (tab === "cloud" && v.velkor_cloud_address?.trim() && !/^[A-Za-z0-9.-]+:\d{1,5}$/.test(v.velkor_cloud_address.trim()))
      e.velkor_cloud_address = t("setup.setCloudAddressBad");
    return e;
  };

  const submit = async (ev: Event) => {
    ev.preventDefault();
    setMessage(null);
    setError(null);
    const e = check();
    setErrors(e);
    if (Object.keys(e).length) return;
    // Only this tab's fields change; the rest go back as stored.
    const body: MainSettings = { ...stored, agent_api_key: "", telegram_token: "" };
    if (tab === "main") {
      body.agent_name = v.agent_name;
      body.timezone = v.timezone.trim();
      body.telegram_token = v.telegram_token.trim();
      body.telegram_group_id = v.telegram_group_id.trim();
    } else if (tab === "mqtt") {
      body.mqtt_connection = v.mqtt_connection;
      body.mqtt_address = v.mqtt_address.trim();
    } else if (tab === "cloud") {
      body.agent_id = v.agent_id.trim();
      body.agent_api_key = v.agent_api_key;
      if (v.velkor_cloud_address?.trim()) body.velkor_cloud_address = v.velkor_cloud_address.trim();
    }
    setBusy(true);
    try {
      const answer = await api.put("/api/configs/main", body);
      if (body.telegram_token) markSecret("telegram_token");
      if (body.agent_api_key) markSecret("agent_api_key");
      if (body.velkor_cloud_address) markSecret("velkor_cloud_address");
      setV({ ...v, telegram_token: "", agent_api_key: "", velkor_cloud_address: "" });
      setMessage(messageOf(answer));
      // The other tabs build their saves on what the agent now holds.
      await reload();
    } catch (err) {
      setError((err as Error).message);
    } finally {
      setBusy(false);
    }
  };

  return (
    <form class="card form setup-form setup-narrow" onSubmit={submit} data-testid={`settings-${tab}`} noValidate>
      {tab === "main" && (
        <>
          <Field label={t("setup.setAgentName")}>
            <input name="agent_name" value={v.agent_name} onInput={(e) => set({ agent_name: e.currentTarget.value })} />
          </Field>
          <Field label={t("setup.setTimezone")} hint={t("setup.setTimezoneHint")} error={errors.timezone}>
            <input name="timezone" value={v.timezone} placeholder="Europe/Moscow" onInput={(e) => set({ timezone: e.currentTarget.value })} />
          </Field>
          <h2 class="setup-subhead">{t("setup.setTelegram")}</h2>
          <p class="muted small">{t("setup.setTelegramHint")}</p>
          <Field label={t("setup.setTgToken")} hint={t("setup.setSecretHint")}>
            <SecretInput
              name="telegram_token"
              value={v.telegram_token}
              isSet={secretSaved("telegram_token") || undefined}
              onInput={(x) => set({ telegram_token: x })}
            />
          </Field>
          <Field label={t("setup.setTgChat")} error={errors.telegram_group_id}>
            <input
              name="telegram_group_id"
              value={v.telegram_group_id}
              inputMode="numeric"
              placeholder="-1001234567890"
              onInput={(e) => set({ telegram_group_id: e.currentTarget.value })}
            />
          </Field>
        </>
      )}
      {tab === "mqtt" && (
        <>
          <label class="check">
            <input type="checkbox" name="mqtt_connection" checked={v.mqtt_connection} onChange={(e) => set({ mqtt_connection: e.currentTarget.checked })} />
            {t("setup.setMqttEnabled")}
          </label>
          <Field label={t("setup.setMqttAddress")} hint={t("setup.setMqttAddressHint")} error={errors.mqtt_address}>
            <input name="mqtt_address" value={v.mqtt_address} inputMode="decimal" onInput={(e) => set({ mqtt_address: e.currentTarget.value })} />
          </Field>
        </>
      )}
      {tab === "cloud" && (
        <>
          <Field label={t("setup.setCloudUser")}>
            <input name="agent_id" value={v.agent_id} autocomplete="off" onInput={(e) => set({ agent_id: e.currentTarget.value })} />
          </Field>
          <Field label={t("setup.setCloudPassword")} hint={t("setup.setSecretHint")}>
            <SecretInput
              name="agent_api_key"
              value={v.agent_api_key}
              isSet={secretSaved("agent_api_key") || undefined}
              onInput={(x) => set({ agent_api_key: x })}
            />
          </Field>
          <Field label={t("setup.setCloudAddress")} hint={t("setup.setCloudAddressHint")} error={errors.velkor_cloud_address}>
            <input
              name="velkor_cloud_address"
              value={v.velkor_cloud_address}
              autocomplete="off"
              placeholder={secretSaved("velkor_cloud_address") ? t("common.secretSet") : "host:9093"}
              onInput={(e) => set({ velkor_cloud_address: e.currentTarget.value })}
            />
          </Field>
        </>
      )}
      <ErrorBox error={error} />
      <SuccessBox message={message} />
      <div class="buttons">
        <button type="submit" class="primary" disabled={busy} data-testid="settings-save">
          {t("common.save")}
        </button>
      </div>
    </form>
  );
}

interface Monitoring {
  enabled: boolean;
  max_tasks: number;
  delay: number;
  miner_timeout: number;
  miner_retries: number;
  miner_delay: number;
  ping_timeout: number;
  ping_retries: number;
  ping_delay: number;
}

const monitoringNumbers: { key: keyof Monitoring; label: string; min: number }[] = [
  { key: "max_tasks", label: "setup.setMonMaxTasks", min: 1 },
  { key: "delay", label: "setup.setMonDelay", min: 0 },
  { key: "miner_timeout", label: "setup.setMonMinerTimeout", min: 1 },
  { key: "miner_retries", label: "setup.setMonMinerRetries", min: 0 },
  { key: "miner_delay", label: "setup.setMonMinerDelay", min: 0 },
  { key: "ping_timeout", label: "setup.setMonPingTimeout", min: 1 },
  { key: "ping_retries", label: "setup.setMonPingRetries", min: 0 },
  { key: "ping_delay", label: "setup.setMonPingDelay", min: 0 },
];

function MonitoringForm() {
  const loaded = usePoll(async (signal) => envelopeData<Monitoring>(await api.get("/api/configs/monitoring", undefined, signal)), null);
  const [form, setForm] = useState<Record<string, string | boolean> | null>(null);
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const d = loaded.data;
  const values = form ?? (d ? Object.fromEntries(Object.entries(d).map(([k, x]) => [k, typeof x === "boolean" ? x : String(x)])) : null);

  const submit = async (ev: Event) => {
    ev.preventDefault();
    if (!values) return;
    setMessage(null);
    setError(null);
    const errs: Record<string, string> = {};
    const body: Record<string, number | boolean> = { enabled: values.enabled === true };
    for (const n of monitoringNumbers) {
      const r = wholeAtLeast(String(values[n.key] ?? ""), n.min, t(n.label));
      if (typeof r === "string") errs[n.key] = r;
      else body[n.key] = r;
    }
    setErrors(errs);
    if (Object.keys(errs).length) return;
    setBusy(true);
    try {
      envelopeData(await api.put("/api/configs/monitoring", body));
      setMessage(t("common.saved"));
      setForm(null);
      await loaded.reload();
    } catch (err) {
      setError((err as Error).message);
    } finally {
      setBusy(false);
    }
  };

  return (
    <form class="card form setup-form" onSubmit={submit} data-testid="settings-monitoring" noValidate>
      <p class="muted small">{t("setup.setMonHint")}</p>
      <StaleNote updatedAt={loaded.updatedAt} error={loaded.error} />
      {!values ? (
        <Loading />
      ) : (
        <>
          <label class="check">
            <input type="checkbox" name="enabled" checked={values.enabled === true} onChange={(e) => setForm({ ...values, enabled: e.currentTarget.checked })} />
            {t("setup.setMonEnabled")}
          </label>
          <div class="setup-grid">
            {monitoringNumbers.map((n) => (
              <Field key={n.key} label={t(n.label)} error={errors[n.key]}>
                <input name={n.key} inputMode="numeric" value={String(values[n.key] ?? "")} onInput={(e) => setForm({ ...values, [n.key]: e.currentTarget.value })} />
              </Field>
            ))}
          </div>
          <ErrorBox error={error} />
          <SuccessBox message={message} />
          <div class="buttons">
            <button type="submit" class="primary" disabled={busy} data-testid="settings-save">
              {t("common.save")}
            </button>
          </div>
        </>
      )}
    </form>
  );
}
