// The settings card, section and row, and the switch that the views build their pages from.
import type { ReactNode } from "react";

export function SettingsCard({
  children,
  overflowVisible = false,
}: {
  children?: ReactNode;
  overflowVisible?: boolean;
}) {
  return <div className={overflowVisible ? "settings-card overflow-visible" : "settings-card"}>{children}</div>;
}

export function SettingsSection({
  title,
  children,
  overflowVisible = false,
}: {
  title: ReactNode;
  children?: ReactNode;
  overflowVisible?: boolean;
}) {
  return (
    <section className="settings-section">
      <h2 className="settings-section-title">{title}</h2>
      <SettingsCard overflowVisible={overflowVisible}>{children}</SettingsCard>
    </section>
  );
}

export function SettingsRow({
  title,
  description,
  children,
}: {
  title: ReactNode;
  description?: ReactNode;
  children?: ReactNode;
}) {
  const given = (v: ReactNode) => v !== null && v !== undefined && v !== false;
  const described = given(description);
  return (
    <div className={described ? "settings-row described" : "settings-row"}>
      <div className="settings-row-text">
        <div className="settings-row-title">{title}</div>
        {described && <div className="settings-row-description">{description}</div>}
      </div>
      {given(children) && <div className="settings-row-controls">{children}</div>}
    </div>
  );
}

/** A row's description with the row's error below it, when there is one. */
export function describedWithError(description: ReactNode, error: string | null | undefined): ReactNode {
  if (!error) return description;
  return (
    <>
      {description}
      <span className="row-error" role="alert">
        {error}
      </span>
    </>
  );
}

export function ToggleSwitch({
  checked,
  onChange,
  ariaLabel,
}: {
  checked: boolean;
  onChange: () => void;
  ariaLabel: string;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={ariaLabel}
      className={checked ? "toggle-switch on" : "toggle-switch"}
      onClick={() => onChange()}
    >
      <span className="toggle-thumb" />
    </button>
  );
}
