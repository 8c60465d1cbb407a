// The editor's confirmations: a copy says so, in the words of where the picture went.
import { describe, expect, it } from "vitest";
import { doneNotice } from "./notices";

describe("the editor's confirmations", () => {
  it("name what happened and where the picture went", () => {
    const cases: [Parameters<typeof doneNotice>[0], string][] = [
      [{ what: "copy", story: false }, "Copied"],
      [{ what: "copy", story: true }, "Added to the dictation"],
      [{ what: "save" }, "Saved"],
      [
        { what: "folder", path: "/home/ann/Pictures/Screenshots/Screenshot From 2027-01-03 04-44-51.png" },
        "Saved in Pictures › Screenshots as “Screenshot From 2027-01-03 04-44-51.png”",
      ],
      [{ what: "folder", path: "/srv/shots/a.png" }, "Saved in srv › shots as “a.png”"],
      [{ what: "folder", path: "a.png" }, "Saved as “a.png”"],
    ];
    for (const [done, want] of cases) expect(doneNotice(done)).toBe(want);
  });
});
