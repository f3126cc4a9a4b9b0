// The shell's page script's drag regions, in a page of their own: a press and a move drag the
// window, a double press maximises it, and a drag never starts at the press itself.
import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import { fireEvent } from "@testing-library/react";
import SCRIPT from "../../shell/page-api.js?raw";

let sent: string[] = [];

// The script runs once, against a window of its own that carries the page bridge's channel; it
// listens on the real document. (It makes its page API a fixed property of that window, which
// the test set-up could not remove from the real one.)
beforeAll(() => {
  const pageWindow = {
    webkit: {
      messageHandlers: {
        quelvo: {
          postMessage: (message: { cmd: string }) => {
            sent.push(message.cmd);
            return Promise.resolve(null);
          },
        },
      },
    },
  };
  new Function("window", SCRIPT)(pageWindow);
});

beforeEach(() => {
  sent = [];
  document.body.innerHTML = '<div data-quelvo-drag-region id="band"><button id="inside">x</button></div><p id="outside">y</p>';
});

const el = (id: string) => document.getElementById(id) as HTMLElement;
const press = (id: string, detail: number, x = 100, y = 10) =>
  fireEvent.mouseDown(el(id), { button: 0, buttons: 1, detail, screenX: x, screenY: y });
const move = (x: number, y: number, buttons = 1) => fireEvent.mouseMove(el("band"), { buttons, screenX: x, screenY: y });

describe("the shell's drag regions", () => {
  it("a press alone starts no drag; moving 4 px or more with the button held starts exactly one", () => {
    press("band", 1);
    expect(sent).toEqual([]);
    move(102, 11);
    expect(sent).toEqual([]);
    move(103, 11);
    move(140, 30);
    expect(sent).toEqual(["window|start_dragging"]);
  });

  it("a double press maximises and starts no drag, so the second press is never lost to a drag", () => {
    press("band", 1);
    fireEvent.mouseUp(el("band"));
    press("band", 2);
    move(150, 40);
    expect(sent).toEqual(["window|toggle_maximize"]);
  });

  it.each([
    ["a move after the button was released", () => {
      press("band", 1);
      fireEvent.mouseUp(el("band"));
      move(150, 40, 0);
    }],
    ["a press on a button of the region", () => {
      press("inside", 1);
      move(150, 40);
    }],
    ["a press outside any region", () => {
      press("outside", 1);
      move(150, 40);
    }],
    ["a press of another button", () => {
      fireEvent.mouseDown(el("band"), { button: 2, buttons: 2, detail: 1, screenX: 100, screenY: 10 });
      move(150, 40, 2);
    }],
  ])("%s does nothing", (_, act) => {
    act();
    expect(sent).toEqual([]);
  });
});
