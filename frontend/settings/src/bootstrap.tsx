// Page start-up, once per load: debug capture, telemetry forwarding, then the render, which waits
// for no answer of the native side.
import { createRoot, type Root } from "react-dom/client";
import { AppShell } from "./AppShell";
import { startDebugEventCapture } from "./debugEvents";
import { startTelemetryForwarding } from "./telemetry";
import { AnalyticsProvider, UsageTracker } from "./analytics";

export async function startPage(container: HTMLElement): Promise<Root> {
  startDebugEventCapture();
  startTelemetryForwarding();
  const root = createRoot(container);
  root.render(
    <AnalyticsProvider>
      <UsageTracker />
      <AppShell />
    </AnalyticsProvider>,
  );
  return root;
}
