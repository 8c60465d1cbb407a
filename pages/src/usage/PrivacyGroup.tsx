// Settings, General, "Privacy": the anonymous usage counts switch. It shows on every system; the
// group stays hidden until the native side says where the switch stands.
import { useState } from "react";
import { useCommand } from "../bridge/hooks";
import { commands } from "../bridge/commands";
import { invoke } from "../bridge/invoke";
import { HELP, TEXT } from "../feedback/logic";
import { flipUsage } from "./logic";

export function PrivacyGroup({ notify }: { notify: (t: string) => void }) {
  const read = useCommand(
    () =>
      commands
        .usageCountsOn()
        .then((v) => (typeof v === "boolean" ? v : null))
        .catch(() => null),
    [],
  );
  // What the switch was turned to here, over what was read.
  const [turned, setOn] = useState<boolean | null>(null);
  const on = turned ?? read.data ?? null;
  if (on === null) return null;
  return (
    <section className="fb-privacy" aria-label="Privacy">
      <h2>Privacy</h2>
      <div className="fb-setting">
        <span className="fb-icon" aria-hidden="true">#</span>
        <div>
          <strong id="usage-counts-title">Send anonymous usage counts</strong>
          <p>
            Numbers only, like how many screenshots you took. Never what you say, capture or copy.{" "}
            <button
              className="fb-link"
              onClick={() => invoke("plugin:opener|open_url", { url: HELP.privacyUrl }).catch(() => {})}
            >
              What’s sent
            </button>
          </p>
        </div>
        <input
          type="checkbox"
          role="switch"
          aria-labelledby="usage-counts-title"
          checked={on}
          onChange={(e) => {
            void flipUsage(on, e.target.checked, setOn).then((ok) => {
              if (!ok) notify(TEXT.saveFailed);
            });
          }}
        />
      </div>
    </section>
  );
}
