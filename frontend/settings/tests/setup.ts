import { afterEach } from "vitest";
import { cleanup } from "@testing-library/react";

afterEach(() => {
  cleanup();
  delete (window as { __QUELVO__?: unknown }).__QUELVO__;
});
