// Event subscriptions. A page asks the native side to deliver an event to one of its handlers
// ("plugin:event|listen", target kind "Any": the page hears the event whether it was sent to every
// window or to its own), and the native side calls `event(handlerId, message)`. The typed events
// and their payload types are generated with the commands (./commands).
import { invoke, ipc, type EventMessage } from "./invoke";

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

export async function listen<T>(event: string, handler: (message: EventMessage<T>) => void): Promise<UnlistenFn> {
  installDelivery();
  const handlerId = nextHandlerId++;
  handlers.set(handlerId, handler as Handler);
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
export async function once<T>(event: string, handler: (message: EventMessage<T>) => void): Promise<UnlistenFn> {
  let unlisten: UnlistenFn | null = null;
  let fired = false;
  unlisten = await listen<T>(event, (m) => {
    if (fired) return;
    fired = true;
    handler(m);
    void unlisten?.();
  });
  return unlisten;
}

// One typed event of the generated bindings: its name and subscriptions with its payload type.
export interface TypedEvent<T> {
  name: string;
  listen(handler: (message: EventMessage<T>) => void): Promise<UnlistenFn>;
  once(handler: (message: EventMessage<T>) => void): Promise<UnlistenFn>;
}

export function typedEvent<T>(name: string): TypedEvent<T> {
  return {
    name,
    listen: (handler: (message: EventMessage<T>) => void) => listen<T>(name, handler),
    once: (handler: (message: EventMessage<T>) => void) => once<T>(name, handler),
  };
}
