import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { UpdateBadge, UpdateController, automaticUpdateFailure, describeUpdateError, useUpdate } from "../src/update";
import { AboutTab } from "../src/views/AboutTab";
import { ToastCenter } from "../src/components/Toasts";
import { UPDATER_PROGRESS_EVENT } from "../src/bridge";
import { FakeBridge } from "./fakeBridge";

const settle = () => act(async () => {});
const tick = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const toasts = () => [...document.querySelectorAll(".toast-message")].map((t) => t.textContent);
const badge = () => document.querySelector(".update-badge")?.textContent ?? "";
const versionRow = () => screen.getByText("Version").closest(".settings-row")!.textContent;

const GOOD_PREFLIGHT = { bundlePath: "/opt/quelvo", canUpdateInPlace: true, issues: [] };
const PACKAGE_MANAGER = "Quelvo was installed by the system's package manager. Update it there.";
const DIFFERENT_VOLUME =
  "Quelvo's folder is on a different disk volume than the folder around it, so it cannot be replaced in place. Move the Quelvo folder onto one volume and try again.";
const CANNOT_REPLACE =
  "Quelvo couldn't replace the installed app. Make sure you can write to its folder and the folder around it, or update Quelvo with the package manager that installed it.";

function Status() {
  return <span data-testid="status">{useUpdate().status}</span>;
}
const status = () => screen.getByTestId("status").textContent;

function updateBridge() {
  return new FakeBridge()
    .answer("get_update_preflight", GOOD_PREFLIGHT)
    .answer("updater|check", null)
    .answer("app|version", "0.5.9");
}

// The controller's operations as a component sees them.
const handle = { checkNow: () => {} };
function Handle() {
  handle.checkNow = useUpdate().checkNow;
  return null;
}

const tree = (requests: number, aboutKey = 0) => (
  <>
    <UpdateController>
      <Status />
      <Handle />
      <UpdateBadge />
      <AboutTab key={aboutKey} triggerUpdateCheck={requests} />
    </UpdateController>
    <ToastCenter />
  </>
);

async function mount(bridge: FakeBridge, requests = 0) {
  bridge.install();
  vi.spyOn(console, "error").mockImplementation(() => {});
  const view = render(tree(requests));
  await settle();
  return view;
}

const checkButton = () => screen.getByRole("button", { name: /Check for updates|Checking/ }) as HTMLButtonElement;

beforeEach(() => {
  vi.useFakeTimers();
  return () => vi.useRealTimers();
});

describe("UpdateController", () => {
  it("checks once by itself after 5 s, silently; up-to-date returns to idle 3 s later", async () => {
    const bridge = updateBridge();
    await mount(bridge);
    await tick(4999);
    expect(bridge.callsOf("get_update_preflight")).toEqual([]);
    await tick(1);
    expect(bridge.commands().filter((c) => c !== "app|version")).toEqual(["get_update_preflight", "updater|check"]);
    expect(status()).toBe("up-to-date");
    expect(toasts()).toEqual([]);
    await tick(3000);
    expect(status()).toBe("idle");
  });

  it("a check by the user shows Checking..., then Check for updates again and the up-to-date toast", async () => {
    const bridge = updateBridge().hold("updater|check");
    await mount(bridge);
    fireEvent.click(checkButton());
    await settle();
    expect(checkButton().textContent).toBe("Checking...");
    expect(checkButton().disabled).toBe(true);
    await act(async () => bridge.heldCalls("updater|check")[0].resolve(null));
    expect(checkButton().textContent).toBe("Check for updates");
    expect(toasts()).toEqual(["Quelvo is already up to date."]);
  });

  it("a check by the user during the automatic one starts nothing and shows no toast", async () => {
    const bridge = updateBridge().hold("updater|check");
    await mount(bridge);
    await tick(5000);
    expect(status()).toBe("checking");
    act(() => handle.checkNow());
    await settle();
    expect(bridge.callsOf("get_update_preflight")).toHaveLength(1);
    await act(async () => bridge.heldCalls("updater|check")[0].resolve(null));
    expect(toasts()).toEqual([]);
  });

  it("an update downloads with progress, waits for the restart, and the restart installs it", async () => {
    const bridge = updateBridge().answer("updater|check", { version: "0.6.0", rid: 7 }).hold("updater|download_and_install");
    await mount(bridge);
    fireEvent.click(checkButton());
    await settle();
    expect(bridge.callsOf("updater|download_and_install").map((c) => c.args)).toEqual([{ update: { version: "0.6.0", rid: 7 } }]);
    expect(badge()).toBe("Updating... 0%");
    expect(screen.getByText("Upgrading...")).toBeTruthy();
    act(() => bridge.emit(UPDATER_PROGRESS_EVENT, { event: "Started", data: { contentLength: 1000 } }));
    act(() => bridge.emit(UPDATER_PROGRESS_EVENT, { event: "Progress", data: { chunkLength: 420 } }));
    expect(badge()).toBe("Updating... 42%");
    act(() => bridge.emit(UPDATER_PROGRESS_EVENT, { event: "Progress", data: { chunkLength: 5 } }));
    expect(badge()).toBe("Updating... 43%");
    // A body longer than its announced length stops at 100 %.
    act(() => bridge.emit(UPDATER_PROGRESS_EVENT, { event: "Progress", data: { chunkLength: 1000 } }));
    expect(badge()).toBe("Updating... 100%");
    act(() => bridge.emit(UPDATER_PROGRESS_EVENT, { event: "Finished" }));
    expect(badge()).toBe("Updating... 100%");
    await act(async () => bridge.heldCalls("updater|download_and_install")[0].resolve(null));
    expect(bridge.listenerCount(UPDATER_PROGRESS_EVENT)).toBe(0);
    expect(status()).toBe("ready");
    expect(badge()).toBe("v0.6.0 availableRestart to update");
    expect(screen.queryByRole("button", { name: /Check for updates/ })).toBeNull();
    // Requests while an update waits for the restart are dropped.
    await tick(5000);
    expect(bridge.callsOf("updater|check")).toHaveLength(1);
    bridge.hold("process|restart");
    fireEvent.click(screen.getByRole("button", { name: /Restart to upgrade/ }));
    expect(status()).toBe("installing");
    expect(badge()).toBe("Restarting...");
    expect(bridge.callsOf("process|restart")).toHaveLength(1);
    await act(async () => bridge.heldCalls("process|restart")[0].reject("exec failed"));
    expect(status()).toBe("error");
    expect(console.error).toHaveBeenCalledWith("Relaunch failed:", "exec failed");
    expect(toasts()).toEqual([]);
    expect(checkButton().textContent).toBe("Check for updates");
  });

  it("without a content length the badge stays at 0 % until the install answers", async () => {
    const bridge = updateBridge().answer("updater|check", { version: "0.6.0" }).hold("updater|download_and_install");
    await mount(bridge);
    fireEvent.click(checkButton());
    await settle();
    act(() => bridge.emit(UPDATER_PROGRESS_EVENT, { event: "Started", data: {} }));
    act(() => bridge.emit(UPDATER_PROGRESS_EVENT, { event: "Progress", data: { chunkLength: 500 } }));
    expect(badge()).toBe("Updating... 0%");
    await act(async () => bridge.heldCalls("updater|download_and_install")[0].resolve(null));
    expect(status()).toBe("ready");
  });

  it.each([
    ["the preflight's issue", { bundlePath: "/media/cd/quelvo", canUpdateInPlace: false, issues: ["Quelvo is running from a read-only file system."] }, null, "Quelvo is running from a read-only file system."],
    ["the package manager's installation", { bundlePath: "/usr/lib/quelvo-app", canUpdateInPlace: false, issues: [PACKAGE_MANAGER] }, null, PACKAGE_MANAGER],
    ["no issue text", { bundlePath: "/media/cd/quelvo", canUpdateInPlace: false, issues: [] }, null, "In-app update is unavailable from /media/cd/quelvo."],
    ["a failed check", GOOD_PREFLIGHT, "Could not fetch a valid release JSON from the remote", "Could not fetch a valid release JSON from the remote"],
  ])("a refused check shows %s to the user only when the user asked", async (_, preflight, checkError, shown) => {
    const bridge = updateBridge().answer("get_update_preflight", preflight);
    if (checkError) bridge.fail("updater|check", checkError);
    await mount(bridge);
    await tick(5000);
    expect(status()).toBe("error");
    expect(toasts()).toEqual([]);
    fireEvent.click(checkButton());
    await settle();
    expect(toasts()).toEqual([shown]);
    expect(status()).toBe("error");
    expect(bridge.callsOf("updater|download_and_install")).toEqual([]);
    expect(console.error).toHaveBeenCalledWith("Update check/download failed:", shown);
  });

  it("maps the failure of download and install and logs the text unmapped", async () => {
    const bridge = updateBridge().answer("updater|check", { version: "0.6.0" }).fail("updater|download_and_install", "rename: Permission denied");
    await mount(bridge);
    fireEvent.click(checkButton());
    await settle();
    expect(toasts()).toEqual([describeUpdateError("permission denied")]);
    expect(console.error).toHaveBeenCalledWith("Update check/download failed:", "rename: Permission denied");
  });

  it("an automatic check that fails stays quiet; an update it found that fails to install is told", async () => {
    const offline = updateBridge().fail("updater|check", "Quelvo couldn't reach the update service (Couldn't resolve host name).");
    const view = await mount(offline);
    await tick(5000);
    expect(status()).toBe("error");
    expect(toasts()).toEqual([]);
    view.unmount();

    const failing = updateBridge().answer("updater|check", { version: "0.6.0" }).fail("updater|download_and_install", "signature mismatch");
    await mount(failing);
    await tick(5000);
    expect(status()).toBe("error");
    expect(toasts()).toEqual(["The automatic update to Quelvo 0.6.0 failed. signature mismatch"]);
    expect(automaticUpdateFailure("0.6.0", describeUpdateError("permission denied"))).toBe(
      `The automatic update to Quelvo 0.6.0 failed. ${CANNOT_REPLACE}`,
    );
    expect(console.error).toHaveBeenCalledWith("Update check/download failed:", "signature mismatch");
  });

  it.each([
    ["Invalid cross-device link (OS ERROR 18)", DIFFERENT_VOLUME],
    ["Cross-Device Link", DIFFERENT_VOLUME],
    ["Failed to move the new app into place", CANNOT_REPLACE],
    ["PERMISSION DENIED", CANNOT_REPLACE],
    ["signature mismatch", "signature mismatch"],
  ])("describeUpdateError(%j)", (text, user) => expect(describeUpdateError(text)).toBe(user));

  it("no text that names macOS, an app bundle or the Applications folder reaches the user", () => {
    for (const text of ["cross-device link", "permission denied"]) {
      expect(describeUpdateError(text)).not.toMatch(/macOS|\.app\b|Applications|DMG/);
    }
  });
});

describe("AboutTab", () => {
  it("shows ... until the version answers, then the version; links open the website and its feedback page", async () => {
    const bridge = updateBridge().hold("app|version");
    await mount(bridge);
    expect(versionRow()).toContain("...");
    await act(async () => bridge.heldCalls("app|version")[0].resolve("0.5.9"));
    expect(versionRow()).toContain("0.5.9");
    fireEvent.click(screen.getByRole("button", { name: "quelvo.app" }));
    fireEvent.click(screen.getByRole("button", { name: /Send feedback/ }));
    expect(bridge.callsOf("opener|open_url").map((c) => c.args.url)).toEqual(["https://quelvo.app", "https://quelvo.app/?feedback=1"]);
  });

  it("starts one check by the user per counted request", async () => {
    const bridge = updateBridge();
    const view = await mount(bridge, 1);
    expect(bridge.callsOf("updater|check")).toHaveLength(1);
    expect(toasts()).toEqual(["Quelvo is already up to date."]);
    // The view created again for the same count checks no more; a new request checks once.
    view.rerender(tree(1, 1));
    await settle();
    expect(bridge.callsOf("updater|check")).toHaveLength(1);
    view.rerender(tree(2, 1));
    await settle();
    expect(bridge.callsOf("updater|check")).toHaveLength(2);
  });

  it("outside a controller the views show idle and their operations do nothing", async () => {
    const bridge = updateBridge().install();
    render(<AboutTab triggerUpdateCheck={2} />);
    await settle();
    fireEvent.click(checkButton());
    await settle();
    expect(bridge.callsOf("get_update_preflight")).toEqual([]);
  });
});

