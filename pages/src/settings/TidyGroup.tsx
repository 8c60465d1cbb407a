// Settings, Language-model tidy: the provider, its address, key and model, and the prompts. A
// saved key never comes back to the page: the field only says whether one is kept.
import { useEffect, useState } from "react";
import { commands, type LLMPrompt } from "../bridge/commands";
import { useCommand, useEvent } from "../bridge/hooks";
import { checkBaseUrl, failureNotice, keyIsSet, runChange, type Choice } from "./logic";
import { useSettings } from "./store";
import { Group, Row, Select, SelectRow, SwitchRow } from "./ui";
import { errorText } from "../app/text";

function KeyRow({ providerId, masked }: { providerId: string; masked: unknown }) {
  const { save } = useSettings();
  const [text, setText] = useState("");
  useEffect(() => setText(""), [providerId]);
  const set = keyIsSet(masked);
  const store = (key: string) =>
    void save({}, () => commands.changePostProcessApiKeySetting(providerId, key)).then((ok) => ok && setText(""));
  return (
    <Row
      label="API key"
      description={set ? "A key is saved in your keyring. Type a new one to replace it." : "Kept in your keyring, never in the settings file."}
      control={
        <span className="st-buttons">
          <input
            className="st-entry st-wide"
            type="password"
            autoComplete="off"
            aria-label="API key"
            placeholder={set ? "••••••••  saved" : "Paste the key"}
            value={text}
            onChange={(e) => setText(e.target.value)}
            onKeyDown={(e) => e.key === "Enter" && text.trim() && store(text.trim())}
          />
          <button className="btn suggested" disabled={!text.trim()} onClick={() => store(text.trim())}>
            Save
          </button>
          {set && (
            <button className="btn flat destructive" onClick={() => store("")}>
              Remove
            </button>
          )}
        </span>
      }
    />
  );
}

function BaseUrlRow({ providerId, url }: { providerId: string; url: string }) {
  const { save } = useSettings();
  const [text, setText] = useState(url);
  const [problem, setProblem] = useState<string | null>(null);
  useEffect(() => setText(url), [url]);
  const commit = () => {
    if (text === url) return;
    const bad = checkBaseUrl(text);
    setProblem(bad);
    if (!bad) void save({}, () => commands.changePostProcessBaseUrlSetting(providerId, text.trim()));
  };
  return (
    <Row
      label="Address"
      description="The server’s API address. Your key is sent there."
      control={
        <input
          className={problem ? "st-entry st-wide invalid" : "st-entry st-wide"}
          aria-label="Server address"
          value={text}
          onChange={(e) => setText(e.target.value)}
          onBlur={commit}
          onKeyDown={(e) => e.key === "Enter" && commit()}
        />
      }
    >
      {problem && (
        <p className="st-row-problem" role="alert">
          {problem}
        </p>
      )}
    </Row>
  );
}

function ModelRow({ providerId, model, hasList }: { providerId: string; model: string; hasList: boolean }) {
  const { save } = useSettings();
  const [models, setModels] = useState<string[] | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [text, setText] = useState(model);
  useEffect(() => setText(model), [model]);
  useEffect(() => {
    setModels(null);
    setProblem(null);
  }, [providerId]);
  const fetchList = async () => {
    setBusy(true);
    const r = await commands
      .fetchPostProcessModels(providerId)
      .catch((e: unknown) => ({ status: "error" as const, error: errorText(e) }));
    setBusy(false);
    if (r.status === "ok") {
      setModels(r.data);
      setProblem(r.data.length ? null : "The provider listed no models.");
    } else setProblem(`The models could not be listed: ${r.error}`);
  };
  const choose = (v: string) => void save({}, () => commands.changePostProcessModelSetting(providerId, v));
  const choices: Choice[] = (models ?? []).map((m) => ({ value: m, label: m }));
  if (model && !choices.some((c) => c.value === model)) choices.unshift({ value: model, label: model });
  if (!model) choices.unshift({ value: "", label: "Choose a model" });
  return (
    <Row
      label="Model"
      description={problem ?? (models ? `${models.length} models offered.` : "Type a model name, or list what the provider offers.")}
      control={
        <span className="st-buttons">
          {models && models.length > 0 ? (
            <Select label="Model" value={model} choices={choices} onChange={choose} />
          ) : (
            <input
              className="st-entry"
              aria-label="Model name"
              value={text}
              onChange={(e) => setText(e.target.value)}
              onBlur={() => text !== model && choose(text.trim())}
              onKeyDown={(e) => e.key === "Enter" && text !== model && choose(text.trim())}
            />
          )}
          {hasList && (
            <button className="btn" disabled={busy} onClick={() => void fetchList()}>
              {busy ? "Listing…" : "List models"}
            </button>
          )}
        </span>
      }
    />
  );
}

function PromptsGroup() {
  const { settings: s, save, notify, reload } = useSettings();
  const prompts: LLMPrompt[] = s.post_process_prompts ?? [];
  const selected = s.post_process_selected_prompt_id ?? prompts[0]?.id ?? "";
  const current = prompts.find((p) => p.id === selected) ?? prompts[0];
  const [name, setName] = useState(current?.name ?? "");
  const [text, setText] = useState(current?.prompt ?? "");
  useEffect(() => {
    setName(current?.name ?? "");
    setText(current?.prompt ?? "");
  }, [current?.id, current?.name, current?.prompt]);
  const edited = current && (name !== current.name || text !== current.prompt);

  const add = async () => {
    const r = await commands
      .addPostProcessPrompt("New prompt", "Fix spelling and punctuation. Return only the text.")
      .catch((e: unknown) => ({ status: "error" as const, error: errorText(e) }));
    if (r.status === "error") return notify(failureNotice(r.error));
    await runChange(() => commands.setPostProcessSelectedPrompt(r.data.id));
    await reload();
  };
  const remove = async () => {
    if (!current) return;
    const out = await runChange(() => commands.deletePostProcessPrompt(current.id));
    if (!out.ok) notify(failureNotice(out.error));
    await reload();
  };

  return (
    <Group title="Prompt" description="What the language model is asked to do with each dictation; the dictated text is sent with it.">
      <Row
        label="Prompt in use"
        control={
          <span className="st-buttons">
            <Select
              label="Prompt in use"
              value={current?.id ?? ""}
              choices={prompts.map((p) => ({ value: p.id, label: p.name || "Unnamed prompt" }))}
              onChange={(v) =>
                void save({ post_process_selected_prompt_id: v }, () => commands.setPostProcessSelectedPrompt(v))
              }
            />
            <button className="btn" onClick={() => void add()}>
              New
            </button>
            <button className="btn flat destructive" disabled={prompts.length <= 1} onClick={() => void remove()}>
              Delete
            </button>
          </span>
        }
      />
      {current && (
        <div className="st-row st-prompt">
          <input className="st-entry" aria-label="Prompt name" value={name} onChange={(e) => setName(e.target.value)} />
          <textarea
            className="st-entry st-textarea"
            aria-label="Prompt text"
            value={text}
            onChange={(e) => setText(e.target.value)}
            rows={10}
          />
          <span className="st-buttons st-end">
            <button
              className="btn"
              disabled={!edited}
              onClick={() => {
                setName(current.name);
                setText(current.prompt);
              }}
            >
              Undo changes
            </button>
            <button
              className="btn suggested"
              disabled={!edited}
              onClick={() =>
                void save({}, () => commands.updatePostProcessPrompt(current.id, name.trim() || current.name, text))
              }
            >
              Save prompt
            </button>
          </span>
        </div>
      )}
    </Group>
  );
}

export function TidyGroup() {
  const { settings: s, save, notify } = useSettings();
  const onDevice = useCommand(() => commands.checkAppleIntelligenceAvailable(), []).data === true;
  useEvent("post-process-base-url-changed", (p) => {
    if (p && typeof p.current === "string")
      notify(`Your key for the custom provider will now be sent to ${p.current}.`);
  });

  const providers = (s.post_process_providers ?? []).filter((p) => p.id !== "apple_intelligence" || onDevice);
  const providerId = s.post_process_provider_id ?? "openai";
  const provider = providers.find((p) => p.id === providerId) ?? providers[0];
  const enabled = s.post_process_enabled === true;
  const choices = providers.map((p) => ({ value: p.id, label: p.label }));
  if (!choices.some((c) => c.value === providerId)) choices.push({ value: providerId, label: providerId });

  return (
    <>
      <Group title="Tidy with a language model" description="Send each dictation to a language model to fix punctuation and wording.">
        <SwitchRow
          label="Tidy dictations"
          checked={enabled}
          onChange={(v) => void save({ post_process_enabled: v }, () => commands.changePostProcessEnabledSetting(v))}
        />
        <SelectRow
          label="Provider"
          value={providerId}
          choices={choices}
          onChange={(v) => void save({ post_process_provider_id: v }, () => commands.setPostProcessProvider(v))}
        />
        {provider && provider.id === "custom" && <BaseUrlRow providerId={provider.id} url={provider.base_url} />}
        {provider && provider.id !== "custom" && provider.id !== "apple_intelligence" && (
          <Row label="Address" description={provider.base_url} />
        )}
        {provider && provider.id !== "apple_intelligence" && (
          <KeyRow providerId={provider.id} masked={s.post_process_api_keys?.[provider.id]} />
        )}
        {provider && (
          <ModelRow
            providerId={provider.id}
            model={s.post_process_models?.[provider.id] ?? ""}
            hasList={provider.models_endpoint !== null && provider.models_endpoint !== undefined}
          />
        )}
      </Group>
      <PromptsGroup />
    </>
  );
}
