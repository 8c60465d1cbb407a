// The shared ways a page hears events and reads commands. A subscription resolves a moment after
// it is asked for, so each helper here keeps the cases every caller would otherwise write by hand:
// one that resolves after its owner went away is dropped at once, one that fails is logged, and a
// handler that throws is logged without stopping the others.
import { useCallback, useEffect, useRef, useState } from "react";
import { listen, type EventName, type EventPayloads, type TypedEvent, type UnlistenFn } from "./events";

// An event by its name, or one of the generated `events`; either way its handler gets the payload
// type the native event table gives it.
export type EventRef<T> = EventName | TypedEvent<T>;

function nameOf<T>(event: EventRef<T>): EventName {
  return typeof event === "string" ? event : event.name;
}

// Starts a subscription; the returned function ends it, whether it has resolved yet or not.
export function subscribe<K extends EventName>(event: K, handler: (payload: EventPayloads[K]) => void): () => void;
export function subscribe<T>(event: TypedEvent<T>, handler: (payload: T) => void): () => void;
export function subscribe(event: EventRef<unknown>, handler: (payload: unknown) => void): () => void {
  const name = nameOf(event);
  const pending = listen(name, (m) => {
    try {
      handler(m.payload);
    } catch (e) {
      console.error(`Could not take the event ${name}:`, e);
    }
  });
  return stopOf(pending, name);
}

// A set of subscriptions ended together: `add` takes what `subscribe` returned or a pending
// `listen` (whose failure is logged), `close` ends every one, and one added after `close` at once.
export class Subscriptions {
  private stops: Array<() => void> = [];
  private closed = false;

  add(sub: (() => void) | Promise<UnlistenFn>, name = "an event"): void {
    const stop = typeof sub === "function" ? sub : stopOf(sub, name);
    if (this.closed) stop();
    else this.stops.push(stop);
  }

  on<K extends EventName>(event: K, handler: (payload: EventPayloads[K]) => void): void;
  on<T>(event: TypedEvent<T>, handler: (payload: T) => void): void;
  on(event: EventRef<unknown>, handler: (payload: unknown) => void): void {
    this.add(subscribe(event as TypedEvent<unknown>, handler));
  }

  close(): void {
    this.closed = true;
    const stops = this.stops;
    this.stops = [];
    for (const s of stops) s();
  }
}

function stopOf(pending: Promise<UnlistenFn>, name: string): () => void {
  let gone = false;
  let unlisten: UnlistenFn | null = null;
  pending
    .then((u) => {
      if (gone) void u();
      else unlisten = u;
    })
    .catch((e: unknown) => console.error(`Could not listen for ${name}:`, e));
  return () => {
    if (gone) return;
    gone = true;
    void unlisten?.();
  };
}

// Hears an event while the calling view is shown. The newest handler is called, so it may read the
// view's current state without resubscribing; `enabled` false holds no subscription.
export function useEvent<K extends EventName>(
  event: K,
  handler: (payload: EventPayloads[K]) => void,
  enabled?: boolean,
): void;
export function useEvent<T>(event: TypedEvent<T>, handler: (payload: T) => void, enabled?: boolean): void;
export function useEvent(event: EventRef<unknown>, handler: (payload: unknown) => void, enabled = true): void {
  const latest = useRef(handler);
  latest.current = handler;
  const name = nameOf(event);
  useEffect(() => {
    if (!enabled) return;
    return subscribe(name, (p: unknown) => latest.current(p));
  }, [name, enabled]);
}

// A handler for each of several events, by name.
export type EventHandlers = { [K in EventName]?: (payload: EventPayloads[K]) => void };

// Subscribes to each event of `handlers` and runs `ready` once every one is subscribed, for a
// window that tells the native side to start sending only when it can hear: when a subscription
// fails, or the returned stop came first, `ready` is not run. The stop ends them all.
export function subscribeAll(handlers: EventHandlers, ready: () => void): () => void {
  let gone = false;
  const stops: Array<() => void> = [];
  const pending: Promise<UnlistenFn>[] = [];
  for (const [name, handler] of Object.entries(handlers) as Array<[EventName, (p: unknown) => void]>) {
    const sub = listen(name, (m) => {
      try {
        handler(m.payload);
      } catch (e) {
        console.error(`Could not take the event ${name}:`, e);
      }
    });
    stops.push(stopOf(sub, name));
    pending.push(sub);
  }
  Promise.all(pending).then(
    () => {
      if (!gone) ready();
    },
    () => undefined, // each failure is logged by its stop
  );
  return () => {
    gone = true;
    for (const s of stops) s();
  };
}

// `subscribeAll` while the view is shown; the newest handlers and `ready` are called, as with
// useEvent. The subscriptions start again when `deps` change; `enabled` false holds none.
export function useEventsReady(
  handlers: EventHandlers,
  ready: () => void,
  deps: readonly unknown[] = [],
  enabled = true,
): void {
  const latest = useRef({ handlers, ready });
  latest.current = { handlers, ready };
  const key = Object.keys(handlers).join("\n");
  useEffect(() => {
    if (!enabled) return;
    const relay: Record<string, (p: unknown) => void> = {};
    for (const name of key.split("\n"))
      if (name) relay[name] = (p) => (latest.current.handlers[name as EventName] as ((p: unknown) => void) | undefined)?.(p);
    return subscribeAll(relay as EventHandlers, () => latest.current.ready());
    // The caller's deps decide when to subscribe again, as with useEffect.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, enabled, ...deps]);
}

// `useEvent` as an element, for a class component such as a fault boundary: placed beside the
// children it guards, it keeps hearing while they are down.
export function OnEvent({ event, handler }: { event: EventName; handler: (payload: unknown) => void }): null {
  useEvent(event, handler);
  return null;
}

// One handler for several events (a view that reads again whenever any of them happens).
export function useEvents(events: readonly EventName[], handler: (payload: unknown) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  const key = events.join("\n");
  useEffect(() => {
    const subs = new Subscriptions();
    for (const name of key.split("\n")) if (name) subs.on(name as EventName, (p: unknown) => latest.current(p));
    return () => subs.close();
  }, [key]);
}

// Keeps only the newest read's answer: an answer to an older ask, or one that arrives after `stop`,
// is dropped, so a slow read can never put back what a newer one showed. What `run` returns
// settles once the answer was taken or dropped.
export class LatestRead<T> {
  private asks = 0;
  private stopped = false;

  run(read: () => Promise<T>, take: (outcome: { data: T } | { error: unknown }) => void): Promise<void> {
    const n = ++this.asks;
    const current = () => !this.stopped && n === this.asks;
    return read().then(
      (data) => {
        if (current()) take({ data });
      },
      (error: unknown) => {
        if (current()) take({ error });
      },
    );
  }

  stop(): void {
    this.stopped = true;
  }
}

export interface CommandState<T> {
  data: T | undefined;
  error: unknown;
  loading: boolean;
  // Asks again; an answer that arrives after a newer ask was made is dropped. Settles with this
  // ask's answer once it is shown, or with undefined where it failed or was dropped.
  reload: () => Promise<T | undefined>;
}

// Runs a read when the view is shown and whenever `deps` change, and again on `reload`. The last
// good answer stays shown while a newer read is on its way or after one fails.
export function useCommand<T>(read: () => Promise<T>, deps: readonly unknown[]): CommandState<T> {
  const [state, setState] = useState<{ data: T | undefined; error: unknown; loading: boolean }>({
    data: undefined,
    error: undefined,
    loading: true,
  });
  const latest = useRef(read);
  latest.current = read;
  const reads = useRef<LatestRead<T> | null>(null);

  const reload = useCallback((): Promise<T | undefined> => {
    const r = reads.current;
    if (!r) return Promise.resolve(undefined);
    setState((s) => (s.loading ? s : { ...s, loading: true }));
    let answer: T | undefined;
    return r
      .run(
        () => latest.current(),
        (o) => {
          if ("data" in o) answer = o.data;
          setState((s) =>
            "data" in o ? { data: o.data, error: undefined, loading: false } : { data: s.data, error: o.error, loading: false },
          );
        },
      )
      .then(() => answer);
  }, []);

  useEffect(() => {
    const r = new LatestRead<T>();
    reads.current = r;
    void reload();
    return () => r.stop();
    // The caller's deps decide when to read again, as with useEffect.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);

  return { ...state, reload };
}
