import { afterEach, vi } from "vitest";
import { cleanup } from "@testing-library/react";

// Tests never reach the deployment's analytics host: by default the page sends to a loopback
// port where nothing listens; the analytics tests point it at their own stand-in.
vi.mock("../src/deployment", () => ({
  ANALYTICS_HOST: "http://127.0.0.1:9",
  ANALYTICS_KEY: "phc_" + "0".repeat(44),
  WEBSITE_URL: "https://quelvo.app",
}));

// Nothing in a test may leave the machine: requests to any other host are refused.
const loopback = (url: string) => /^https?:\/\/127\.0\.0\.1[:/]/.test(url);
const realFetch = globalThis.fetch;
globalThis.fetch = (input: RequestInfo | URL, init?: RequestInit) => {
  const url = input instanceof Request ? input.url : String(input);
  if (!loopback(url)) return Promise.reject(new Error(`a test tried to reach ${url}`));
  return realFetch(input, init);
};
const realOpen = XMLHttpRequest.prototype.open;
XMLHttpRequest.prototype.open = function (this: XMLHttpRequest, ...args: unknown[]) {
  if (!loopback(String(args[1]))) throw new Error(`a test tried to reach ${String(args[1])}`);
  return (realOpen as (...a: unknown[]) => void).apply(this, args);
} as typeof XMLHttpRequest.prototype.open;

afterEach(() => {
  cleanup();
  delete (window as { __QUELVO__?: unknown }).__QUELVO__;
});
