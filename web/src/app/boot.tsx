import { StrictMode, version as reactVersion } from "react";
import { createRoot } from "react-dom/client";
import { uiLog } from "../shared/hubApi";
import { HubApp } from "./HubApp";

// Turns a rejection reason into one readable line. A plain object (a HubError
// that nobody caught, say) is shown as JSON rather than "[object Object]";
// everything else, arrays and errors included, as its own text form ("1,2"
// for [1, 2]). The reporter must never throw itself, so a value whose text
// form fails (a symbol inside an array, an object without a prototype that
// JSON cannot carry) falls back to its type tag.
export function describeReason(reason: unknown): string {
  if (isPlainObject(reason)) {
    try {
      const json = JSON.stringify(reason);
      if (json !== undefined) return json;
    } catch {
      // A cyclic or otherwise unserialisable value falls back to its text form.
    }
  }
  try {
    return String(reason);
  } catch {
    return Object.prototype.toString.call(reason);
  }
}

function isPlainObject(value: unknown): value is object {
  if (typeof value !== "object" || value === null) return false;
  const prototype: unknown = Object.getPrototypeOf(value);
  return prototype === Object.prototype || prototype === null;
}

/**
 * Starts the page: installs the reporters of uncaught failures, reports the
 * start, and mounts the root view. Every report also tells the native side's
 * start-up watchdog that the page is alive.
 */
export function boot(doc: Document = document, win: Window = window): void {
  win.addEventListener("error", (event: ErrorEvent) => {
    uiLog("error", `${event.message} (${event.filename}:${event.lineno}:${event.colno})`);
  });
  win.addEventListener("unhandledrejection", (event: PromiseRejectionEvent) => {
    uiLog("error", `unhandled rejection: ${describeReason(event.reason)}`);
  });
  uiLog("boot", `script running, react ${reactVersion}`);

  const container = doc.getElementById("root");
  if (!container) {
    uiLog("error", "no #root element in the document");
    return;
  }
  try {
    createRoot(container).render(
      <StrictMode>
        <HubApp />
      </StrictMode>,
    );
    uiLog("boot", "render called");
  } catch (error) {
    uiLog("error", `render threw: ${String(error)}`);
  }
}
