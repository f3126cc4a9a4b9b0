// The page's polls run only while its window is on the screen. Closing the settings window hides
// it and the page lives on for the program's whole run, so a poll that went on while hidden would
// wake the program every few seconds all day for a view nobody sees. The webview tells the page
// through the document's visibility: "hidden" while the window is hidden, minimised or covered.

/** Whether the page is on the screen now. */
export const pageShown = (): boolean => document.visibilityState !== "hidden";

/**
 * Calls `poll` every `intervalMs` while the page is shown; nothing runs while it is hidden, and when
 * it shows again `poll` runs once at once and the interval starts anew. The first ask at start is
 * the caller's. Returns the function that stops the polling.
 */
export function pollWhileShown(poll: () => void, intervalMs: number): () => void {
  let timer: number | undefined;
  const start = () => {
    if (timer === undefined) timer = window.setInterval(poll, intervalMs);
  };
  const pause = () => {
    window.clearInterval(timer);
    timer = undefined;
  };
  const onChange = () => {
    if (!pageShown()) {
      pause();
    } else if (timer === undefined) {
      poll();
      start();
    }
  };
  if (pageShown()) start();
  document.addEventListener("visibilitychange", onChange);
  return () => {
    pause();
    document.removeEventListener("visibilitychange", onChange);
  };
}
