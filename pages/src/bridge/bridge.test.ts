// The bridge client against a fake native side that answers posted calls.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { commands, events } from "./commands";
import { listen, once } from "./events";
import { dataOf, invoke, invokeFallible, pendingCalls, type IpcGlobal } from "./invoke";

type Posted = { id: number; cmd: string; args: Record<string, unknown> };

let posted: Posted[] = [];
let fake: IpcGlobal;
let nextEventId = 100;

function answer(i: number, ok: boolean, value: unknown) {
  fake.reply!(posted[i].id, ok, value);
}

beforeEach(() => {
  posted = [];
  fake = {
    label: "main",
    post(message: string) {
      const m = JSON.parse(message) as Posted;
      posted.push(m);
      if (m.cmd === "plugin:event|listen") queueMicrotask(() => fake.reply!(m.id, true, nextEventId++));
      if (m.cmd === "plugin:event|unlisten") queueMicrotask(() => fake.reply!(m.id, true, null));
    },
  };
  (globalThis as { __PRAVIK_IPC__?: IpcGlobal }).__PRAVIK_IPC__ = fake;
});

afterEach(() => {
  delete (globalThis as { __PRAVIK_IPC__?: IpcGlobal }).__PRAVIK_IPC__;
});

describe("commands", () => {
  it("send the command name and camel-case keys, and resolve with the answer", async () => {
    const p = commands.storyRemoveShot(7, 2);
    expect(posted[0].cmd).toBe("story_remove_shot");
    expect(posted[0].args).toEqual({ sessionId: 7, n: 2 });
    answer(0, true, null);
    await expect(p).resolves.toEqual({ status: "ok", data: null });
  });

  it("turn a failed fallible call into an error record, never a rejection", async () => {
    const p = commands.getAppDirPath();
    answer(0, false, "The command get_app_dir_path is not available in this build");
    await expect(p).resolves.toEqual({
      status: "error",
      error: "The command get_app_dir_path is not available in this build",
    });
  });

  it("a fallible call's data, or its error text as the failure, for a read", async () => {
    const good = dataOf(commands.getAppDirPath());
    answer(0, true, "/data");
    await expect(good).resolves.toBe("/data");
    const bad = dataOf(commands.getLogDirPath());
    answer(1, false, "No log folder");
    await expect(bad).rejects.toBe("No log folder");
  });

  it("reject plain commands with the error text", async () => {
    const p = commands.pillOnRight();
    answer(0, false, "Command pill_on_right not allowed by ACL");
    await expect(p).rejects.toBe("Command pill_on_right not allowed by ACL");
  });

  it("pass optional arguments as null and keep every key", async () => {
    const p = commands.getHistoryEntries(null, 100);
    expect(posted[0].args).toEqual({ cursor: null, limit: 100 });
    answer(0, true, { entries: [], has_more: false });
    await expect(p).resolves.toEqual({ status: "ok", data: { entries: [], has_more: false } });
  });

  it("answer calls by id, so replies in another order reach the right callers", async () => {
    const a = invoke<number>("is_portable");
    const b = invoke<number>("is_laptop");
    answer(1, true, 2);
    answer(0, true, 1);
    await expect(Promise.all([a, b])).resolves.toEqual([1, 2]);
    expect(pendingCalls()).toBe(0);
  });

  it("ignore a reply for an unknown id", () => {
    void invoke("is_portable");
    expect(() => fake.reply!(424242, true, 1)).not.toThrow();
    expect(pendingCalls()).toBe(1);
    answer(0, true, false);
  });

  it("rethrow bridge failures as errors in fallible calls", async () => {
    fake.post = () => {
      throw new Error("channel closed");
    };
    await expect(invokeFallible("is_portable")).rejects.toThrow("channel closed");
    expect(pendingCalls()).toBe(0);
  });

  it("fail clearly without a native bridge", async () => {
    delete (globalThis as { __PRAVIK_IPC__?: IpcGlobal }).__PRAVIK_IPC__;
    await expect(invoke("is_portable")).rejects.toThrow("The page bridge is not available");
  });
});

describe("events", () => {
  it("subscribe with target Any and deliver to the handler", async () => {
    const got: unknown[] = [];
    const unlisten = await listen("shell-go", (m) => got.push(m.payload));
    expect(posted[0].cmd).toBe("plugin:event|listen");
    expect(posted[0].args).toMatchObject({ event: "shell-go", target: { kind: "Any" } });
    const handler = posted[0].args.handler as number;
    fake.event!(handler, { event: "shell-go", id: 100, payload: { route: "settings" } });
    expect(got).toEqual([{ route: "settings" }]);
    await unlisten();
    expect(posted[1]).toMatchObject({ cmd: "plugin:event|unlisten", args: { event: "shell-go", eventId: 100 } });
    fake.event!(handler, { event: "shell-go", id: 100, payload: { route: "home" } });
    expect(got).toHaveLength(1);
  });

  it("deliver a once-subscription a single time and unsubscribe", async () => {
    const got: unknown[] = [];
    await once("model-state-changed", (m) => got.push(m.payload));
    const handler = posted[0].args.handler as number;
    fake.event!(handler, { event: "model-state-changed", id: 1, payload: 1 });
    fake.event!(handler, { event: "model-state-changed", id: 1, payload: 2 });
    expect(got).toEqual([1]);
    await Promise.resolve();
    expect(posted.some((p) => p.cmd === "plugin:event|unlisten")).toBe(true);
  });

  it("name the typed events as the native registry does", () => {
    expect(events.historyUpdatePayload.name).toBe("history-update-payload");
    expect(events.streamTextEvent.name).toBe("stream-text-event");
    expect(events.streamPhaseEvent.name).toBe("stream-phase-event");
  });
});
