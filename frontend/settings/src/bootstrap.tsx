// Page start-up, once per load: debug capture, then telemetry forwarding once the context has
// answered, then the render.
import { createRoot, type Root } from "react-dom/client";
import { AppShell } from "./AppShell";
import { startDebugEventCapture } from "./debugEvents";
import { startTelemetryForwarding } from "./telemetry";
import { AnalyticsProvider, UsageTracker } from "./analytics";

export async function startPage(container: HTMLElement): Promise<Root> {
  startDebugEventCapture();
  await startTelemetryForwarding();
  const root = createRoot(container);
  root.render(
    <AnalyticsProvider>
      <UsageTracker />
      <AppShell />
    </AnalyticsProvider>,
  );
  return root;
}
