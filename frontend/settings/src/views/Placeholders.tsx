// Views whose full content comes later; each holds its place in the layout and takes what the
// app shell hands it.
import type { ReactNode } from "react";
import { invoke } from "../bridge";

function Pending({ children }: { children: ReactNode }) {
  return <div className="view-placeholder">{children}</div>;
}

export function ModelsTab() {
  return <Pending>Speech and language models will be listed here.</Pending>;
}

export function InstructionsTab(_: { onNavigate: (view: string) => void }) {
  return <Pending>The prompts of the three modes will be edited here.</Pending>;
}

export function AboutTab({ triggerUpdateCheck }: { triggerUpdateCheck: number }) {
  return (
    <Pending>
      <span data-testid="update-requests" data-count={triggerUpdateCheck}>
        Version and updates will be shown here.
      </span>
    </Pending>
  );
}

export function DebugTab() {
  return <Pending>Double-click About to close this page.</Pending>;
}

/** The first-run flow's place: finishing it stores the flag and opens the main layout. */
export function OnboardingFlow({ onComplete }: { onComplete: () => void }) {
  const finish = () => {
    invoke("set_onboarding_completed", { completed: true })
      .catch((error) => console.error("Failed to complete onboarding:", error))
      .finally(onComplete);
  };
  return (
    <div className="onboarding" data-testid="onboarding">
      <h1>Welcome to Quelvo</h1>
      <p>The guided set-up of permissions and models comes here.</p>
      <button type="button" className="primary-button" onClick={finish}>
        Continue
      </button>
    </div>
  );
}

/** Holds the update flow's state for the main layout. */
export function UpdateController({ children }: { children: ReactNode }) {
  return <>{children}</>;
}

export function UpdateBadge() {
  return null;
}
