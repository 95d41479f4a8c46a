// The login page, shown while the agent asks for a login this tab lacks.
import { useState } from "preact/hooks";
import { ApiError, request } from "../api";
import { authState, basicHeader, credentials } from "../auth";
import { ErrorBox, Field } from "../components/ui";
import { t } from "../i18n";

export function Login() {
  const [login, setLogin] = useState("");
  const [password, setPassword] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      await request("GET", "/api/agent/firmware/current", undefined, { auth: basicHeader(login, password) });
      credentials.save(login, password);
      authState.set("signed-in");
    } catch (err) {
      setError(err instanceof ApiError ? err.message : t("common.loginFailed"));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="login-wrap">
      <form class="card login" onSubmit={submit} data-testid="login-form">
        <h1>{t("common.loginTitle")}</h1>
        <Field label={t("common.login")}>
          <input name="login" autocomplete="username" value={login} onInput={(e) => setLogin(e.currentTarget.value)} required />
        </Field>
        <Field label={t("common.password")}>
          <input
            name="password"
            type="password"
            autocomplete="current-password"
            value={password}
            onInput={(e) => setPassword(e.currentTarget.value)}
            required
          />
        </Field>
        <ErrorBox error={error} />
        <button type="submit" class="primary" disabled={busy || !login || !password}>
          {t("common.signIn")}
        </button>
      </form>
    </div>
  );
}
