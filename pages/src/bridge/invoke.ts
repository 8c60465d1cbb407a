// The command bridge of every page. The native shell puts a small object, __PRAVIK_IPC__, into each
// page before its scripts run: `post` hands a message to the native side and `label` names the
// window. Calls carry an id; the native side answers through `reply(id, ok, value)`, where a
// failed call's value is its error text.

export type CommandResult<T> = { status: "ok"; data: T } | { status: "error"; error: string };

export interface IpcGlobal {
  label: string;
  post(message: string): void;
  reply?: (id: number, ok: boolean, value: unknown) => void;
  event?: (handlerId: number, message: EventMessage<unknown>) => void;
}

export interface EventMessage<T> {
  event: string;
  id: number;
  payload: T;
}

type Pending = { resolve: (v: unknown) => void; reject: (e: unknown) => void };
const pending = new Map<number, Pending>();
let nextCallId = 1;

export function ipc(): IpcGlobal {
  const g = (globalThis as { __PRAVIK_IPC__?: IpcGlobal }).__PRAVIK_IPC__;
  if (!g) throw new Error("The page bridge is not available in this window");
  if (!g.reply) g.reply = handleReply;
  return g;
}

export function currentWindowLabel(): string {
  return ipc().label;
}

function handleReply(id: number, ok: boolean, value: unknown): void {
  const p = pending.get(id);
  if (!p) return;
  pending.delete(id);
  if (ok) p.resolve(value);
  else p.reject(value);
}

// Resolves with the command's value; rejects with its error text (or an Error when the bridge
// itself failed).
export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    let bridge: IpcGlobal;
    try {
      bridge = ipc();
    } catch (e) {
      reject(e);
      return;
    }
    const id = nextCallId++;
    pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
    try {
      bridge.post(JSON.stringify({ id, cmd, args }));
    } catch (e) {
      pending.delete(id);
      reject(e instanceof Error ? e : new Error(String(e)));
    }
  });
}

export async function invokeFallible<T>(cmd: string, args: Record<string, unknown> = {}): Promise<CommandResult<T>> {
  try {
    return { status: "ok", data: await invoke<T>(cmd, args) };
  } catch (e) {
    if (e instanceof Error) throw e;
    return { status: "error", error: typeof e === "string" ? e : JSON.stringify(e) };
  }
}

// The data of a fallible command's answer; its error text becomes the failure, for a read that
// keeps the last good answer when a newer one fails (`useCommand`).
export async function dataOf<T>(answer: Promise<CommandResult<T>>): Promise<T> {
  const r = await answer;
  if (r.status === "error") throw r.error;
  return r.data;
}

export function invokeValue<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return invoke<T>(cmd, args);
}

export async function invokeNothing(cmd: string, args: Record<string, unknown> = {}): Promise<void> {
  await invoke<unknown>(cmd, args);
}

// For tests: calls still waiting for their answer.
export function pendingCalls(): number {
  return pending.size;
}
