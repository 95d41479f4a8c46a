// The operator's login as an operator meets it in the browser: the banner
// while none is set, setting one, logging out, a refused and an accepted
// login, the live log behind it, and a new tab that has to log in again.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { Farm } from "./support/farm.mjs";

const LOGIN = "operator";
const PASSWORD = "correct horse battery staple";

describe("operator login", () => {
  const farm = new Farm();
  before(async () => {
    await farm.start();
  });
  after(async () => {
    await farm.stop();
  });

  it("is urged while unset, then guards every page and the live log", async () => {
    const page = await farm.page();
    await page.goto("/miners");
    await page.getByTestId("no-credentials-banner").waitFor();

    // Setting it from the banner's link.
    await page.getByTestId("no-credentials-banner").getByRole("link").click();
    await page.waitForURL("**/security");
    const form = page.getByTestId("security-form");
    await form.locator('input[name="login"]').fill(LOGIN);
    await form.locator('input[name="password"]').fill(PASSWORD);
    // A repeat that differs is refused before anything is sent.
    await form.locator('input[name="repeat"]').fill(`${PASSWORD}!`);
    await form.getByRole("button").click();
    await form.getByRole("alert").filter({ hasText: "Пароли не совпадают." }).waitFor();
    assert.equal((await farm.api("GET", "/api/configs/main")).status, 200, "nothing was set yet");

    await form.locator('input[name="repeat"]').fill(PASSWORD);
    await form.getByRole("button").click();
    await form.getByRole("status").filter({ hasText: "Настройки безопасности успешно обновлены." }).waitFor();
    await page.getByTestId("no-credentials-banner").waitFor({ state: "detached" });
    await page.getByText(`Вы вошли как ${LOGIN}`).waitFor();
    // The form does not keep the password it sent.
    assert.equal(await form.locator('input[name="password"]').inputValue(), "");
    assert.equal((await farm.api("GET", "/api/configs/main")).status, 401);
    assert.equal((await farm.api("GET", "/api/configs/main", undefined, { auth: { login: LOGIN, password: PASSWORD } })).status, 200);

    // Logging out shows the login page; a wrong password is refused with the
    // agent's own text.
    await page.getByRole("button", { name: "Выйти" }).click();
    const login = page.getByTestId("login-form");
    await login.locator('input[name="login"]').fill(LOGIN);
    await login.locator('input[name="password"]').fill("wrong");
    await login.getByRole("button", { name: "Войти" }).click();
    await login.getByRole("alert").filter({ hasText: "Неверный логин или пароль" }).waitFor();

    await login.locator('input[name="password"]').fill(PASSWORD);
    await login.getByRole("button", { name: "Войти" }).click();
    await page.getByText(`Вы вошли как ${LOGIN}`).waitFor();
    assert.equal(new URL(page.url()).pathname, "/security", "the login keeps the page it was on");

    // The live log connects with the typed login and shows lines as they are
    // written: a refused login from elsewhere logs a warning.
    await page.goto("/");
    const log = page.getByTestId("live-log");
    await log.getByTestId("live-log-state").filter({ hasText: "подключено" }).waitFor();
    await farm.api("GET", "/api/configs/main", undefined, { auth: { login: "intruder", password: "guess" } });
    await log.getByText("Неудачная попытка входа (API)").first().waitFor();

    // The login lives in this tab only: a new tab asks again, and its live
    // log is not served before it logs in.
    const other = await farm.page();
    await other.goto("/");
    await other.getByTestId("login-form").waitFor();
    assert.equal(await other.getByTestId("live-log").count(), 0);
    await other.context().close();

    // The password typed never reached the log.
    const lines = await farm.logLines();
    assert.ok(lines.length > 0);
    assert.ok(!lines.some((l) => l.includes(PASSWORD)), "the log holds the password");
    await page.context().close();
  });
});
