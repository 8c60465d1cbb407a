// The set-up's last step: the shortcuts in a table, and whether Pravik opens at login.
import type { AppSettings } from "../../bridge/commands";
import { desktopKeySentence, type DictationKey } from "../../app/dictationKey";
import { shortcutLabel } from "../logic";

export function Finish({
  settings,
  openAtLogin,
  onToggle,
  dictationKey,
}: {
  settings: AppSettings | null;
  openAtLogin: boolean;
  onToggle: (v: boolean) => void;
  dictationKey: DictationKey | null;
}) {
  const rows: [string, string][] = [
    ["Dictate", shortcutLabel(settings?.bindings?.transcribe?.current_binding)],
    ["Dictate and tidy up", shortcutLabel(settings?.bindings?.transcribe_with_post_process?.current_binding)],
    ["Cancel", shortcutLabel(settings?.bindings?.cancel?.current_binding)],
  ];
  const shown = rows.filter(([, keys]) => keys !== "Off");
  return (
    <div className="su-body">
      <h1>You are ready</h1>
      {dictationKey?.reach === "unavailable" ? (
        <p className="su-lead" data-testid="finish-desktop-key">
          {desktopKeySentence(dictationKey.advice)}
        </p>
      ) : (
        <>
          <p className="su-lead">Your shortcuts:</p>
          <table className="su-keys-table">
        <tbody>
          {shown.map(([what, keys]) => (
            <tr key={what}>
              <td>{what}</td>
              <td>
                <kbd>{keys}</kbd>
              </td>
            </tr>
          ))}
        </tbody>
          </table>
        </>
      )}
      <label className="su-check">
        <input type="checkbox" checked={openAtLogin} onChange={(e) => onToggle(e.target.checked)} />
        Open Pravik when I log in
      </label>
    </div>
  );
}
