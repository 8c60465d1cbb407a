// For tests only: a fake native side behind the page bridge. Each test starts with nothing posted;
// a test sets `answer` to reply to the calls it cares about (null leaves a call unanswered), and
// the answer stays until a test sets another.
import { afterEach, beforeEach } from "vitest";
import type { IpcGlobal } from "./invoke";

export type Posted = { id: number; cmd: string; args: Record<string, unknown> };
export type Answer = (cmd: string, args: Record<string, unknown>) => [boolean, unknown] | null;

export interface FakeNative {
  posted: Posted[];
  answer: Answer;
}

// Installs the fake for every test of the calling file, as the window `label`.
export function fakeNative(label: string): FakeNative {
  const native: FakeNative = { posted: [], answer: () => null };
  beforeEach(() => {
    native.posted = [];
    const fake: IpcGlobal = {
      label,
      post(message: string) {
        const m = JSON.parse(message) as Posted;
        native.posted.push(m);
        const a = native.answer(m.cmd, m.args);
        if (a) queueMicrotask(() => fake.reply!(m.id, a[0], a[1]));
      },
    };
    (globalThis as { __PRAVIK_IPC__?: IpcGlobal }).__PRAVIK_IPC__ = fake;
  });
  afterEach(() => {
    delete (globalThis as { __PRAVIK_IPC__?: IpcGlobal }).__PRAVIK_IPC__;
  });
  return native;
}
