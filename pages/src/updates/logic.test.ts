// The updates store: what it accepts from the native side, the check's outcomes and the install's
// answers as the user reads them.
import { describe, expect, it } from "vitest";
import { TEXT, UpdateStore, installMessage, isUpdateState, pictureType } from "./logic";

describe("update state", () => {
  it("takes only well-formed records", () => {
    expect(isUpdateState({ ready: null, installing: false })).toBe(true);
    expect(isUpdateState({ ready: { version: "1.2.0", notes: "", picture: null }, installing: true })).toBe(true);
    expect(isUpdateState({ ready: null, installing: false, unavailable: "No key." })).toBe(true);
    for (const bad of [
      null,
      1,
      {},
      { ready: null },
      { ready: { version: 1 }, installing: false },
      { ready: null, installing: false, unavailable: 3 },
    ])
      expect(isUpdateState(bad)).toBe(false);
    const s = new UpdateStore();
    s.take({ ready: "<b>x</b>", installing: false });
    expect(s.state.ready).toBeNull();
    // An older native side without the field: the build counts as able to update.
    s.take({ ready: null, installing: false });
    expect(s.state.unavailable).toBeNull();
  });
  it("names picture types by extension only", () => {
    expect(pictureType("/d/update-notes/1.2.0.jpg")).toBe("image/jpeg");
    expect(pictureType("/d/update-notes/1.2.0.webp")).toBe("image/webp");
    expect(pictureType("/d/update-notes/1.2.0.svg")).toBeNull();
  });
});

describe("checking and installing", () => {
  it("says when this is the newest version, and shows a found update", async () => {
    const s = new UpdateStore();
    await s.check(async () => ({ status: "ok", data: { ready: null, installing: false } }));
    expect(s.message).toBe(TEXT.newest);
    await s.check(async () => ({
      status: "ok",
      data: { ready: { version: "1.2.0", notes: "n", picture: null }, installing: false },
    }));
    expect(s.message).toBeNull();
    expect(s.state.ready?.version).toBe("1.2.0");
    await s.check(async () => ({ status: "error", error: "Could not fetch the feed" }));
    expect(s.message).toBe("Pravik couldn’t look for updates. Could not fetch the feed.");
    expect(s.checking).toBe(false);
  });
  it("words the install's refusals", async () => {
    const s = new UpdateStore();
    await s.install(async () => ({ status: "error", error: "dictating" }));
    expect(s.message).toBe(installMessage("dictating"));
    for (const w of ["recording", "exporting", "installing", "gone", "failed"]) expect(installMessage(w)).not.toBe(w);
  });
});
