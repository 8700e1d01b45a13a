// A stand-in for the shell's page bridge, installed on window.__HUB_BRIDGE__.
// Tests script the answers of the commands they care about; everything else
// is refused with the shell's own unknown-command text.

export type Handler = (args: Record<string, unknown>) => unknown;

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (reason: unknown) => void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export interface FakeBridge {
  calls: Call[];
  /** Answers `cmd` from now on: a value resolves, a Promise is returned as is. */
  on(cmd: string, handler: Handler): void;
  /** Delivers an event to every live listener of `event`. */
  emit(event: string, payload: unknown): void;
  callsOf(cmd: string): Call[];
  liveCallbacks(): number;
  remove(): void;
}

export function installFakeBridge(handlers: Record<string, Handler> = {}): FakeBridge {
  const calls: Call[] = [];
  const table = new Map<string, Handler>(Object.entries(handlers));
  const callbacks = new Map<number, (value: unknown) => void>();
  const listeners = new Map<number, { event: string; callback: number }>();
  let nextId = 1;

  table.set("ui_log", table.get("ui_log") ?? (() => null));
  table.set(
    "plugin:event|listen",
    table.get("plugin:event|listen") ??
      ((args) => {
        const eventId = nextId++;
        listeners.set(eventId, { event: String(args.event), callback: Number(args.handler) });
        return eventId;
      }),
  );
  table.set(
    "plugin:event|unlisten",
    table.get("plugin:event|unlisten") ??
      ((args) => {
        listeners.delete(Number(args.eventId));
        return null;
      }),
  );

  window.__HUB_BRIDGE__ = {
    invoke(cmd, args) {
      calls.push({ cmd, args: args as Record<string, unknown> });
      const handler = table.get(cmd);
      if (!handler) return Promise.reject(`Command ${cmd} not found`);
      try {
        return Promise.resolve(handler(args as Record<string, unknown>));
      } catch (refusal) {
        return Promise.reject(refusal);
      }
    },
    transformCallback(fn) {
      const id = nextId++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
  };

  return {
    calls,
    on: (cmd, handler) => void table.set(cmd, handler),
    emit(event, payload) {
      for (const [id, listener] of listeners) {
        if (listener.event === event) callbacks.get(listener.callback)?.({ event, id, payload });
      }
    },
    callsOf: (cmd) => calls.filter((call) => call.cmd === cmd),
    liveCallbacks: () => callbacks.size,
    remove: () => void delete window.__HUB_BRIDGE__,
  };
}
