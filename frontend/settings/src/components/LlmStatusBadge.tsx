// The fixed-width slot beside the polish switch that tells why polishing cannot run yet.
import { CircleAlert, CircleX, LoaderCircle } from "lucide-react";

export function LlmStatusBadge({
  show,
  failed,
  loading,
  activeModel,
  error,
}: {
  show: boolean;
  failed: boolean;
  loading: boolean;
  activeModel?: string | null;
  /** Why the server failed, as it reported it; the tooltip of a failed badge ends with it. */
  error?: string | null;
}) {
  let badge = null;
  if (show) {
    const label = failed ? "LLM failed" : loading ? "Loading model" : "No LLM model";
    const Icon = failed ? CircleX : loading ? LoaderCircle : CircleAlert;
    const named = activeModel ? `${label} \u2014 ${activeModel}` : label;
    const tooltip = failed && error ? `${named}: ${error}` : named;
    badge = (
      <span className={failed ? "llm-badge failed" : "llm-badge warning"} title={tooltip}>
        <Icon size={13} className={loading && !failed ? "spin" : undefined} aria-hidden />
        <span className="llm-badge-text">{label}</span>
      </span>
    );
  }
  return (
    <span className="llm-badge-slot" data-testid="llm-badge-slot">
      {badge}
    </span>
  );
}
