// The application's frame: navigation, the login gate, the banner that asks
// for a login while the agent has none, and the page the path names.
import { useEffect, useState } from "preact/hooks";
import { ApiError, request } from "./api";
import { authState, basicHeader, credentials, logout } from "./auth";
import { Link } from "./components/ui";
import { t } from "./i18n";
import { Login } from "./pages/Login";
import { findRoute, navItems } from "./routes";
import { location } from "./router";
import { useStore } from "./store";

// Learns whether the agent asks for a login, and whether what this tab
// keeps still opens it.
export async function checkAccess(): Promise<void> {
  const saved = credentials.get();
  try {
    await request("GET", "/api/agent/firmware/current", undefined, {
      auth: saved ? basicHeader(saved.login, saved.password) : null,
    });
    authState.set(saved ? "signed-in" : "open");
  } catch (e) {
    if (e instanceof ApiError && (e.status === 401 || e.status === 429)) {
      credentials.clear();
      authState.set("required");
    } else {
      // The agent is unreachable: try again shortly.
      window.setTimeout(() => void checkAccess(), 3000);
    }
  }
}

export function App() {
  const auth = useStore(authState);
  const loc = useStore(location);
  const [menuOpen, setMenuOpen] = useState(false);

  useEffect(() => {
    void checkAccess();
  }, []);
  useEffect(() => setMenuOpen(false), [loc.path]);

  if (auth === "checking") return <div class="center muted">{t("common.checking")}</div>;
  if (auth === "required") return <Login />;

  const { route, params } = findRoute(loc.path);
  const Current = route?.page;
  const saved = credentials.get();
  return (
    <div class={`shell${menuOpen ? " menu-open" : ""}`}>
      <header class="topbar">
        <button type="button" class="menu-button" aria-label={t("common.menu")} onClick={() => setMenuOpen(!menuOpen)}>
          ☰
        </button>
        <Link href="/" class="brand">
          {t("common.appName")}
        </Link>
        <span class="grow" />
        {auth === "signed-in" && saved && (
          <>
            <span class="muted small who">{t("common.signedInAs", { login: saved.login })}</span>
            <button type="button" onClick={logout}>
              {t("common.signOut")}
            </button>
          </>
        )}
      </header>
      <nav class="sidebar" aria-label={t("common.menu")}>
        {navItems.map((item) => (
          <Link href={item.path} class={route && route.nav === item.path ? "active" : undefined}>
            {t(item.label)}
          </Link>
        ))}
      </nav>
      <main class="content">
        {auth === "open" && (
          <div class="note warning banner" data-testid="no-credentials-banner">
            {t("common.noCredentialsBanner")} <Link href="/security">{t("common.setCredentials")}</Link>
          </div>
        )}
        {Current ? <Current {...params} /> : <p>{t("common.notFound")}</p>}
      </main>
    </div>
  );
}
