// The page API that the shell places in every page at document start, as `window.__QUELVO__`.
//
// - invoke(command, args): calls a program command or a page operation of the shell or an add-on
//   ("window|show") with one JSON object of arguments; the promise resolves with the JSON answer
//   or rejects with the error text.
// - event.listen(name, handler) / event.unlisten(name, id): named events that the native side
//   emits; `listen` resolves to a function that removes the listener.
// - window: show, startDragging, toggleMaximize of the page's own window; an element marked
//   `data-quelvo-drag-region` drags the window when pressed and moved, and a double click on it
//   toggles maximise.
// - app: getName, getVersion, getIdentifier.
// - opener.openUrl, process.relaunch, clipboard.writeText: the add-ons' page calls.
(() => {
  "use strict";
  if (window.__QUELVO__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quelvo;

  function invoke(command, args) {
    if (!channel) return Promise.reject("the page bridge is not available in this page");
    let message;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      message = { cmd: String(command), raw: true };
    } else {
      message = { cmd: String(command), args: args === undefined ? {} : args };
    }
    // The native side rejects with an Error whose message is the error text; the page sees the
    // text itself.
    return channel.postMessage(message).then(
      (value) => (value === undefined ? null : value),
      (error) => {
        throw error && typeof error.message === "string" ? error.message : String(error);
      },
    );
  }

  // name -> { ready: Promise, handlers: Map(id -> handler) }
  const listeners = new Map();
  let nextId = 1;

  function listen(name, handler) {
    const id = nextId++;
    let entry = listeners.get(name);
    if (!entry) {
      entry = { handlers: new Map(), ready: null };
      listeners.set(name, entry);
      entry.ready = invoke("event|listen", { event: name }).catch((error) => {
        listeners.delete(name);
        throw error;
      });
    }
    entry.handlers.set(id, handler);
    return entry.ready.then(
      () => () => unlisten(name, id),
      (error) => {
        throw error;
      },
    );
  }

  function unlisten(name, id) {
    const entry = listeners.get(name);
    if (!entry || !entry.handlers.delete(id) || entry.handlers.size > 0) return Promise.resolve();
    listeners.delete(name);
    return invoke("event|unlisten", { event: name });
  }

  function dispatch(name, payload) {
    const entry = listeners.get(name);
    if (!entry) return;
    for (const handler of [...entry.handlers.values()]) {
      try {
        handler({ event: name, payload });
      } catch (error) {
        console.error(`Failed to handle event ${name}:`, error);
      }
    }
  }

  const api = Object.freeze({
    invoke,
    event: Object.freeze({ listen, unlisten }),
    window: Object.freeze({
      show: () => invoke("window|show"),
      startDragging: () => invoke("window|start_dragging"),
      toggleMaximize: () => invoke("window|toggle_maximize"),
    }),
    app: Object.freeze({
      getName: () => invoke("app|name"),
      getVersion: () => invoke("app|version"),
      getIdentifier: () => invoke("app|identifier"),
    }),
    opener: Object.freeze({ openUrl: (url) => invoke("opener|open_url", { url }) }),
    process: Object.freeze({ relaunch: () => invoke("process|restart") }),
    clipboard: Object.freeze({ writeText: (text) => invoke("clipboard|write_text", { text }) }),
  });
  Object.defineProperty(window, "__QUELVO__", { value: api, enumerable: false });
  Object.defineProperty(window, "__QUELVO_INTERNALS__", {
    value: Object.freeze({ dispatch }),
    enumerable: false,
  });

  // Drag regions: a press of the primary button and a move of a few pixels drags the window; a
  // double press toggles maximise. The drag starts only once the pointer moves, since the window
  // manager takes the pointer while it moves the window: a drag started at the first press would
  // swallow the second press of a double click. Presses on the region's buttons, links and
  // fields stay theirs.
  const interactive = "button, a, input, select, textarea, [contenteditable]";
  const DRAG_THRESHOLD_PX = 4;
  let pressed = null;
  document.addEventListener("mousedown", (e) => {
    pressed = null;
    if (e.button !== 0) return;
    const target = e.target instanceof Element ? e.target : null;
    const region = target && target.closest("[data-quelvo-drag-region]");
    if (!region || (target.closest(interactive) && target.closest(interactive) !== region)) return;
    e.preventDefault();
    if (e.detail === 2) {
      api.window.toggleMaximize().catch((error) => console.error("Failed to maximise the window:", error));
    } else {
      pressed = { x: e.screenX, y: e.screenY };
    }
  });
  document.addEventListener("mousemove", (e) => {
    if (!pressed) return;
    if ((e.buttons & 1) === 0) {
      pressed = null;
      return;
    }
    if (Math.abs(e.screenX - pressed.x) + Math.abs(e.screenY - pressed.y) < DRAG_THRESHOLD_PX) return;
    pressed = null;
    api.window.startDragging().catch((error) => console.error("Failed to move the window:", error));
  });
  document.addEventListener("mouseup", () => {
    pressed = null;
  });
})();
