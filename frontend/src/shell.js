// The front end's one door to the native side: a small typed module over the page API that the
// shell places in every page (`window.__QUELVO__`). Types: shell.d.ts beside it.

/** @returns {import("./shell").PageApi} */
function pageApi() {
  const api = window.__QUELVO__;
  if (!api) throw new Error("the shell's page API is missing");
  return api;
}

/**
 * Invokes a program command (or a page operation of the shell) by name with JSON arguments.
 * @template T
 * @param {string} command
 * @param {Record<string, unknown>} [args]
 * @returns {Promise<T>} resolves with the answer, rejects with the error text
 */
export function invoke(command, args = {}) {
  return pageApi().invoke(command, args);
}

export const events = {
  /**
   * @template T
   * @param {string} name
   * @param {(event: import("./shell").ShellEvent<T>) => void} handler
   * @returns {Promise<() => Promise<void>>} resolves to the function that removes the listener
   */
  listen: (name, handler) => pageApi().event.listen(name, handler),
};

export const currentWindow = {
  /** @returns {Promise<void>} */
  show: () => pageApi().window.show(),
  /** @returns {Promise<void>} */
  startDragging: () => pageApi().window.startDragging(),
  /** @returns {Promise<void>} */
  toggleMaximize: () => pageApi().window.toggleMaximize(),
};

export const app = {
  /** @returns {Promise<string>} */
  getName: () => pageApi().app.getName(),
  /** @returns {Promise<string>} */
  getVersion: () => pageApi().app.getVersion(),
  /** @returns {Promise<string>} */
  getIdentifier: () => pageApi().app.getIdentifier(),
};
