// The registered subnetworks: where the agent looks for miners.
import { useState } from "preact/hooks";
import { api, messageOf } from "../api";
import { Badge, Confirm, ErrorBox, Field, Loading, Page, SecretInput, StaleNote, SuccessBox } from "../components/ui";
import { formatApiDate, formatNumber } from "../format";
import { usePoll } from "../hooks";
import { t } from "../i18n";
import { addressCount, checkNetwork } from "../setup/network";
import "./setup.css";

export interface Subnetwork {
  id: number;
  ip: string;
  name: string | null;
  enable: boolean;
  timestamp: string;
}

export const loadSubnetworks = (signal?: AbortSignal) => api.get<Subnetwork[]>("/api/configs/subnetworks", undefined, signal);

interface Draft {
  id: number | null; // null: a new entry
  ip: string;
  name: string;
  password: string;
  enable: boolean;
}

const blank: Draft = { id: null, ip: "", name: "", password: "", enable: true };

export function Subnetworks() {
  const list = usePoll(loadSubnetworks, 15000);
  const [draft, setDraft] = useState<Draft | null>(null);
  const [ipError, setIpError] = useState<string | null>(null);
  const [formError, setFormError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [deleting, setDeleting] = useState<Subnetwork | null>(null);
  // Switches shown in their new position while the agent is asked.
  const [switching, setSwitching] = useState<Record<number, boolean>>({});

  const open = (d: Draft) => {
    setDraft(d);
    setIpError(null);
    setFormError(null);
    setMessage(null);
    setError(null);
  };

  const submit = async (e: Event) => {
    e.preventDefault();
    if (!draft) return;
    setFormError(null);
    const check = checkNetwork(draft.ip);
    if (!check.ok) return setIpError(check.error);
    setIpError(null);
    setBusy(true);
    try {
      const name = draft.name.trim() ? draft.name.trim() : null;
      const answer =
        draft.id === null
          ? await api.post("/api/configs/subnetworks", {
              ip: check.text,
              name,
              password: draft.password ? draft.password : null,
              enable: draft.enable,
            })
          : await api.put(`/api/configs/subnetworks/${draft.id}`, { ip: check.text, name: name ?? "", enable: draft.enable });
      setDraft(null);
      setMessage(messageOf(answer));
      await list.reload();
    } catch (err) {
      setFormError((err as Error).message);
    } finally {
      setBusy(false);
    }
  };

  const toggle = async (s: Subnetwork, enable: boolean) => {
    setMessage(null);
    setError(null);
    setSwitching((m) => ({ ...m, [s.id]: enable }));
    try {
      setMessage(messageOf(await api.put(`/api/configs/subnetworks/${s.id}`, { enable })));
    } catch (err) {
      setError((err as Error).message);
    }
    await list.reload();
    setSwitching(({ [s.id]: _, ...rest }) => rest);
  };

  const remove = async () => {
    if (!deleting) return;
    setMessage(null);
    setError(null);
    try {
      setMessage(messageOf(await api.del(`/api/configs/subnetworks/${deleting.id}`)));
    } catch (err) {
      setError((err as Error).message);
    }
    setDeleting(null);
    if (draft?.id === deleting.id) setDraft(null);
    await list.reload();
  };

  const rows = list.data ?? [];
  return (
    <Page
      title={t("common.navSubnetworks")}
      actions={
        <button type="button" class="primary" data-testid="subnet-add" onClick={() => open({ ...blank })}>
          {t("setup.subnetAdd")}
        </button>
      }
    >
      <StaleNote updatedAt={list.updatedAt} error={list.error} />
      <p class="muted setup-intro">{t("setup.subnetIntro")}</p>
      <SuccessBox message={message} />
      <ErrorBox error={error} />

      {draft && (
        <form class="card form setup-form" onSubmit={submit} data-testid="subnet-form" noValidate>
          <h2>{draft.id === null ? t("setup.subnetNew") : t("setup.subnetEditTitle", { ip: draft.ip })}</h2>
          <div class="form-row">
            <Field label={t("setup.subnetIp")} error={ipError}>
              <input
                name="ip"
                value={draft.ip}
                placeholder="10.0.0.0/24"
                inputMode="decimal"
                autocomplete="off"
                onInput={(e) => setDraft({ ...draft, ip: e.currentTarget.value })}
              />
            </Field>
            <Field label={t("setup.subnetName")}>
              <input name="name" value={draft.name} onInput={(e) => setDraft({ ...draft, name: e.currentTarget.value })} />
            </Field>
            {draft.id === null ? (
              <Field label={t("setup.subnetPassword")} hint={t("setup.subnetPasswordHint")}>
                <SecretInput
                  name="password"
                  value={draft.password}
                  isSet={false}
                  onInput={(v) => setDraft({ ...draft, password: v })}
                />
              </Field>
            ) : (
              <Field label={t("setup.subnetPassword")} hint={t("setup.subnetPasswordFixed")}>
                <input type="password" name="password" value="" disabled placeholder={t("common.secretUnset")} />
              </Field>
            )}
          </div>
          <label class="check">
            <input
              type="checkbox"
              name="enable"
              checked={draft.enable}
              onChange={(e) => setDraft({ ...draft, enable: e.currentTarget.checked })}
            />
            {t("setup.subnetEnable")}
          </label>
          <ErrorBox error={formError} />
          <div class="buttons">
            <button type="submit" class="primary" disabled={busy} data-testid="subnet-save">
              {draft.id === null ? t("common.add") : t("setup.subnetSaveEdit")}
            </button>
            <button type="button" onClick={() => setDraft(null)} disabled={busy}>
              {t("common.cancel")}
            </button>
          </div>
        </form>
      )}

      {list.data === undefined && list.loading ? (
        <Loading />
      ) : rows.length === 0 ? (
        <p class="card muted" data-testid="subnet-empty">
          {t("setup.subnetNone")}
        </p>
      ) : (
        <div class="table-wrap">
          <table class="setup-table" data-testid="subnet-table">
            <thead>
              <tr>
                <th>{t("setup.subnetIp")}</th>
                <th>{t("setup.subnetName")}</th>
                <th class="num">{t("setup.subnetAddresses")}</th>
                <th>{t("setup.subnetState")}</th>
                <th>{t("setup.subnetRegistered")}</th>
                <th>{t("common.actions")}</th>
              </tr>
            </thead>
            <tbody>
              {rows.map((s) => {
                const count = addressCount(s.ip);
                const on = switching[s.id] ?? s.enable;
                return (
                  <tr key={s.id} data-id={s.id} data-network={s.ip}>
                    <td class="mono" data-label={t("setup.subnetIp")}>{s.ip}</td>
                    <td data-label={t("setup.subnetName")}>{s.name || <span class="muted">{t("common.none")}</span>}</td>
                    <td class="num" data-label={t("setup.subnetAddresses")}>
                      {count === null ? <Badge kind="error">{t("common.none")}</Badge> : formatNumber(count)}
                    </td>
                    <td data-label={t("setup.subnetState")}>
                      <label class="check">
                        <input
                          type="checkbox"
                          checked={on}
                          disabled={s.id in switching}
                          data-testid="subnet-enable"
                          onChange={(e) => void toggle(s, e.currentTarget.checked)}
                        />
                        <Badge kind={on ? "ok" : "off"}>{on ? t("common.on") : t("common.off")}</Badge>
                      </label>
                    </td>
                    <td class="small" data-label={t("setup.subnetRegistered")}>{formatApiDate(s.timestamp)}</td>
                    <td class="setup-row-actions">
                      <button
                        type="button"
                        data-testid="subnet-edit"
                        onClick={() => open({ id: s.id, ip: s.ip, name: s.name ?? "", password: "", enable: s.enable })}
                      >
                        {t("common.edit")}
                      </button>
                      <button type="button" data-testid="subnet-delete" onClick={() => setDeleting(s)}>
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

      {deleting && (
        <Confirm
          title={t("common.confirmDelete", { name: deleting.name ? `${deleting.name} (${deleting.ip})` : deleting.ip })}
          confirmLabel={t("common.delete")}
          danger
          onConfirm={remove}
          onCancel={() => setDeleting(null)}
        >
          <p>{t("setup.subnetDeleteText")}</p>
        </Confirm>
      )}
    </Page>
  );
}
