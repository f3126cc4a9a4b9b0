// The fixed-width slot beside the polish switch that tells why polishing cannot run yet.
import { CircleAlert, CircleX, LoaderCircle } from "lucide-react";

export function LlmStatusBadge({
  show,
  failed,
  loading,
  activeModel,
}: {
  show: boolean;
  failed: boolean;
  loading: boolean;
  activeModel?: string | null;
}) {
  let badge = null;
  if (show) {
    const label = failed ? "LLM failed" : loading ? "Loading model" : "No LLM model";
    const Icon = failed ? CircleX : loading ? LoaderCircle : CircleAlert;
    const tooltip = activeModel ? `${label} \u2014 ${activeModel}` : label;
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
