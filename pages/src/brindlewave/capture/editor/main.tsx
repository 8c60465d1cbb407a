// The annotation editor's page (windows `annotation_editor_<n>`): the screenshot with a tool bar of
// pen, arrow, box and text, four colours and undo; Copy hands the marked-up PNG to the native side
// (into the dictation it was taken in, or onto the clipboard), says so, and the window closes; Save
// asks where, Save to Pictures puts it in the screenshots folder without asking. The picture and the
// marks keep the screenshot's own pixels. The tool bar wraps, so a narrow window shows every action.
// The state is ./state's reducer, the work with the native side and the canvas ./useEditor.
import { Component, StrictMode, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { commands } from "../../../bridge/commands";
import { COLORS, TEXT_POINTS, type Tool } from "./marks";
import { TOOLS } from "./state";
import { useEditor, type Editor as EditorWork } from "./useEditor";
import "./editor.css";

function ToolIcon({ tool }: { tool: Tool }) {
  const common = { width: 18, height: 18, viewBox: "0 0 24 24", fill: "none", stroke: "currentColor", strokeWidth: 2 };
  switch (tool) {
    case "pen":
      return (
        <svg {...common} strokeLinecap="round" strokeLinejoin="round" aria-hidden>
          <path d="M4 20c3-1 5-3 8-7s5-7 8-9" />
        </svg>
      );
    case "arrow":
      return (
        <svg {...common} strokeLinecap="round" strokeLinejoin="round" aria-hidden>
          <path d="M5 19 19 5M10 5h9v9" />
        </svg>
      );
    case "box":
      return (
        <svg {...common} aria-hidden>
          <rect x="4" y="6" width="16" height="12" rx="1" />
        </svg>
      );
    case "text":
      return (
        <svg {...common} strokeLinecap="round" aria-hidden>
          <path d="M5 6h14M12 6v13" />
        </svg>
      );
  }
}

function ToolBar({ editor }: { editor: EditorWork }) {
  const { s, dispatch, image, run } = editor;
  const { tool, color, busy, copied } = s;
  const idle = !image || busy || copied;
  return (
    <header className="ed-bar">
      <div className="ed-group" role="toolbar" aria-label="Tools">
        {TOOLS.map((t) => (
          <button
            key={t.tool}
            className={`ed-tool${tool === t.tool ? " on" : ""}`}
            title={`${t.label} (${t.key.toUpperCase()})`}
            aria-pressed={tool === t.tool}
            onClick={() => dispatch({ type: "tool", tool: t.tool })}
          >
            <ToolIcon tool={t.tool} />
            <span>{t.label}</span>
          </button>
        ))}
      </div>
      <div className="ed-group" role="radiogroup" aria-label="Colour">
        {COLORS.map((c) => (
          <button
            key={c}
            className={`ed-swatch${color === c ? " on" : ""}`}
            style={{ background: c }}
            aria-label={`Colour ${c}`}
            aria-checked={color === c}
            role="radio"
            onClick={() => dispatch({ type: "color", color: c })}
          />
        ))}
      </div>
      <button className="ed-plain" onClick={() => dispatch({ type: "undo" })} disabled={s.marks.length === 0 && !s.text} title="Undo (Ctrl+Z)">
        Undo
      </button>
      <div className="ed-actions">
        <button className="ed-plain" onClick={() => void run("save")} disabled={idle} title="Save… (Ctrl+S)">
          Save…
        </button>
        <button className="ed-plain" onClick={() => void run("folder")} disabled={idle} title="Save in Pictures › Screenshots without asking (Ctrl+Shift+S)">
          Save to Pictures
        </button>
        <button className="ed-main" onClick={() => void run("copy")} disabled={idle} title="Ctrl+C">
          {s.picture?.story ? "Add to dictation" : "Copy"}
        </button>
      </div>
    </header>
  );
}

// The picture with its marks, and the box a text is typed in where it was clicked.
function Picture({ editor }: { editor: EditorWork }) {
  const { s, dispatch, canvas, textBox, shown, pointer, scale } = editor;
  const { text, color } = s;
  const c = canvas.current;
  const k = text && c ? c.getBoundingClientRect().width / c.width : null;
  const textStyle = text && k !== null ? { left: text.at.x * k, top: text.at.y * k, color, fontSize: TEXT_POINTS * scale * k } : undefined;
  return (
    <div className="ed-picture">
      <canvas
        ref={canvas}
        className={`ed-canvas tool-${s.tool}`}
        style={shown}
        onPointerDown={pointer.down}
        onPointerMove={pointer.move}
        onPointerUp={pointer.up}
        onPointerCancel={pointer.up}
      />
      {text && (
        <textarea
          ref={textBox}
          className="ed-text"
          style={textStyle}
          value={text.value}
          rows={1}
          placeholder="Type, then Enter"
          onChange={(e) => dispatch({ type: "text-typed", value: e.target.value })}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey) {
              e.preventDefault();
              dispatch({ type: "text-done" });
            }
          }}
          onBlur={() => dispatch({ type: "text-done" })}
        />
      )}
    </div>
  );
}

function AskClose({ onKeep }: { onKeep: () => void }) {
  return (
    <div className="ed-ask" role="alertdialog" aria-label="Close without keeping the marks?">
      <div className="ed-ask-card">
        <p>Close without keeping your marks?</p>
        <div className="ed-ask-buttons">
          <button className="ed-plain" onClick={onKeep} autoFocus>
            Keep editing
          </button>
          <button className="ed-danger" onClick={() => void commands.editorClose()}>
            Discard
          </button>
        </div>
      </div>
    </div>
  );
}

function Editor() {
  const editor = useEditor();
  const { s, dispatch, stage } = editor;
  const { notice } = s;
  return (
    <div className="ed">
      <ToolBar editor={editor} />
      <main className="ed-stage" ref={stage}>
        {s.failed ? (
          <div className="ed-card">
            <p>The screenshot could not be loaded.</p>
            <button className="ed-plain" onClick={() => void commands.editorClose()}>
              Close
            </button>
          </div>
        ) : (
          <Picture editor={editor} />
        )}
      </main>
      {notice && (
        <div className={`ed-notice${notice.error ? " error" : ""}`} role="status" onClick={() => dispatch({ type: "notice", notice: null })}>
          {notice.text}
        </div>
      )}
      {s.askClose && <AskClose onKeep={() => dispatch({ type: "ask-close", open: false })} />}
    </div>
  );
}

class Boundary extends Component<{ children: ReactNode }, { failed: boolean }> {
  state = { failed: false };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  componentDidCatch(error: unknown) {
    console.error("The annotation editor hit a problem while drawing:", error);
    void commands.editorReady();
  }
  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <div className="ed-stage">
        <div className="ed-card">
          <p>The editor could not be drawn.</p>
          <button className="ed-plain" onClick={() => void commands.editorClose()}>
            Close
          </button>
        </div>
      </div>
    );
  }
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Boundary>
      <Editor />
    </Boundary>
  </StrictMode>,
);
