// The Speech models view's rules against a fake native side: a download followed through its
// events, failures turned into notices, choosing a model and its load events, deleting, and how the
// list is grouped and labelled.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { ModelInfo } from "../bridge/commands";
import type { IpcGlobal } from "../bridge/invoke";
import {
  ModelsStore,
  applyEvent,
  downloadProblem,
  emptyState,
  familyOf,
  groupModels,
  hasActivity,
  isDemo,
  languagesText,
  percentOf,
  progressKnown,
  progressText,
  rowKind,
  sizeText,
  tags,
} from "./logic";

type Posted = { id: number; cmd: string; args: Record<string, unknown> };
let posted: Posted[] = [];
let answer: (cmd: string, args: Record<string, unknown>) => [boolean, unknown] | null = () => null;
let fake: IpcGlobal;
const subscriptions = new Map<string, number>(); // event name -> handler id

beforeEach(() => {
  posted = [];
  subscriptions.clear();
  fake = {
    label: "main",
    post(message: string) {
      const m = JSON.parse(message) as Posted;
      posted.push(m);
      if (m.cmd === "plugin:event|listen") {
        subscriptions.set(m.args.event as string, m.args.handler as number);
        queueMicrotask(() => fake.reply!(m.id, true, m.id));
        return;
      }
      if (m.cmd === "plugin:event|unlisten") {
        queueMicrotask(() => fake.reply!(m.id, true, null));
        return;
      }
      const a = answer(m.cmd, m.args);
      if (a) queueMicrotask(() => fake.reply!(m.id, a[0], a[1]));
    },
  };
  (globalThis as { __PRAVIK_IPC__?: IpcGlobal }).__PRAVIK_IPC__ = fake;
});
afterEach(() => {
  delete (globalThis as { __PRAVIK_IPC__?: IpcGlobal }).__PRAVIK_IPC__;
});

function emit(event: string, payload: unknown) {
  const h = subscriptions.get(event);
  if (h === undefined) throw new Error(`nobody listens to ${event}`);
  fake.event!(h, { event, id: 1, payload });
}

const tick = () => new Promise((r) => setTimeout(r, 0));

function model(id: string, extra: Partial<ModelInfo> = {}): ModelInfo {
  return {
    id,
    name: id,
    description: "",
    filename: `${id}.gguf`,
    source: { Url: { url: `https://host/${id}.gguf`, sha256: null } },
    size_mb: 100,
    is_downloaded: false,
    is_downloading: false,
    partial_size: 0,
    is_directory: false,
    engine_type: "TranscribeVorl",
    accuracy_score: 0.5,
    speed_score: 0.5,
    supports_translation: false,
    is_recommended: false,
    supported_languages: ["en"],
    supports_language_selection: false,
    is_custom: false,
    supports_streaming: false,
    supports_language_detection: false,
    ...extra,
  };
}

// A native side with a registry the test changes as it goes.
function nativeSide(registry: ModelInfo[], selected = "", loaded: string | null = null) {
  const side = { registry, selected, loaded, download: null as null | ((ok: boolean, v: unknown) => void) };
  answer = (cmd, args) => {
    switch (cmd) {
      case "get_available_models":
        return [true, side.registry.map((m) => ({ ...m }))];
      case "get_current_model":
        return [true, side.selected];
      case "get_transcription_model_status":
        return [true, side.loaded];
      case "cancel_download":
      case "rescan_local_models":
        return [true, null];
      case "delete_model":
        side.registry = side.registry.map((m) => (m.id === args.modelId ? { ...m, is_downloaded: false } : m));
        return [true, null];
      default:
        return null;
    }
  };
  return side;
}

describe("a download followed through its events", () => {
  it("shows progress, the check, and the model on this computer at the end", async () => {
    const side = nativeSide([model("tiny"), model("demo", { source: "Local", is_downloaded: true })], "demo");
    const store = new ModelsStore();
    await store.start();
    expect(store.state.models.map((m) => m.id)).toEqual(["tiny", "demo"]);
    expect(rowKind(store.state.models[0], store.state)).toBe("available");

    const done = store.download("tiny");
    expect(rowKind(store.state.models[0], store.state)).toBe("downloading");
    expect(posted.some((p) => p.cmd === "download_model" && p.args.modelId === "tiny")).toBe(true);

    // A failed first attempt is told while the next one waits, until bytes come.
    const source = store.state.models[0].source;
    emit("model-download-retry", { model_id: "tiny", attempt: 1, attempts: 4, error: "Could not resolve host", wait_ms: 2000 });
    expect(progressText(store.state.progress.tiny, source, store.state.retry.tiny)).toBe(
      "Couldn’t reach the download server (Could not resolve host). Trying again, attempt 2 of 4…",
    );
    emit("model-download-progress", { model_id: "tiny", downloaded: 0, total: 104857600, percentage: 0 });
    expect(store.state.retry.tiny).toBeDefined();
    emit("model-download-progress", { model_id: "tiny", downloaded: 52428800, total: 104857600, percentage: 50 });
    expect(store.state.retry.tiny).toBeUndefined();
    expect(percentOf(store.state.progress.tiny)).toBe(50);
    expect(progressText(store.state.progress.tiny)).toBe("50 MB of 100 MB");

    emit("model-verification-started", "tiny");
    expect(rowKind(store.state.models[0], store.state)).toBe("verifying");
    emit("model-verification-completed", "tiny");

    side.registry = side.registry.map((m) => (m.id === "tiny" ? { ...m, is_downloaded: true } : m));
    emit("model-download-complete", "tiny");
    const call = posted.find((p) => p.cmd === "download_model")!;
    fake.reply!(call.id, true, null);
    await done;
    await tick();
    expect(rowKind(store.state.models.find((m) => m.id === "tiny")!, store.state)).toBe("ready");
    expect(store.state.progress.tiny).toBeUndefined();
    expect(store.state.notices).toEqual([]);
    store.stop();
  });

  it("turns a failure into one readable notice, from the event and the answer alike", async () => {
    nativeSide([model("tiny", { name: "Whisper Tiny" })]);
    const store = new ModelsStore();
    await store.start();
    const done = store.download("tiny");
    emit("model-download-failed", { model_id: "tiny", error: "HTTP 404 from the download host" });
    const call = posted.find((p) => p.cmd === "download_model")!;
    fake.reply!(call.id, false, "HTTP 404 from the download host");
    await done;
    expect(store.state.notices).toEqual([
      {
        key: "download:tiny",
        text: "Couldn’t download Whisper Tiny: the download site no longer offers this file. Try another model.",
      },
    ]);
    expect(rowKind(store.state.models[0], store.state)).toBe("available");
    store.dismiss("download:tiny");
    expect(store.state.notices).toEqual([]);
  });

  it("a cancelled download goes back to its download button without a notice", async () => {
    nativeSide([model("tiny")]);
    const store = new ModelsStore();
    await store.start();
    void store.download("tiny");
    emit("model-download-progress", { model_id: "tiny", downloaded: 10, total: 100, percentage: 10 });
    await store.cancel("tiny");
    emit("model-download-cancelled", "tiny");
    await tick();
    expect(rowKind(store.state.models[0], store.state)).toBe("available");
    expect(store.state.notices).toEqual([]);
  });

  it("an archive that does not unpack says so for that model", () => {
    const s = { ...emptyState(), models: [model("moon", { name: "Moonshine" })] };
    const { state } = applyEvent(s, "model-extraction-failed", { model_id: "moon", error: "Failed to extract archive: bad header" });
    expect(state.notices[0].text).toBe("Couldn’t unpack Moonshine: the file that arrived was damaged. Try again.");
  });
});

describe("choosing the model in use", () => {
  it("follows the load events and shows a failed load as a notice", async () => {
    const side = nativeSide([model("a", { is_downloaded: true }), model("b", { is_downloaded: true, name: "Model B" })], "a", "a");
    const store = new ModelsStore();
    await store.start();
    expect(rowKind(store.state.models[0], store.state)).toBe("active");

    const done = store.use("b");
    expect(store.state.loading).toBe("b");
    emit("model-state-changed", { event_type: "loading_started", model_id: "b", model_name: null, error: null });
    emit("model-state-changed", { event_type: "loading_failed", model_id: "b", model_name: "Model B", error: "bad tensor" });
    const call = posted.find((p) => p.cmd === "set_active_model")!;
    expect(call.args).toEqual({ modelId: "b" });
    fake.reply!(call.id, false, "bad tensor");
    await done;
    expect(store.state.selected).toBe("a");
    expect(store.state.loading).toBeNull();
    expect(store.state.notices.map((n) => n.key)).toEqual(["load"]);
    expect(store.state.notices[0].text).toBe("Couldn’t switch to Model B: bad tensor");

    side.selected = "b";
    side.loaded = "b";
    const again = store.use("b");
    emit("model-state-changed", { event_type: "loading_completed", model_id: "b", model_name: "Model B", error: null });
    fake.reply!(posted.filter((p) => p.cmd === "set_active_model")[1].id, true, null);
    await again;
    expect(store.state.loaded).toBe("b");
    expect(store.state.notices).toEqual([]);
    expect(rowKind(store.state.models[1], store.state)).toBe("active");
  });

  it.each([
    [{ event_type: "unloaded", model_id: null, error: null }, null, 0],
    [{ event_type: "unloaded", model_id: null, error: "Engine panicked: boom" }, null, 1],
    [{ event_type: "selection_changed", model_id: "b", model_name: "B", error: null }, "a", 0],
  ])("%j", (event, loaded, notices) => {
    const s = { ...emptyState(), selected: "a", loaded: "a" };
    const { state } = applyEvent(s, "model-state-changed", event);
    expect(state.loaded).toBe(loaded);
    expect(state.notices.length).toBe(notices);
    if (event.event_type === "selection_changed") expect(state.selected).toBe("b");
  });

  it("deletes and reads the list again", async () => {
    nativeSide([model("a", { is_downloaded: true })], "");
    const store = new ModelsStore();
    await store.start();
    expect(await store.remove("a")).toBe(true);
    expect(store.state.models[0].is_downloaded).toBe(false);
  });

  it("keeps the reason when the list cannot be read", async () => {
    answer = (cmd) => (cmd === "get_available_models" ? [false, "The models are not ready"] : [true, ""]);
    const store = new ModelsStore();
    await store.start();
    expect(store.state.listError).toBe("The models are not ready");
  });
});

describe("groups and labels", () => {
  const demo = model("pravik-demo-en", { source: "Local", is_downloaded: true, name: "Pravik demo" });
  const list = [
    model("vakro-computer/parakeet-unified-en-0.6b-gguf/x.gguf", { is_recommended: true, name: "Parakeet Unified" }),
    model("whisper-big", { name: "Whisper Large", size_mb: 3000 }),
    model("small", { name: "Whisper Small", size_mb: 465 }),
    model("canary-qwen", { name: "Canary Qwen 2.5B" }),
    model("moon", { name: "Moonshine Tiny", is_downloading: true }),
    demo,
  ];

  it("puts what is on this computer first, then recommended, then families smallest first, downloads in place", () => {
    const s = { ...emptyState(), selected: "pravik-demo-en" };
    const groups = groupModels(list, s);
    expect(groups.map((g) => g.title)).toEqual(["On this computer", "Recommended", "Canary", "Moonshine", "Whisper"]);
    expect(groups[0].models.map((m) => m.id)).toEqual(["pravik-demo-en"]);
    expect(groups[4].models.map((m) => m.name)).toEqual(["Whisper Small", "Whisper Large"]);
    // The group with the running download is the one shown open.
    expect(groups.map((g) => hasActivity(g, s))).toEqual([false, false, false, true, false]);
  });

  it("searches names, families and tags", () => {
    const s = emptyState();
    expect(groupModels(list, s, "whisper small").flatMap((g) => g.models.map((m) => m.name))).toEqual(["Whisper Small"]);
    expect(groupModels(list, s, "recommended").flatMap((g) => g.models.map((m) => m.name))).toEqual(["Parakeet Unified"]);
    expect(groupModels(list, s, "nothing like this")).toEqual([]);
  });

  it("marks the shipped demo model, and not the user's own files", () => {
    expect(isDemo(demo)).toBe(true);
    expect(tags(demo)[0]).toBe("Demo");
    const own = model("mine", { source: "Local", is_custom: true, is_downloaded: true });
    expect(isDemo(own)).toBe(false);
    expect(tags(own)).toContain("Your file");
    expect(familyOf(own)).toBe("Your files");
  });

  it.each([
    [0, ""],
    [35, "35 MB"],
    [465, "465 MB"],
    [1549, "1.5 GB"],
    [46300, "45 GB"],
  ])("size %d MiB reads %j", (mb, text) => expect(sizeText(mb)).toBe(text));

  it.each([
    [[], ""],
    [["en"], "English"],
    [["en", "de", "fr"], "3 languages"],
  ])("languages %j read %j", (langs, text) => expect(languagesText(langs)).toBe(text));

  it.each([
    ["no progress yet, from Hugging Face", undefined, { HuggingFace: { repo_id: "a/b", revision: "main" } }, "Finding the file on Hugging Face…", false],
    ["no progress yet, from an address", undefined, { Url: { url: "https://example.org/m.bin", sha256: null } }, "Connecting to the download server…", false],
    ["nothing yet and no size", { model_id: "x", downloaded: 0, total: 0, percentage: 0 }, "Local", "Connecting to the download server…", false],
    ["the size known, no byte yet", { model_id: "x", downloaded: 0, total: 104857600, percentage: 0 }, "Local", "0 kB of 100 MB", true],
    ["bytes of an unknown size", { model_id: "x", downloaded: 1048576, total: 0, percentage: 0 }, "Local", "1.0 MB so far", false],
  ] as const)("a download with %s reads its state and moves its bar only with a size", (_what, p, source, text, known) => {
    expect(progressText(p, source)).toBe(text);
    expect(progressKnown(p)).toBe(known);
  });

  it("shows a download of unknown size by what came so far", () => {
    expect(progressText({ model_id: "x", downloaded: 3 * 1048576, total: 0, percentage: 0 })).toBe("3.0 MB so far");
    expect(percentOf({ model_id: "x", downloaded: 5, total: 0, percentage: 0 })).toBe(0);
    expect(percentOf({ model_id: "x", downloaded: 120, total: 100, percentage: 120 })).toBe(100);
  });
});

describe("download problems", () => {
  it.each([
    [
      "Hugging Face download failed after 4 attempt(s): Couldn't resolve host name: Could not resolve host: huggingface.co",
      /can’t reach the download site\. Check the internet connection/,
    ],
    ["Operation timed out after 30000 milliseconds", /can’t reach the download site/],
    ["write failed: No space left on device", /the disk is full/],
    ["open: Permission denied", /may not write to its models folder/],
    ["SHA256 mismatch", /damaged/],
    ["something new", /^Couldn’t download Tiny\. Try again; if it keeps failing, send feedback/],
    [undefined, /^Couldn’t download Tiny\. Try again/],
  ])("%j reads as one sentence", (raw, want) => {
    const text = downloadProblem("Tiny", "download", raw);
    expect(text).toMatch(want);
    expect(text).not.toMatch(/attempt|resolve host|\(|errno/i);
  });
});
