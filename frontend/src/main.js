// Stand-in for the settings page: shows the version and the app-enabled state, and reveals the
// window once it has rendered.
import { app, events, invoke, currentWindow } from "./shell.js";

const $ = (id) => document.getElementById(id);

let clicks = 0;
$("probe").addEventListener("click", () => {
  clicks += 1;
  $("clicks").textContent = String(clicks);
});

function showEnabled(enabled) {
  $("enabled").textContent = enabled ? "on" : "off";
}

async function start() {
  try {
    $("version").textContent = await app.getVersion();
    events.listen("app-enabled-changed", (event) => showEnabled(event.payload));
    showEnabled(await invoke("get_app_enabled"));
  } catch (error) {
    console.error("Failed to start the page:", error);
  }
  requestAnimationFrame(() => {
    currentWindow.show().catch((error) => console.error("Failed to show the window:", error));
  });
}

start();
