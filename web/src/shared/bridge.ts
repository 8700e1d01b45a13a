// The one module that talks to the native shell's page bridge. Everything else
// in the page goes through `invoke` and `subscribe` here (usually by way of
// hubApi), so the wire format and the bridge's quirks live in one place.

/** What the shell injects before any page script runs. */
export interface HubBridge {
  invoke(cmd: string, args: object): Promise<unknown>;
  transformCallback(fn: (value: unknown) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
}

declare global {
  interface Window {
    __HUB_BRIDGE__?: HubBridge;
  }
}

/** The shape of every event the shell delivers; the page only reads `payload`. */
interface BridgeEvent {
  event: string;
  id: number;
  payload: unknown;
}

function bridge(): HubBridge {
  const found = typeof window === "undefined" ? undefined : window.__HUB_BRIDGE__;
  if (!found || typeof found.invoke !== "function") {
    throw new Error("The native bridge is not available in this page.");
  }
  return found;
}

/**
 * Calls a command by name. Never throws: even a page opened outside the shell
 * gets a rejected promise, so callers need only one failure path.
 */
export function invoke<T = unknown>(cmd: string, args: object = {}): Promise<T> {
  try {
    return Promise.resolve(bridge().invoke(cmd, args)) as Promise<T>;
  } catch (error) {
    return Promise.reject(error instanceof Error ? error : new Error(String(error)));
  }
}

export type Unsubscribe = () => Promise<void>;

/**
 * Subscribes `handler` to an event and resolves with the function that ends
 * the subscription. The page-side registration is dropped before the shell is
 * asked to unlisten, so a handler never fires after unsubscribe was called,
 * even while the shell's answer is still pending or when it refuses.
 */
export async function subscribe(event: string, handler: (payload: unknown) => void): Promise<Unsubscribe> {
  const b = bridge();
  const callbackId = b.transformCallback((value) => handler((value as BridgeEvent).payload), false);
  let eventId: number;
  try {
    eventId = await invoke<number>("plugin:event|listen", {
      event,
      target: { kind: "Any" },
      handler: callbackId,
    });
  } catch (refusal) {
    b.unregisterCallback(callbackId);
    throw refusal;
  }
  return async () => {
    b.unregisterCallback(callbackId);
    await invoke("plugin:event|unlisten", { event, eventId });
  };
}
