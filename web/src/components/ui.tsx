// The small building blocks every page uses: its frame, failure and success
// notes, the stale-data note, a confirmation dialog and form fields.
import type { ComponentChildren, JSX } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { connection } from "../connection";
import { formatTime } from "../format";
import { t } from "../i18n";
import { linkClick } from "../router";
import { useStore } from "../store";

export function Page(props: { title: string; actions?: ComponentChildren; children: ComponentChildren }) {
  useEffect(() => {
    document.title = `${props.title} — ${t("common.appName")}`;
  }, [props.title]);
  return (
    <section class="page">
      <header class="page-head">
        <h1>{props.title}</h1>
        {props.actions && <div class="page-actions">{props.actions}</div>}
      </header>
      {props.children}
    </section>
  );
}

export function Link(props: JSX.HTMLAttributes<HTMLAnchorElement> & { href: string }) {
  return <a {...props} onClick={linkClick} />;
}

// A failure as the agent worded it.
export function ErrorBox({ error }: { error: string | null | undefined }) {
  if (!error) return null;
  return (
    <div class="note error" role="alert">
      {error}
    </div>
  );
}

export function SuccessBox({ message }: { message: string | null | undefined }) {
  if (!message) return null;
  return (
    <div class="note success" role="status">
      {message}
    </div>
  );
}

// Says that what a page shows is old when the agent stopped answering or
// the last reload of this page failed.
export function StaleNote({ updatedAt, error }: { updatedAt: number | null; error?: string | null }) {
  const conn = useStore(connection);
  if (conn.online && !error) return null;
  if (!conn.online) {
    const when = updatedAt ?? conn.lastAnswer;
    return (
      <div class="note stale" role="status" data-stale="true">
        {when ? t("common.stale", { time: formatTime(when) }) : t("common.staleNever")}
      </div>
    );
  }
  // The agent answers, but this page's last reload failed: the data shown
  // is from the last success, and the failure says why in the agent's words.
  if (updatedAt !== null)
    return (
      <div class="note stale" role="status" data-stale="true">
        {t("common.staleFailed", { time: formatTime(updatedAt), error: error ?? "" })}
      </div>
    );
  return <ErrorBox error={error} />;
}

export function Loading() {
  return <p class="muted">{t("common.loading")}</p>;
}

// A modal question; `onConfirm` may be async, and the dialog stays open
// (its buttons off) until it settles.
export function Confirm(props: {
  title: string;
  children?: ComponentChildren;
  confirmLabel?: string;
  danger?: boolean;
  onConfirm: () => unknown;
  onCancel: () => void;
}) {
  const [busy, setBusy] = useState(false);
  const ref = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    const d = ref.current;
    if (d && !d.open) d.showModal();
  }, []);
  return (
    <dialog ref={ref} class="dialog" onCancel={(e) => (e.preventDefault(), props.onCancel())}>
      <h2>{props.title}</h2>
      {props.children}
      <div class="dialog-buttons">
        <button type="button" onClick={props.onCancel} disabled={busy}>
          {t("common.cancel")}
        </button>
        <button
          type="button"
          class={props.danger ? "danger" : "primary"}
          disabled={busy}
          onClick={async () => {
            setBusy(true);
            try {
              await props.onConfirm();
            } finally {
              setBusy(false);
            }
          }}
        >
          {props.confirmLabel ?? t("common.confirm")}
        </button>
      </div>
    </dialog>
  );
}

// A labelled field; `hint` explains, `error` says what is wrong with it.
export function Field(props: { label: string; hint?: string; error?: string | null; children: ComponentChildren }) {
  return (
    <label class={`field${props.error ? " invalid" : ""}`}>
      <span class="field-label">{props.label}</span>
      {props.children}
      {props.hint && <span class="field-hint">{props.hint}</span>}
      {props.error && <span class="field-error">{props.error}</span>}
    </label>
  );
}

// A password or token field that never shows what is stored: empty means
// "keep", typed text replaces it. `isSet` says whether one is known to be
// stored; left out when nobody can tell (the agent never says).
export function SecretInput(props: {
  value: string;
  isSet?: boolean;
  onInput: (value: string) => void;
  name?: string;
  autocomplete?: string;
}) {
  return (
    <input
      type="password"
      name={props.name}
      autocomplete={props.autocomplete ?? "new-password"}
      value={props.value}
      placeholder={
        props.isSet === undefined
          ? t("common.secretHidden")
          : props.isSet
            ? t("common.secretSet")
            : t("common.secretUnset")
      }
      onInput={(e) => props.onInput(e.currentTarget.value)}
    />
  );
}

export function Badge(props: { kind: string; children: ComponentChildren }) {
  return <span class={`badge badge-${props.kind}`}>{props.children}</span>;
}
