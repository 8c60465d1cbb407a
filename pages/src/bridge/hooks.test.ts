// The shared subscription helpers against a fake native side whose listen answers are held back
// until the test lets them through, so the order of a late answer and the owner's going away can
// be chosen.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { EventName } from "./events";
import { LatestRead, Subscriptions, subscribe, subscribeAll } from "./hooks";
import type { IpcGlobal } from "./invoke";

type Posted = { id: number; cmd: string; args: Record<string, unknown> };
let posted: Posted[] = [];
let fake: IpcGlobal;
let held: Array<() => void> = [];
let refuse = false;

const flush = () => new Promise((r) => setTimeout(r, 0));
const release = async () => {
  for (const r of held.splice(0)) r();
  await flush();
};
const listens = () => posted.filter((p) => p.cmd === "plugin:event|listen");
const unlistens = () => posted.filter((p) => p.cmd === "plugin:event|unlisten");
const deliver = (i: number, payload: unknown) =>
  fake.event!(listens()[i].args.handler as number, { event: String(listens()[i].args.event), id: i, payload });

beforeEach(() => {
  posted = [];
  held = [];
  refuse = false;
  fake = {
    label: "main",
    post(message: string) {
      const m = JSON.parse(message) as Posted;
      posted.push(m);
      if (m.cmd === "plugin:event|listen") held.push(() => fake.reply!(m.id, !refuse, refuse ? "no such window" : 500 + m.id));
      if (m.cmd === "plugin:event|unlisten") queueMicrotask(() => fake.reply!(m.id, true, null));
    },
  };
  (globalThis as { __PRAVIK_IPC__?: IpcGlobal }).__PRAVIK_IPC__ = fake;
});

afterEach(() => {
  delete (globalThis as { __PRAVIK_IPC__?: IpcGlobal }).__PRAVIK_IPC__;
  vi.restoreAllMocks();
});

describe("subscribe", () => {
  it("delivers payloads and ends the subscription on stop", async () => {
    const got: unknown[] = [];
    const stop = subscribe("mic-level", (p) => got.push(p));
    await release();
    deliver(0, 0.5);
    stop();
    stop();
    await flush();
    expect(got).toEqual([0.5]);
    expect(unlistens()).toHaveLength(1);
    deliver(0, 0.7);
    expect(got).toEqual([0.5]);
  });

  it("drops a subscription whose answer comes after its owner stopped it", async () => {
    const got: unknown[] = [];
    const stop = subscribe("clip-added", (p) => got.push(p));
    stop();
    expect(unlistens()).toHaveLength(0);
    await release();
    expect(unlistens()).toHaveLength(1);
    deliver(0, "late");
    expect(got).toEqual([]);
  });

  it("logs a refused subscription and a throwing handler instead of failing the page", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => undefined);
    refuse = true;
    subscribe("cloud-changed", () => undefined);
    await release();
    expect(logged.mock.calls[0][0]).toContain("cloud-changed");

    refuse = false;
    subscribe("shell-go", () => {
      throw new Error("bad payload");
    });
    await release();
    expect(() => deliver(1, null)).not.toThrow();
    expect(logged).toHaveBeenCalledTimes(2);
  });
});

describe("Subscriptions", () => {
  it("ends every subscription on close, pending or answered, and one added later at once", async () => {
    const subs = new Subscriptions();
    subs.on("a" as EventName, () => undefined);
    await release();
    subs.on("b" as EventName, () => undefined);
    subs.close();
    await release();
    expect(unlistens().map((u) => u.args.event)).toEqual(["a", "b"]);

    subs.on("c" as EventName, () => undefined);
    await release();
    expect(unlistens().map((u) => u.args.event)).toEqual(["a", "b", "c"]);
  });
});

describe("subscribeAll", () => {
  it("runs ready once every subscription is in place, and delivers to each handler", async () => {
    const got: unknown[] = [];
    let ready = 0;
    subscribeAll({ "clip-added": () => got.push("clip"), "mic-level": (p) => got.push(p) }, () => ready++);
    held.shift()!();
    await flush();
    expect(ready).toBe(0);
    await release();
    expect(ready).toBe(1);
    deliver(1, 0.25);
    deliver(0, null);
    expect(got).toEqual([0.25, "clip"]);
  });

  it.each([
    ["a refused subscription", true, false],
    ["a stop before the answers", false, true],
  ])("does not run ready after %s, and ends every subscription", async (_name, refused, stopFirst) => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    refuse = refused;
    let ready = 0;
    const stop = subscribeAll({ "clip-added": () => undefined, "mic-level": () => undefined }, () => ready++);
    if (stopFirst) stop();
    await release();
    if (!stopFirst) stop();
    await flush();
    expect(ready).toBe(0);
    expect(unlistens()).toHaveLength(refused ? 0 : 2);
  });
});

describe("LatestRead", () => {
  function deferred<T>() {
    let resolve!: (v: T) => void;
    let reject!: (e: unknown) => void;
    const promise = new Promise<T>((a, b) => {
      resolve = a;
      reject = b;
    });
    return { promise, resolve, reject };
  }

  it("keeps only the newest ask's answer, and none after stop", async () => {
    const reads = new LatestRead<string>();
    const taken: unknown[] = [];
    const first = deferred<string>();
    const second = deferred<string>();
    reads.run(() => first.promise, (o) => taken.push(o));
    reads.run(() => second.promise, (o) => taken.push(o));
    second.resolve("new");
    first.resolve("old");
    await flush();
    expect(taken).toEqual([{ data: "new" }]);

    const failing = deferred<string>();
    reads.run(() => failing.promise, (o) => taken.push(o));
    failing.reject("offline");
    await flush();
    expect(taken).toEqual([{ data: "new" }, { error: "offline" }]);

    const last = deferred<string>();
    reads.run(() => last.promise, (o) => taken.push(o));
    reads.stop();
    last.resolve("after");
    await flush();
    expect(taken).toHaveLength(2);
  });

  it("settles each ask once its answer was taken or dropped, so a caller can wait for the read it asked", async () => {
    const reads = new LatestRead<string>();
    const order: string[] = [];
    const older = deferred<string>();
    const newer = deferred<string>();
    const failing = deferred<string>();
    const asks = [
      reads.run(() => older.promise, () => order.push("older taken")).then(() => order.push("older settled")),
      reads.run(() => newer.promise, (o) => order.push(`newer taken ${JSON.stringify(o)}`)).then(() => order.push("newer settled")),
    ];
    newer.resolve("new");
    older.reject("late");
    await Promise.all(asks);
    expect(order).toEqual(['newer taken {"data":"new"}', "newer settled", "older settled"]);

    const failed = reads.run(() => failing.promise, (o) => order.push(`failure taken ${String("error" in o)}`));
    failing.reject("offline");
    await failed;
    expect(order.at(-1)).toBe("failure taken true");
  });
});
