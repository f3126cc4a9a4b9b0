"""End-to-end tests of the page bridge and the main window's navigation in the real main window
under Xvfb and openbox, driven by WebKitWebDriver: malformed messages never end the program, a
foreign page (in the window or in a frame of an own page) reaches no command, a dropped link or
file leaves the settings page in place, and the Debug view's Copy reaches the system clipboard.
Run inside dbus-run-session:  bridge_e2e_test.py <path to quelvo>"""

import os
import subprocess
import sys
import time
import unittest

from desktop import (DesktopTest, LoopbackServer, START_TIMEOUT, TIME_SCALE, log_text, send_body,
                     wait_until)

QUELVO = None
HERE = os.path.dirname(os.path.abspath(__file__))

# Runs in the page: posts each message of a table straight to the bridge, then asks
# get_app_enabled, and gives back [name, outcome, answer of get_app_enabled] per message.
MALFORMED = r"""
const channel = window.webkit.messageHandlers.quelvo;
const outcome = (p) => p.then((v) => ['ok', v === undefined ? null : v],
                              (e) => ['err', e && e.message !== undefined ? e.message : String(e)]);
const post = (message) => {
  try { return outcome(channel.postMessage(message)); }
  catch (e) { return Promise.resolve(['threw', String(e)]); }
};
let deep = {};
for (let i = 0; i < 5000; i++) deep = {a: deep};
const longName = 'x'.repeat(1 << 20);
const cases = [
  ['raw number', {cmd: 'get_status', raw: 1}],
  ['raw text', {cmd: 'get_status', raw: 'true'}],
  ['raw null', {cmd: 'get_status', raw: null}],
  ['raw object', {cmd: 'get_status', raw: {}}],
  ['raw array', {cmd: 'get_status', raw: [true]}],
  ['raw true', {cmd: 'set_app_enabled', raw: true, args: {enabled: true}}],
  ['cmd number', {cmd: 1, args: {}}],
  ['cmd null', {cmd: null, args: {}}],
  ['cmd boolean', {cmd: true, args: {}}],
  ['cmd array', {cmd: ['get_status'], args: {}}],
  ['cmd object', {cmd: {name: 'get_status'}, args: {}}],
  ['cmd missing', {args: {}}],
  ['text', 'get_status'],
  ['number', 5],
  ['null', null],
  ['array', ['get_status']],
  ['undefined', undefined],
  ['args array', {cmd: 'set_app_enabled', args: [true]}],
  ['args text', {cmd: 'set_app_enabled', args: 'true'}],
  ['args number', {cmd: 'set_app_enabled', args: 1}],
  ['args boolean', {cmd: 'set_app_enabled', args: true}],
  ['args null', {cmd: 'set_app_enabled', args: null}],
  ['args nested 5000 deep', {cmd: 'get_app_enabled', args: deep}],
  ['command name of 1 MiB', {cmd: longName, args: {}}],
];
(async () => {
  const out = [];
  for (const [name, message] of cases) {
    let got = await post(message);
    if (name === 'command name of 1 MiB' && got[1] === `Command ${longName} not found`) {
      got = ['err', 'Command <the name> not found'];
    }
    out.push([name, got, await post({cmd: 'get_app_enabled', args: {}})]);
  }
  done(out);
})();
"""

MALFORMED_TEXT = "malformed page message"
MISSING_ENABLED = ("invalid args `enabled` for command `set_app_enabled`: "
                   "command set_app_enabled missing required key enabled")
NOT_AN_OBJECT = ("invalid args `enabled` for command `set_app_enabled`: invalid type: {}, "
                 "expected an object of arguments")
BYTES_ENABLED = ("invalid args `enabled` for command `set_app_enabled`: command set_app_enabled "
                 "expected a value for key enabled but the IPC call used a bytes payload")

# What each message of MALFORMED gets.
EXPECTED = {
    "raw number": ["err", MALFORMED_TEXT],
    "raw text": ["err", MALFORMED_TEXT],
    "raw null": ["err", MALFORMED_TEXT],
    "raw object": ["err", MALFORMED_TEXT],
    "raw array": ["err", MALFORMED_TEXT],
    "raw true": ["err", BYTES_ENABLED],
    "cmd number": ["err", MALFORMED_TEXT],
    "cmd null": ["err", MALFORMED_TEXT],
    "cmd boolean": ["err", MALFORMED_TEXT],
    "cmd array": ["err", MALFORMED_TEXT],
    "cmd object": ["err", MALFORMED_TEXT],
    "cmd missing": ["err", MALFORMED_TEXT],
    "text": ["err", MALFORMED_TEXT],
    "number": ["err", MALFORMED_TEXT],
    "null": ["err", MALFORMED_TEXT],
    "array": ["err", MALFORMED_TEXT],
    "undefined": ["err", MALFORMED_TEXT],
    # Arguments that are not an object are refused as such, whatever keys the command takes.
    "args array": ["err", NOT_AN_OBJECT.format("sequence")],
    "args text": ["err", NOT_AN_OBJECT.format('string "true"')],
    "args number": ["err", NOT_AN_OBJECT.format("integer `1`")],
    "args boolean": ["err", NOT_AN_OBJECT.format("boolean `true`")],
    "args null": ["err", NOT_AN_OBJECT.format("null")],
    "args nested 5000 deep": ["ok", True],
    "command name of 1 MiB": ["err", "Command <the name> not found"],
}

FOREIGN_PAGE = b"<!doctype html><title>Foreign</title><p>a page from elsewhere</p>"
# A frame that, once it runs, asks the bridge and tells its parent what came back.
FRAME_PAGE = b"""<!doctype html><script>
const ch = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quelvo;
if (!ch) parent.postMessage(['no bridge'], '*');
else ch.postMessage({cmd: 'get_app_enabled', args: {}}).then(
  (v) => parent.postMessage(['answered', v], '*'),
  (e) => parent.postMessage(['rejected', String(e && e.message)], '*'));
</script>"""


def html_route(body):
    return lambda handler: send_body(handler, body, "text/html")


class BridgeTest(DesktopTest):
    def setUp(self):
        self.server = LoopbackServer({"/foreign.html": html_route(FOREIGN_PAGE),
                                      "/frame.html": html_route(FRAME_PAGE),
                                      "/dropped.html": html_route(FOREIGN_PAGE)})
        self.addCleanup(self.server.close)
        self.start_desktop({"onboarding_completed": True, "debug_tab_enabled": True})

    def served(self, path):
        return [p for p, _ in self.server.requests if p == path]

    def test_malformed_messages_are_refused_and_the_program_goes_on(self):
        self.start_program(QUELVO)
        results = self.driver.execute_async(MALFORMED)
        self.assertEqual([r[0] for r in results], list(EXPECTED))
        for name, got, after in results:
            with self.subTest(message=name):
                self.assertEqual(got, EXPECTED[name])
                self.assertEqual(after, ["ok", True])
        self.assertEqual(self.driver.invoke("get_app_enabled"), ["ok", True])

    def test_a_foreign_page_in_the_main_window_reaches_no_command(self):
        self.env["QUELVO_TEST_FOREIGN_ORIGIN"] = self.server.base
        self.start_program(QUELVO)
        url = self.server.base + "/foreign.html"
        self.driver.session_request("POST", "/url", {"url": url})
        wait_until("the foreign page in the main window", lambda: (
            self.driver.url() == url and self.driver.execute("return document.title") == "Foreign"))
        for command in ["get_status", "get_app_enabled", "window|show", "event|listen"]:
            with self.subTest(command=command):
                self.assertEqual(self.driver.invoke(command),
                                 ["err", f"Command {command} not allowed by ACL"])

    def test_a_cross_origin_frame_of_an_own_page_gets_no_answer(self):
        self.start_program(QUELVO)
        frame = self.server.base + "/frame.html"
        # Whatever the frame gets, it says so; a frame the page's policy refuses raises a
        # violation in the page. Either one ends the wait. Other violations of the page (the
        # analytics client's own fetches, say) come at any moment and are not the frame's.
        outcome = self.driver.execute_async("""
            const origin = arguments[1];
            window.addEventListener('message', (e) => done(['frame said'].concat(e.data)));
            document.addEventListener('securitypolicyviolation', (e) => {
              if (e.blockedURI.startsWith(origin)) done(['refused', e.blockedURI]);
            });
            const f = document.createElement('iframe');
            f.src = arguments[0];
            document.body.appendChild(f);
        """, frame, self.server.base)
        # The violation names the frame's origin only: its address is another origin's.
        self.assertEqual(outcome, ["refused", self.server.base])
        self.assertEqual(self.served("/frame.html"), [], "the foreign frame was loaded")
        self.assertEqual(self.driver.invoke("get_app_enabled"), ["ok", True])

    def test_a_dropped_link_or_file_leaves_the_settings_page_in_place(self):
        page = os.path.join(self.home, "dropped.html")
        with open(page, "wb") as f:
            f.write(FOREIGN_PAGE)
        self.start_program(QUELVO)
        own = self.driver.url()
        main = wait_until("the main window", lambda: self.desktop.find_window("Quelvo"))
        target = wait_until("the main window to be mapped", lambda: (
            lambda i: i if i["map_state"] == "IsViewable" else None)(
                self.desktop.window_info(main)))
        for uri in [self.server.base + "/dropped.html", "file://" + page]:
            with self.subTest(uri=uri):
                self.drop(uri, target)
                self.assertEqual(self.driver.url(), own)
                self.assertTrue(self.driver.execute(
                    "return !!document.querySelector('.nav-entry')"), "the settings page is gone")
                self.assertEqual(self.driver.invoke("get_app_enabled"), ["ok", True])
        self.assertEqual(self.served("/dropped.html"), [])

    def drop(self, uri, target):
        """Drags `uri` from a window of its own onto the main window (`target`, its place) with
        real pointer events, until the program reports the refused navigation or the page
        changes; a drop that a loaded desktop lost is dragged again."""
        source = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "drag_source.py"), uri],
                                  env=self.desktop.env)
        self.addCleanup(lambda: (source.terminate(), source.wait(timeout=10)))
        window = wait_until("the drag source window",
                            lambda: self.desktop.find_window("Drag source"), timeout=START_TIMEOUT)
        place = wait_until("the drag source to be mapped", lambda: (
            lambda i: i if i["map_state"] == "IsViewable" else None)(
                self.desktop.window_info(window)))
        start = (place["x"] + place["width"] // 2, place["y"] + place["height"] // 2)
        # The right part of the General view: no field there that would take the text.
        end = (target["x"] + target["width"] - 120, target["y"] + target["height"] // 2)
        refused = f'Window "main" refused to navigate to {uri}'
        own = self.driver.url()

        def dropped():
            if refused in log_text(self.data) or self.driver.url() != own:
                return True
            self.desktop.run(["xdotool", "mousemove", str(start[0]), str(start[1]),
                              "mousedown", "1"], check=True)
            steps = 24
            for i in range(1, steps + 1):
                x = start[0] + (end[0] - start[0]) * i // steps
                y = start[1] + (end[1] - start[1]) * i // steps
                self.desktop.run(["xdotool", "mousemove", str(x), str(y)], check=True)
                time.sleep(0.02 * TIME_SCALE)
            # A few moves over the target, so that it answers the drag before the release.
            for dx in (1, -1, 1, -1):
                self.desktop.run(["xdotool", "mousemove", str(end[0] + dx), str(end[1])],
                                 check=True)
                time.sleep(0.1 * TIME_SCALE)
            self.desktop.run(["xdotool", "mouseup", "1"], check=True)
            return wait_until_or_none(lambda: refused in log_text(self.data)
                                      or self.driver.url() != own, 3.0)

        wait_until(f"the drop of {uri} to reach the main window", dropped, timeout=60,
                   interval=0.2)
        source.terminate()
        source.wait(timeout=10)
        # Nothing replaced the page meanwhile: a navigation that was let through would have
        # committed by the time the program logs its decision.
        self.assertIn(refused, log_text(self.data))

    def test_copy_in_the_debug_view_writes_the_log_to_the_clipboard(self):
        self.start_program(QUELVO)
        wait_until("the Debug entry", lambda: self.driver.execute(
            "const b = [...document.querySelectorAll('.nav-entry')]"
            ".find(e => e.textContent === 'Debug'); if (b) b.click(); return !!b"))
        wait_until("the log file tab", lambda: self.driver.execute(
            "const t = [...document.querySelectorAll('[role=tab]')]"
            ".find(t => t.textContent === 'Log file'); if (t) t.click(); return !!t"))
        wait_until("the log lines", lambda: self.driver.execute(
            "return document.querySelectorAll('.log-line').length > 0"), timeout=20)
        main = wait_until("the main window", lambda: self.desktop.find_window("Quelvo"))
        info = self.desktop.window_info(main)
        self.driver.execute("document.querySelector('.log-pane, .debug-pane')"
                            "?.scrollIntoView?.({block: 'start'})")
        button = self.driver.execute(
            "const b = [...document.querySelectorAll('button.debug-button')]"
            ".find(b => b.textContent === 'Copy'); if (!b) return null;"
            "const r = b.getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]")
        self.assertIsNotNone(button, "no Copy button")
        self.desktop.click(info["x"] + int(button[0]), info["y"] + int(button[1]))
        wait_until("the Copy button to say Copied", lambda: self.driver.execute(
            "return [...document.querySelectorAll('button.debug-button')]"
            ".some(b => b.textContent === 'Copied')"))
        copied = wait_until("the log on the clipboard", lambda: self.clipboard().strip())
        logs = os.path.join(self.data, "logs")
        names = sorted(n for n in os.listdir(logs) if n.endswith(".log"))
        with open(os.path.join(logs, names[0]), encoding="utf-8") as f:
            first = f.readline().rstrip("\n")
        self.assertEqual(copied.splitlines()[0], first)
        self.assertIn(copied.strip(), log_text(self.data))

    def clipboard(self):
        r = subprocess.run(["xclip", "-selection", "clipboard", "-o"], env=self.desktop.env,
                           capture_output=True, text=True, timeout=20)
        return r.stdout if r.returncode == 0 else ""


def wait_until_or_none(predicate, timeout):
    """Polls `predicate` for at most `timeout` seconds (stretched by TIME_SCALE); its value, or
    None when the time ran out."""
    try:
        return wait_until("", predicate, timeout=timeout)
    except AssertionError:
        return None


if __name__ == "__main__":
    QUELVO = sys.argv.pop(1)
    unittest.main(verbosity=2)
