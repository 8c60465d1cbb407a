// The building blocks of the Settings view: a group is a titled list of rows; a row has a label, a
// description and its control on the right (switch, drop-down, number field, button).
import { useEffect, useId, useState, type ReactNode } from "react";
import { readNumber, type Choice, type NumberRule } from "./logic";

export function Group({ title, description, children }: { title: string; description?: string; children: ReactNode }) {
  const id = useId();
  return (
    <section className="st-group" aria-labelledby={id}>
      <h2 id={id} className="st-group-title">
        {title}
      </h2>
      {description && <p className="st-group-description">{description}</p>}
      <div className="st-list">{children}</div>
    </section>
  );
}

export function Row({
  label,
  description,
  control,
  labelFor,
  children,
  disabled,
}: {
  label: string;
  description?: ReactNode;
  control?: ReactNode;
  labelFor?: string;
  children?: ReactNode;
  disabled?: boolean;
}) {
  return (
    <div className={disabled ? "st-row disabled" : "st-row"}>
      <div className="st-row-main">
        <div className="st-row-text">
          {labelFor ? (
            <label className="st-row-label" htmlFor={labelFor}>
              {label}
            </label>
          ) : (
            <span className="st-row-label">{label}</span>
          )}
          {description && <span className="st-row-description">{description}</span>}
        </div>
        {control && <div className="st-row-control">{control}</div>}
      </div>
      {children}
    </div>
  );
}

export function SwitchRow({
  label,
  description,
  checked,
  onChange,
  disabled,
}: {
  label: string;
  description?: ReactNode;
  checked: boolean;
  onChange: (v: boolean) => void;
  disabled?: boolean;
}) {
  const id = useId();
  return (
    <Row
      label={label}
      description={description}
      labelFor={id}
      disabled={disabled}
      control={
        <input
          id={id}
          className="st-switch"
          type="checkbox"
          role="switch"
          checked={checked}
          disabled={disabled}
          onChange={(e) => onChange(e.target.checked)}
        />
      }
    />
  );
}

export function Select({
  id,
  value,
  choices,
  onChange,
  disabled,
  label,
}: {
  id?: string;
  value: string;
  choices: Choice[];
  onChange: (v: string) => void;
  disabled?: boolean;
  label?: string;
}) {
  return (
    <select
      id={id}
      className="st-select"
      value={value}
      disabled={disabled}
      aria-label={label}
      onChange={(e) => onChange(e.target.value)}
    >
      {choices.map((c) => (
        <option key={c.value} value={c.value} disabled={c.disabled}>
          {c.label}
        </option>
      ))}
    </select>
  );
}

export function SelectRow({
  label,
  description,
  value,
  choices,
  onChange,
  disabled,
}: {
  label: string;
  description?: ReactNode;
  value: string;
  choices: Choice[];
  onChange: (v: string) => void;
  disabled?: boolean;
}) {
  const id = useId();
  return (
    <Row
      label={label}
      description={description}
      labelFor={id}
      disabled={disabled}
      control={<Select id={id} value={value} choices={choices} onChange={onChange} disabled={disabled} />}
    />
  );
}

// A number field saves when it loses the focus or on Enter, and only a value in range; a value
// out of range shows why under the row and is not sent.
export function NumberRow({
  label,
  description,
  value,
  rule,
  unit,
  onChange,
  disabled,
}: {
  label: string;
  description?: ReactNode;
  value: number;
  rule: NumberRule;
  unit?: string;
  onChange: (v: number) => void;
  disabled?: boolean;
}) {
  const id = useId();
  const [text, setText] = useState(String(value));
  const [problem, setProblem] = useState<string | null>(null);
  useEffect(() => {
    setText(String(value));
    setProblem(null);
  }, [value]);
  const commit = () => {
    const r = readNumber(text, rule);
    if (!r.ok) {
      setProblem(r.message);
      return;
    }
    setProblem(null);
    if (r.value !== value) onChange(r.value);
  };
  return (
    <Row
      label={label}
      description={description}
      labelFor={id}
      disabled={disabled}
      control={
        <span className="st-number">
          <input
            id={id}
            className={problem ? "st-entry st-number-entry invalid" : "st-entry st-number-entry"}
            inputMode={rule.integer ? "numeric" : "decimal"}
            value={text}
            disabled={disabled}
            aria-invalid={problem ? true : undefined}
            onChange={(e) => setText(e.target.value)}
            onBlur={commit}
            onKeyDown={(e) => {
              if (e.key === "Enter") commit();
              if (e.key === "Escape") {
                setText(String(value));
                setProblem(null);
              }
            }}
          />
          {unit && <span className="st-unit">{unit}</span>}
        </span>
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

export function ButtonRow({
  label,
  description,
  button,
  onClick,
  disabled,
}: {
  label: string;
  description?: ReactNode;
  button: string;
  onClick: () => void;
  disabled?: boolean;
}) {
  return (
    <Row
      label={label}
      description={description}
      disabled={disabled}
      control={
        <button className="btn" onClick={onClick} disabled={disabled}>
          {button}
        </button>
      }
    />
  );
}

export function Keys({ keys }: { keys: string[] }) {
  if (keys.length === 0) return <span className="st-keys-off">Off</span>;
  return (
    <span className="st-keys">
      {keys.map((k, i) => (
        <kbd key={i}>{k}</kbd>
      ))}
    </span>
  );
}
