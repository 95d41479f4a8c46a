// Which miner events go to Telegram, and the addresses never notified.
import { useState } from "preact/hooks";
import { api, envelopeData } from "../api";
import { Confirm, ErrorBox, Field, Loading, Page, StaleNote, SuccessBox } from "../components/ui";
import { formatUnix } from "../format";
import { usePoll } from "../hooks";
import { t } from "../i18n";
import { isIPv4 } from "../setup/network";
import { wholeAtLeast } from "../setup/numbers";
import "./setup.css";

interface NotificationSettings {
  send_errors: boolean;
  send_warnings: boolean;
  min_runtime_minutes: number;
}

interface IgnoredIp {
  id: number;
  ip_addr: string;
  enabled: boolean;
  comment: string | null;
  timestamp: number | null;
}

// The envelope's success text ("OK", "CREATED"…) is a code, not a sentence.
const done = () => t("common.saved");

export function Notifications() {
  return (
    <Page title={t("common.navNotifications")}>
      <SettingsForm />
      <IgnoredList />
    </Page>
  );
}

function SettingsForm() {
  const loaded = usePoll(
    async (signal) => envelopeData<NotificationSettings>(await api.get("/api/configs/notifications/", undefined, signal)),
    null,
  );
  const [form, setForm] = useState<{ send_errors: boolean; send_warnings: boolean; min: string } | null>(null);
  const [minError, setMinError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const d = loaded.data;
  const values = form ?? (d ? { send_errors: d.send_errors, send_warnings: d.send_warnings, min: String(d.min_runtime_minutes) } : null);

  const submit = async (e: Event) => {
    e.preventDefault();
    if (!values) return;
    setMessage(null);
    setError(null);
    const min = wholeAtLeast(values.min, 0, t("setup.notifMinRuntime"));
    if (typeof min === "string") return setMinError(min);
    setMinError(null);
    setBusy(true);
    try {
      envelopeData(
        await api.put("/api/configs/notifications/", {
          send_errors: values.send_errors,
          send_warnings: values.send_warnings,
          min_runtime_minutes: min,
        }),
      );
      setMessage(done());
      setForm(null);
      await loaded.reload();
    } catch (err) {
      setError((err as Error).message);
    } finally {
      setBusy(false);
    }
  };

  return (
    <form class="card form setup-form" onSubmit={submit} data-testid="notif-settings" noValidate>
      <h2>{t("setup.notifSettings")}</h2>
      <p class="muted small">{t("setup.notifSettingsHint")}</p>
      <StaleNote updatedAt={loaded.updatedAt} error={loaded.error} />
      {!values ? (
        <Loading />
      ) : (
        <>
          <label class="check">
            <input
              type="checkbox"
              name="send_errors"
              checked={values.send_errors}
              onChange={(e) => setForm({ ...values, send_errors: e.currentTarget.checked })}
            />
            {t("setup.notifErrors")}
          </label>
          <label class="check">
            <input
              type="checkbox"
              name="send_warnings"
              checked={values.send_warnings}
              onChange={(e) => setForm({ ...values, send_warnings: e.currentTarget.checked })}
            />
            {t("setup.notifWarnings")}
          </label>
          <div class="form-row">
            <Field label={t("setup.notifMinRuntime")} error={minError}>
              <input name="min_runtime_minutes" inputMode="numeric" value={values.min} onInput={(e) => setForm({ ...values, min: e.currentTarget.value })} />
            </Field>
          </div>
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

function IgnoredList() {
  const list = usePoll(
    async (signal) => envelopeData<IgnoredIp[]>(await api.get("/api/configs/notifications/ignored_ips", undefined, signal)) ?? [],
    30000,
  );
  const [ip, setIp] = useState("");
  const [comment, setComment] = useState("");
  const [ipError, setIpError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [deleting, setDeleting] = useState<IgnoredIp | null>(null);
  const [switching, setSwitching] = useState<Record<number, boolean>>({});

  const act = async (work: () => Promise<unknown>) => {
    setMessage(null);
    setError(null);
    try {
      envelopeData(await work());
      setMessage(done());
      return true;
    } catch (err) {
      setError((err as Error).message);
      return false;
    } finally {
      await list.reload();
    }
  };

  const add = async (e: Event) => {
    e.preventDefault();
    const text = ip.trim();
    // IPv6 goes to the agent as typed: it checks that form itself.
    if (!text) return setIpError(t("common.required", { field: t("setup.notifIp") }));
    if (!text.includes(":") && !isIPv4(text)) return setIpError(t("setup.ipBad", { field: t("setup.notifIp") }));
    setIpError(null);
    setBusy(true);
    const ok = await act(() =>
      api.post("/api/configs/notifications/ignored_ips", { ip_addr: text, enabled: true, comment: comment.trim() || null }),
    );
    setBusy(false);
    if (ok) {
      setIp("");
      setComment("");
    }
  };

  const rows = list.data ?? [];
  return (
    <section class="card" data-testid="notif-ignored">
      <h2>{t("setup.notifIgnored")}</h2>
      <p class="muted small">{t("setup.notifIgnoredHint")}</p>
      <StaleNote updatedAt={list.updatedAt} error={list.error} />
      <form class="form-row setup-gap" onSubmit={add} noValidate data-testid="notif-add">
        <Field label={t("setup.notifIp")} error={ipError}>
          <input name="ip_addr" value={ip} placeholder="10.0.0.15" autocomplete="off" onInput={(e) => setIp(e.currentTarget.value)} />
        </Field>
        <Field label={t("setup.notifComment")}>
          <input name="comment" value={comment} onInput={(e) => setComment(e.currentTarget.value)} />
        </Field>
        <button type="submit" class="primary setup-align" disabled={busy}>
          {t("setup.notifAddIp")}
        </button>
      </form>
      <ErrorBox error={error} />
      <SuccessBox message={message} />
      {list.data === undefined && list.loading ? (
        <Loading />
      ) : rows.length === 0 ? (
        <p class="muted">{t("setup.notifNoIgnored")}</p>
      ) : (
        <div class="table-wrap">
          <table class="setup-table">
            <thead>
              <tr>
                <th>{t("setup.notifIp")}</th>
                <th>{t("setup.notifComment")}</th>
                <th>{t("setup.notifEnabled")}</th>
                <th>{t("setup.notifAdded")}</th>
                <th>{t("common.actions")}</th>
              </tr>
            </thead>
            <tbody>
              {rows.map((r) => (
                <tr key={r.id} data-id={r.id} data-ip={r.ip_addr}>
                  <td class="mono" data-label={t("setup.notifIp")}>{r.ip_addr}</td>
                  <td data-label={t("setup.notifComment")}>{r.comment || <span class="muted">{t("common.none")}</span>}</td>
                  <td data-label={t("setup.notifEnabled")}>
                    <input
                      type="checkbox"
                      checked={switching[r.id] ?? r.enabled}
                      disabled={r.id in switching}
                      aria-label={t("setup.notifEnabled")}
                      onChange={async (e) => {
                        const enabled = e.currentTarget.checked;
                        setSwitching((m) => ({ ...m, [r.id]: enabled }));
                        await act(() => api.put(`/api/configs/notifications/ignored_ips/${r.id}`, { enabled }));
                        setSwitching(({ [r.id]: _, ...rest }) => rest);
                      }}
                    />
                  </td>
                  {/* the agent gives its stored local time read as UTC */}
                  <td class="small" data-label={t("setup.notifAdded")}>{r.timestamp === null ? t("common.none") : formatUnix(r.timestamp + new Date(r.timestamp * 1000).getTimezoneOffset() * 60)}</td>
                  <td class="setup-row-actions">
                    <button type="button" data-testid="notif-delete" onClick={() => setDeleting(r)}>
                      {t("common.delete")}
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      {deleting && (
        <Confirm
          title={t("common.confirmDelete", { name: deleting.ip_addr })}
          confirmLabel={t("common.delete")}
          danger
          onConfirm={async () => {
            await act(() => api.del(`/api/configs/notifications/ignored_ips/${deleting.id}`));
            setDeleting(null);
          }}
          onCancel={() => setDeleting(null)}
        />
      )}
    </section>
  );
}
