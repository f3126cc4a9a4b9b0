// The settings page's baseline for the start-up benchmark: the same React build rendering an
// empty component, which marks its first render as the General view does.
import { useLayoutEffect } from "react";
import { createRoot } from "react-dom/client";

function Empty() {
  useLayoutEffect(() => {
    performance.mark("quelvo:empty-view-first-render");
  }, []);
  return null;
}

const container = document.getElementById("root");
if (container) createRoot(container).render(<Empty />);
