import { useCallback, useRef, useState } from "react";

/**
 * The busy flag of a button whose action waits for the native side. The flag
 * drives what is drawn; the ref answers at the very instant of a press, before
 * React has redrawn the disabled control, so a second press in the same moment
 * runs nothing.
 *
 * `run(action)` starts the action unless one is running, and settles as the
 * action does (a press while busy resolves at once with nothing). A failure is
 * passed on, so a caller that leaves it unhandled still has it reported.
 */
export function useBusy(): [busy: boolean, run: <T>(action: () => Promise<T> | T) => Promise<T | undefined>] {
  const [busy, setBusy] = useState(false);
  const running = useRef(false);
  const run = useCallback(async <T>(action: () => Promise<T> | T): Promise<T | undefined> => {
    if (running.current) return undefined;
    running.current = true;
    setBusy(true);
    try {
      return await action();
    } finally {
      running.current = false;
      setBusy(false);
    }
  }, []);
  return [busy, run];
}
