// What the annotation editor says once an action has worked: a copy, a picture handed to the
// dictation, a save through the dialog, a save into the screenshots folder.
import { shortFolder } from "../video/card";

export type Done = { what: "copy"; story: boolean } | { what: "save" } | { what: "folder"; path: string };

export function doneNotice(done: Done): string {
  switch (done.what) {
    case "copy":
      return done.story ? "Added to the dictation" : "Copied";
    case "save":
      return "Saved";
    case "folder": {
      const cut = done.path.lastIndexOf("/");
      const name = cut >= 0 ? done.path.slice(cut + 1) : done.path;
      const folder = cut > 0 ? shortFolder(done.path.slice(0, cut)) : "";
      return folder ? `Saved in ${folder} as “${name}”` : `Saved as “${name}”`;
    }
  }
}
