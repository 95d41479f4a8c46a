// Setting or changing the operator's login. While none is set the agent is
// open to anyone on the farm's network; once set, every request and the
// live log need it.
import { useState } from "preact/hooks";
import { api, messageOf } from "../api";
import { authState, credentials } from "../auth";
import { ErrorBox, Field, Page, SuccessBox } from "../components/ui";
import { t } from "../i18n";
import { useStore } from "../store";

export function Security() {
  const auth = useStore(authState);
  const saved = credentials.get();
  const [login, setLogin] = useState(saved?.login ?? "");
  const [password, setPassword] = useState("");
  const [repeat, setRepeat] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const submit = async (e: Event) => {
    e.preventDefault();
    setError(null);
    setMessage(null);
    if (!login.trim()) return setError(t("common.required", { field: t("setup.securityLogin") }));
    if (!password) return setError(t("common.required", { field: t("setup.securityPassword") }));
    if (password !== repeat) return setError(t("setup.securityMismatch"));
    setBusy(true);
    try {
      const answer = await api.put("/api/configs/security", { login, password });
      // From now on the agent asks for these; this tab keeps them.
      credentials.save(login, password);
      authState.set("signed-in");
      setPassword("");
      setRepeat("");
      setMessage(messageOf(answer));
    } catch (err) {
      setError((err as Error).message);
    } finally {
      setBusy(false);
    }
  };

  return (
    <Page title={t("common.navSecurity")}>
      <form class="card form narrow" onSubmit={submit} data-testid="security-form">
        <p class="muted">{auth === "open" ? t("setup.securityIntroOpen") : t("setup.securityIntroSet")}</p>
        <Field label={t("setup.securityLogin")}>
          <input name="login" autocomplete="username" value={login} onInput={(e) => setLogin(e.currentTarget.value)} />
        </Field>
        <Field label={t("setup.securityPassword")}>
          <input
            name="password"
            type="password"
            autocomplete="new-password"
            value={password}
            onInput={(e) => setPassword(e.currentTarget.value)}
          />
        </Field>
        <Field label={t("setup.securityRepeat")}>
          <input
            name="repeat"
            type="password"
            autocomplete="new-password"
            value={repeat}
            onInput={(e) => setRepeat(e.currentTarget.value)}
          />
        </Field>
        <ErrorBox error={error} />
        <SuccessBox message={message} />
        <button type="submit" class="primary" disabled={busy}>
          {t("common.save")}
        </button>
      </form>
    </Page>
  );
}
