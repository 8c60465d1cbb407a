// Event subscriptions. A page asks the native side to deliver an event to one of its handlers
// ("plugin:event|listen", target kind "Any": the page hears the event whether it was sent to every
// window or to its own), and the native side calls `event(handlerId, message)`. Every event's name
// and payload type are generated with the commands from the native event table (./commands), so a
// subscription by name hands its handler that event's payload type.
import type { EventName, EventPayloads } from "./generated/bindings";
import { invoke, ipc, type EventMessage } from "./invoke";

export type { EventName, EventPayloads };

export type UnlistenFn = () => Promise<void>;
type Handler = (message: EventMessage<unknown>) => void;

const handlers = new Map<number, Handler>();
let nextHandlerId = 1;

function installDelivery(): void {
  const g = ipc();
  if (!g.event) {
    g.event = (handlerId, message) => {
      const h = handlers.get(handlerId);
      if (h) h(message);
    };
  }
}

export function listen<K extends EventName>(
  event: K,
  handler: (message: EventMessage<EventPayloads[K]>) => void,
): Promise<UnlistenFn> {
  return listenByName(event, handler as (message: EventMessage<unknown>) => void);
}

async function listenByName(event: string, handler: Handler): Promise<UnlistenFn> {
  installDelivery();
  const handlerId = nextHandlerId++;
  handlers.set(handlerId, handler);
  let eventId: number;
  try {
    eventId = await invoke<number>("plugin:event|listen", { event, target: { kind: "Any" }, handler: handlerId });
  } catch (e) {
    handlers.delete(handlerId);
    throw e;
  }
  let done = false;
  return async () => {
    if (done) return;
    done = true;
    handlers.delete(handlerId);
    await invoke<null>("plugin:event|unlisten", { event, eventId });
  };
}

// Delivers the first occurrence only, then unsubscribes.
export function once<K extends EventName>(
  event: K,
  handler: (message: EventMessage<EventPayloads[K]>) => void,
): Promise<UnlistenFn> {
  return onceByName(event, handler as Handler);
}

async function onceByName(event: string, handler: Handler): Promise<UnlistenFn> {
  let unlisten: UnlistenFn | null = null;
  let fired = false;
  unlisten = await listenByName(event, (m) => {
    if (fired) return;
    fired = true;
    handler(m);
    void unlisten?.();
  });
  return unlisten;
}

// One event of the generated `events` object: its name and subscriptions with its payload type.
export interface TypedEvent<T> {
  name: EventName;
  listen(handler: (message: EventMessage<T>) => void): Promise<UnlistenFn>;
  once(handler: (message: EventMessage<T>) => void): Promise<UnlistenFn>;
}

export function typedEvent<T>(name: EventName): TypedEvent<T> {
  return {
    name,
    listen: (handler: (message: EventMessage<T>) => void) => listenByName(name, handler as Handler),
    once: (handler: (message: EventMessage<T>) => void) => onceByName(name, handler as Handler),
  };
}
