// The rescue notices as the main window words them.
import { describe, expect, it } from "vitest";
import { historyRescueText, settingsRescueText } from "./notices";

describe("rescue notices", () => {
  it.each([
    [{ restored: true, kept: "settings_store.json.damaged-1" }, /put back its last good copy.*settings_store\.json\.damaged-1/],
    [{ restored: false, kept: "settings_store.json.damaged-2" }, /started with its usual settings.*damaged-2/],
    [null, null],
    [undefined, null],
  ])("settings %j", (r, want) => {
    const text = settingsRescueText(r);
    if (want === null) expect(text).toBeNull();
    else expect(text).toMatch(want);
  });
  it.each([
    ["history.db.unreadable-20261229", /started a new one.*history\.db\.unreadable-20261229/],
    ["", null],
    [null, null],
  ])("history %j", (name, want) => {
    const text = historyRescueText(name);
    if (want === null) expect(text).toBeNull();
    else expect(text).toMatch(want);
  });
});
