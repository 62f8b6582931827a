#!/usr/bin/env python3
"""The web console's page in a real browser: Debian's chromium, headless, through
chromium-driver, against ha-serverd of the build with a pseudo-terminal as the controller.

Signing in (a wrong password refused and counted toward the hold-off), the live log, the
status, the controller's line and its answer, the port commands, the setup, signing out, a
forged or ended session cookie, a page of another origin, a network drop, and the page over
HTTPS. Screenshots of each view at 1280 x 800 and 390 x 844 are written as
web-<view>-<width>.png. Every step waits for a condition with a deadline.

Usage: web_page_test.py --serverd PATH --screenshots DIR
Exit status: 0 passed, 1 failed, 77 skipped (the browser, its driver or selenium, which
scripts/install-deps installs, is missing here).
"""
import argparse
import http.server
import json
import os
import random
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from pty_controller import Controller, wait_until  # noqa: E402

try:
    from selenium import webdriver
    from selenium.common.exceptions import TimeoutException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    webdriver = None

SKIP = 77
WAIT = 30                   # seconds for anything to happen; the machine may be busy
PASSWORD = "house key 42"
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
CHROMIUM_FLAGS = ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--disable-dev-shm-usage", "--window-size=1280,800",
                  # The HTTPS case's certificate is of a test authority the browser does not know.
                  "--ignore-certificate-errors"]
SIZES = ((1280, 800), (390, 844))
ARGS = None
BROWSER = None


def port_is_free(port):
    """Whether a listener could take `port` now, on IPv4 loopback and every IPv6 address."""
    for family, address in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::")):
        try:
            s = socket.socket(family)
        except OSError:
            continue                # a machine without IPv6
        with s:
            try:
                s.bind((address, port))
            except OSError:
                return False
    return True


def free_port():
    """A port free a moment ago, below the range of outgoing connections' local ports."""
    for _ in range(200):
        port = random.randint(20000, 32000)
        if port_is_free(port):
            return port
    raise AssertionError("no free port")


def accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


class TcpClient:
    """A terminal program's connection to the server's TCP port."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        self.received = b""
        self.ended = False

    def _read(self):
        ready, _, _ = select.select([self.sock], [], [], 0.05)
        if ready:
            try:
                data = self.sock.recv(4096)
            except ConnectionResetError:
                data = b""
            self.received += data
            self.ended = not data

    def read_until(self, expected):
        def arrived():
            self._read()
            return expected in self.received or self.ended
        wait_until(f"{expected!r} from the server", arrived)
        assert expected in self.received, f"the server closed after {self.received!r}"

    def wait_closed(self):
        def closed():
            self._read()
            return self.ended
        wait_until(f"the server to close the connection (it sent {self.received!r})", closed)

    def login(self, password):
        self.read_until(b"Password:")
        self.sock.sendall(password.encode() + b"\r\n")
        self.read_until(b"connected!\r\n")

    def close(self):
        self.sock.close()


class Server:
    """ha-serverd on a Config.INI of its own: the TCP port and the console's on loopback,
    COM1 the test's controller, COM2 and COM3 nothing."""

    def __init__(self, folder, settings=""):
        self.folder = folder
        self.password = PASSWORD
        self.port = free_port()
        self.web = free_port()
        self.controller = Controller()
        nowhere = os.path.join(folder, "no-such-device")
        with open(os.path.join(folder, "Config.INI"), "w") as ini:
            ini.write(f"[SERVER]\nPORT={self.port}\n"
                      f"[SERIAL]\nCOM1={self.controller.device}\nCOM2={nowhere}\nCOM3={nowhere}\n"
                      f"[WEB]\nPORT={self.web}\nBIND=127.0.0.1\n" + settings)
        self.stdout = os.path.join(folder, "stdout")
        self.stderr = os.path.join(folder, "stderr")
        env = dict(os.environ, HA_DEFAULT_PASSWORD=PASSWORD)
        with open(self.stdout, "wb") as out, open(self.stderr, "wb") as err:
            self.process = subprocess.Popen([ARGS.serverd, "--config", os.path.join(folder, "Config.INI")],
                                            cwd=folder, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                            start_new_session=True)
        try:
            wait_until("the server to listen", lambda: self.running() and "Waiting for client..." in self.log()
                       and accepts(self.web))
        except BaseException:
            self.stop()
            raise

    def running(self):
        if self.process.poll() is not None:
            with open(self.stderr, errors="replace") as err:
                raise AssertionError(f"the server ended with status {self.process.returncode}: {err.read()}")
        return True

    def log(self):
        with open(self.stdout, errors="replace") as out:
            return out.read().split("\n")[:-1]

    def wait_for_log(self, line):
        wait_until(f"the server to log {line!r}", lambda: self.running() and line in self.log())

    def stop(self):
        """Ends the server as a service stop does; its exit status."""
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        if self.controller:
            self.controller.close()
            self.controller = None
        return self.process.returncode


class Browser:
    """chromium headless under chromium-driver, with a profile and a download folder of the
    test's own."""

    def __init__(self, folder):
        self.downloads = os.path.join(folder, "downloads")
        os.makedirs(self.downloads)
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in CHROMIUM_FLAGS + ["--user-data-dir=" + os.path.join(folder, "profile")]:
            options.add_argument(flag)
        options.add_experimental_option("prefs", {"download.default_directory": self.downloads,
                                                  "download.prompt_for_download": False})
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER, log_path=os.path.join(folder, "driver.log")),
                                       options=options)
        self.driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                                    {"behavior": "allow", "downloadPath": self.downloads})

    def quit(self):
        self.driver.quit()


class PageTest(unittest.TestCase):
    """One server for the class, and the page opened afresh, without cookies, for each case."""

    SETTINGS = ""
    SCHEME = "http"

    @classmethod
    def setUpClass(cls):
        cls.start_server(cls.SETTINGS)

    @classmethod
    def start_server(cls, settings):
        cls.tmp = tempfile.mkdtemp(prefix="ha-web-page-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.server = Server(cls.tmp, settings(cls.tmp) if callable(settings) else settings)
        cls.addClassCleanup(cls.stop_server)

    @classmethod
    def stop_server(cls):
        # With the page still open on it: its WebSocket holds up neither the stop nor the save.
        status = cls.server.stop()
        if status != 0:
            with open(cls.server.stderr, errors="replace") as err:
                raise AssertionError(f"the server ended with status {status}: {err.read()}")

    def setUp(self):
        self.d = BROWSER.driver
        self.d.execute_cdp_cmd("Network.clearBrowserCookies", {})
        self.d.get_log("browser")
        self.open()

    def tearDown(self):
        # No script error and nothing the page's policy had to block.
        faults = [entry["message"] for entry in self.d.get_log("browser")
                  if "Content Security Policy" in entry["message"] or "Uncaught" in entry["message"]]
        self.assertEqual(faults, [])

    # ---- the page ----------------------------------------------------------------------

    def origin(self, port=None):
        return f"{self.SCHEME}://127.0.0.1:{port or self.server.web}"

    def open(self, port=None):
        self.d.get(self.origin(port) + "/")
        self.wait_for("the page to know whether it is signed in",
                      lambda: self.shown("signin-view") or self.shown("console-view"))

    def wait_for(self, what, condition, timeout=WAIT):
        try:
            return WebDriverWait(self.d, timeout, poll_frequency=0.05).until(lambda _: condition())
        except TimeoutException:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}") from None

    def js(self, script, *args):
        return self.d.execute_script(script, *args)

    def el(self, element_id):
        return self.d.find_element(By.ID, element_id)

    def shown(self, element_id):
        return self.js("const e = document.getElementById(arguments[0]); return !!e && e.checkVisibility();",
                       element_id)

    def text(self, element_id):
        return self.js("return document.getElementById(arguments[0]).textContent;", element_id)

    def log_lines(self):
        """The log's entries as the page holds them: (text, shown)."""
        return [tuple(entry) for entry in
                self.js("return Array.from(document.querySelectorAll('#log > div'), "
                        "(d) => [d.textContent, !d.hidden]);")]

    def wait_for_log_line(self, line):
        self.wait_for(f"the page's log to show {line!r}", lambda: (line, True) in self.log_lines())

    def tcp_client(self):
        """A TCP client of the server's current port, closed after the case."""
        client = TcpClient(self.server.port)
        self.addCleanup(client.close)
        return client

    def sign_in(self, password=None):
        self.js("document.getElementById('signin-message').textContent = '';")
        field = self.el("password")
        field.clear()
        field.send_keys((password or self.server.password) + Keys.ENTER)

    def sign_in_answer(self, password):
        """Signs in with `password` and returns the message the page shows for a refusal."""
        self.sign_in(password)
        self.wait_for("the answer to the sign-in", lambda: self.text("signin-message"))
        return self.text("signin-message")

    def signed_in(self, password=None):
        self.sign_in(password)
        self.wait_for("the console", lambda: self.shown("console-view"))
        self.wait_for_log_line("Waiting for client...")

    def tab(self, name):
        self.el("tab-" + name).click()
        self.wait_for(f"the {name} view", lambda: self.shown(name + "-view"))

    def save_setup(self):
        self.d.find_element(By.CSS_SELECTOR, "#setup button[type=submit]").click()

    def post(self, path, fields):
        """A POST from the page itself, with its cookie and origin: the status and the body."""
        return self.d.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "fetch(arguments[0], {method: 'POST', body: new URLSearchParams(arguments[1])})"
            "  .then(async (r) => done([r.status, await r.text()]), (e) => done([0, String(e)]));",
            path, fields)

    def session_status(self):
        return self.d.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "fetch('/session').then((r) => done(r.status), () => done(0));")

    def painted(self):
        """Returns once the page has drawn what it has done so far."""
        self.d.execute_async_script("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(done));")

    def screenshots(self, view):
        """The page as it is now, at the phone's and the desktop's size."""
        os.makedirs(ARGS.screenshots, exist_ok=True)
        try:
            for width, height in SIZES:
                self.d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                       {"width": width, "height": height, "deviceScaleFactor": 1,
                                        "mobile": width < 600})
                self.painted()
                # Nothing may stick out sideways at either width.
                self.assertLessEqual(self.js("return document.documentElement.scrollWidth;"), width, view)
                self.d.save_screenshot(os.path.join(ARGS.screenshots, f"web-{view}-{width}.png"))
        finally:
            self.d.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


class Console(PageTest):
    """The console of a server whose loopback is spared the hold-off, as by default."""

    def test_wrong_password_is_refused_and_the_right_one_shows_the_live_log(self):
        self.assertEqual(self.d.title, "Home Automation")
        self.assertEqual(self.d.switch_to.active_element, self.el("password"))
        # The program's icon, in the page's head and as the tab's icon.
        self.wait_for("the icon", lambda: self.js("return document.querySelector('header img').naturalWidth;") > 0)
        icons = self.d.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "Promise.all(Array.from(document.querySelectorAll('link[rel=icon]'), (l) => fetch(l.href)"
            "  .then((r) => [r.status, r.headers.get('Content-Type')]))).then(done);")
        self.assertEqual(icons, [[200, "image/svg+xml"], [200, "image/png"]])
        self.screenshots("signin")
        self.assertEqual(self.sign_in_answer("not it"), "Wrong password.")
        self.assertTrue(self.shown("signin-view"))

        self.signed_in()
        self.wait_for("the caption with the port", lambda: self.d.title == f"Home Automation:{self.server.port}")
        self.assertEqual(self.text("caption"), self.d.title)
        self.assertTrue(self.shown("log-view"))
        self.assertEqual(self.el("tab-log").get_attribute("aria-selected"), "true")

        client = self.tcp_client()
        client.login(self.server.password)
        self.wait_for_log_line("Client connecting: 127.0.0.1")
        self.screenshots("log")

    def test_the_log_is_searched_and_downloaded(self):
        self.signed_in()
        client = self.tcp_client()
        client.login(self.server.password)
        client.sock.sendall(b"com?\r\n")
        self.wait_for_log_line("Received : 'com?'")

        search = self.el("log-search")
        search.send_keys("RECEIVED")
        self.wait_for("the search to leave the matches", lambda: all(
            shown == ("received" in text.lower()) for text, shown in self.log_lines()))
        self.assertIn(("Received : 'com?'", True), self.log_lines())
        self.assertEqual(self.js("return Array.from(document.querySelectorAll('#log mark'), (m) => m.textContent);")[-1],
                         "Received")
        search.send_keys(Keys.CONTROL, "a", Keys.DELETE)
        self.wait_for("every line back", lambda: all(shown for _, shown in self.log_lines()))

        before = set(os.listdir(BROWSER.downloads))
        self.el("log-download").click()
        saved = self.wait_for("the downloaded log", lambda: [
            n for n in set(os.listdir(BROWSER.downloads)) - before if n.endswith(".txt")])
        with open(os.path.join(BROWSER.downloads, saved[0])) as f:
            self.assertEqual(f.read(), "".join(text + "\n" for text, _ in self.log_lines()))

    def test_the_log_follows_its_end_unless_scrolled_back(self):
        self.signed_in()
        self.d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": 1280, "height": 400, "deviceScaleFactor": 1, "mobile": False})
        self.addCleanup(self.d.execute_cdp_cmd, "Emulation.clearDeviceMetricsOverride", {})
        client = self.tcp_client()
        client.login(self.server.password)

        def send(line):
            client.sock.sendall(line.encode() + b"\r\n")
            self.wait_for_log_line(f"Received : '{line}'")
        at_end = "const b = document.getElementById('log'); return b.scrollTop + b.clientHeight >= b.scrollHeight - 4;"
        for n in range(20):
            send(f"line {n}")
        self.assertTrue(self.js("const b = document.getElementById('log'); return b.scrollHeight > 2 * b.clientHeight;"))
        self.wait_for("the log at its end", lambda: self.js(at_end))

        scrolled_top = "return document.getElementById('log').scrollTop === 0;"

        def look_back_and_return():
            self.el("log").send_keys(Keys.HOME)
            self.wait_for("the log scrolled back", lambda: self.js(scrolled_top))
            self.el("log").send_keys(Keys.END)
            self.wait_for("the log at its end", lambda: self.js(at_end))
            self.painted()
        look_back_and_return()
        send("after a look back")
        self.wait_for("the log following", lambda: self.js(at_end))

        self.el("log").send_keys(Keys.HOME)
        self.wait_for("the log scrolled back", lambda: self.js(scrolled_top))
        send("while scrolled back")
        self.painted()
        self.assertTrue(self.js(scrolled_top), "the log stays where the user scrolled it")

        look_back_and_return()
        send("at the end again")
        self.wait_for("the log following", lambda: self.js(at_end))

    def test_status_shows_each_client_and_the_serial_port(self):
        self.signed_in()
        client = self.tcp_client()
        client.login(self.server.password)
        self.tab("status")
        self.wait_for("the client in the status", lambda: "127.0.0.1" in self.text("status-clients"))
        row = self.js("return Array.from(document.querySelectorAll('#status-clients td'), (c) => c.textContent);")
        self.assertEqual(row[:2], ["127.0.0.1", "yes"])
        self.assertEqual(self.text("status-serial"), "COM1 open")
        self.assertIn(f":{self.server.port}", self.text("status-listening"))
        self.assertTrue(self.text("status-version"))
        self.screenshots("status")

        # Polled while shown: the client's end reaches it without a reload.
        client.close()
        self.wait_for("the client gone from the status", lambda: "127.0.0.1" not in self.text("status-clients"))
        self.assertEqual(self.text("status-clients"), "No client is connected.")

    def test_a_line_reaches_the_controller_and_its_answer_the_page(self):
        self.signed_in()
        self.tab("controller")
        line = self.el("controller-line")
        line.send_keys("lights on" + Keys.ENTER)
        self.server.controller.read_until(b"lights on\n\r")
        self.wait_for_log_line("Received from web console : 'lights on'")
        self.wait_for("the field emptied", lambda: line.get_attribute("value") == "")
        self.server.controller.write(b"OK lights\r\nSTATE 1")
        self.wait_for("the controller's answer", lambda: self.text("rx") == "OK lights\nSTATE 1")
        self.server.controller.write(b"\r\n")

        for command, reply in (("close", "Close Port"), ("com1", "Port Open on Com1"),
                               ("com1", "Close port first")):
            self.js("document.getElementById('port-reply').textContent = '';")
            self.d.find_element(By.CSS_SELECTOR, f"[data-port={command}]").click()
            self.wait_for(f"the reply to {command}", lambda: self.text("port-reply") == reply)
            self.wait_for_log_line(reply)
        self.screenshots("controller")

    def test_a_line_for_a_closed_port_is_refused_on_the_page(self):
        self.signed_in()
        self.tab("controller")
        self.d.find_element(By.CSS_SELECTOR, "[data-port=close]").click()
        self.wait_for("the port closed", lambda: self.text("port-reply") == "Close Port")
        try:
            self.el("controller-line").send_keys("nobody hears" + Keys.ENTER)
            self.wait_for("the refusal", lambda: self.text("controller-message") == "The serial port is closed")
        finally:
            self.d.find_element(By.CSS_SELECTOR, "[data-port=com1]").click()
            self.wait_for("the port open", lambda: self.text("port-reply") == "Port Open on Com1")

    def test_setup_changes_the_welcome_and_moves_the_port(self):
        self.signed_in()
        first = self.tcp_client()
        first.login(self.server.password)
        self.tab("setup")
        self.wait_for("the settings", lambda: self.el("setup-port").get_attribute("value") == str(self.server.port))
        self.assertEqual(self.el("setup-password").get_attribute("value"), "")
        self.assertIn("empty", self.text("setup-password-hint"))
        self.screenshots("setup")

        # A port the listener cannot use: the error box, as the window shows it.
        taken = socket.create_server(("0.0.0.0", 0))
        try:
            port = self.el("setup-port")
            port.clear()
            port.send_keys(str(taken.getsockname()[1]))
            self.save_setup()
            self.wait_for("the error box", lambda: self.shown("error-box"))
            self.assertTrue(self.text("error-text"))
            self.screenshots("setup-error")
            self.d.switch_to.active_element.send_keys(Keys.ENTER)
            self.wait_for("the error box closed", lambda: not self.shown("error-box"))
        finally:
            taken.close()
        # Nothing was applied: the first client stays until the port really moves.

        new_port = free_port()
        welcome = self.el("setup-welcome")
        welcome.clear()
        welcome.send_keys("Welcome from the page")
        port = self.el("setup-port")
        port.clear()
        port.send_keys(f" {new_port} ")
        self.save_setup()
        self.wait_for("the save", lambda: self.text("setup-message") == "Saved.")
        self.assertEqual(self.el("setup-port").get_attribute("value"), str(new_port))
        self.assertEqual(self.d.title, f"Home Automation:{new_port}")
        self.server.port = new_port
        first.wait_closed()

        client = self.tcp_client()
        client.read_until(b"Welcome from the page\n\rPassword:")

        # A new password ends the session: back to signing in, where only the new one works.
        self.el("setup-password").send_keys("a new key")
        self.save_setup()
        self.wait_for("the sign-in", lambda: self.shown("signin-view"))
        self.server.password = "a new key"
        self.assertEqual(self.sign_in_answer(PASSWORD), "Wrong password.")
        self.signed_in()

    def test_signing_out_ends_the_session_and_its_cookie(self):
        self.signed_in()
        token = self.d.get_cookie("ha_session")
        self.assertTrue(token["httpOnly"])
        self.el("signout").click()
        self.wait_for("the sign-in", lambda: self.shown("signin-view"))
        self.assertEqual(self.text("signin-message"), "Signed out.")
        self.assertEqual(self.d.switch_to.active_element, self.el("password"))

        for value in (token["value"], "0123456789abcdef0123456789abcdef"):
            self.d.add_cookie({"name": "ha_session", "value": value, "path": "/", "httpOnly": True})
            self.open()
            self.assertTrue(self.shown("signin-view"), value)
            self.assertEqual(self.session_status(), 403)
            self.assertEqual(self.post("/controller", {"line": "forged"})[0], 403)
        self.assertNotIn(b"forged", self.server.controller.received)

    def test_a_session_ended_elsewhere_takes_the_page_back_to_the_sign_in(self):
        self.signed_in()
        # Another browser signs in and sets a new password: every session ends, and the
        # page learns it from its WebSocket alone.
        other = Visitor(self.origin())
        other.post("/signin", {"password": self.server.password})
        settings = json.loads(other.get("/setup"))
        settings["password"] = "changed elsewhere"
        other.post("/setup", settings)
        self.server.password = settings["password"]
        self.wait_for("the sign-in", lambda: self.shown("signin-view"))
        self.assertEqual(self.text("signin-message"), "Signed out.")
        self.signed_in()

    def test_a_page_of_another_origin_gets_neither_the_feed_nor_the_controller(self):
        self.signed_in()
        page = ForeignPage(self.server.web)
        try:
            # Another port of the same address: the same site, so the browser sends the
            # session cookie along; only the origin tells the requests apart.
            self.d.get(f"http://127.0.0.1:{page.port}/")
            self.wait_for("the foreign page to finish", lambda: "closed" in self.text("out")
                          and "posted" in self.text("out"))
            self.assertNotIn("open", self.text("out"))
            self.assertNotIn("message", self.text("out"))
        finally:
            page.close()
        self.open()
        self.assertTrue(self.shown("console-view"), "the session goes on")
        self.tab("controller")
        self.el("controller-line").send_keys("after" + Keys.ENTER)
        self.server.controller.read_until(b"after\n\r")
        self.assertNotIn(b"forged", self.server.controller.received)

    def test_after_a_network_drop_the_page_follows_the_log_again(self):
        relay = Relay(self.server.web)
        try:
            self.open(relay.port)
            self.signed_in()
            self.assertEqual(relay.websockets, 1)
            relay.cut()
            client = self.tcp_client()
            client.login(self.server.password)
            self.wait_for_log_line("Client connecting: 127.0.0.1")
            self.assertTrue(self.shown("console-view"))
            self.assertFalse(self.shown("offline"))
            self.assertEqual(relay.websockets, 2)
            lines = [text for text, _ in self.log_lines()]
            self.assertEqual(lines.count("Waiting for client..."), 1, "the log filled again, not twice")
        finally:
            relay.close()

    def test_the_views_are_tabs_for_the_keyboard(self):
        self.signed_in()
        self.el("tab-log").click()
        self.d.switch_to.active_element.send_keys(Keys.ARROW_RIGHT)
        self.wait_for("the status view", lambda: self.shown("status-view"))
        self.assertEqual(self.d.switch_to.active_element, self.el("tab-status"))
        self.d.switch_to.active_element.send_keys(Keys.END)
        self.wait_for("the setup view", lambda: self.shown("setup-view"))
        self.assertEqual([t.get_attribute("tabindex") for t in self.d.find_elements(By.CSS_SELECTOR, "[role=tab]")],
                         ["-1", "-1", "-1", "0"])
        # Tab leaves the tab list for the view's first field.
        self.d.switch_to.active_element.send_keys(Keys.TAB)
        self.assertEqual(self.d.switch_to.active_element, self.el("setup-welcome"))
        # Every field has a label.
        unlabelled = self.js("return Array.from(document.querySelectorAll('input'))"
                             ".filter((i) => i.labels.length === 0).map((i) => i.id);")
        self.assertEqual(unlabelled, [])
        self.assertTrue(self.d.current_url.endswith("#setup"))
        self.d.refresh()
        self.wait_for("the console again", lambda: self.shown("console-view"))
        self.assertTrue(self.shown("setup-view"), "a reload keeps the view")


class HeldOff(PageTest):
    """A console whose IPv4 loopback counts as a stranger's address."""

    SETTINGS = "[LIMITS]\nFAILURES=2\nEXEMPT=::1\n"

    def test_wrong_passwords_hold_the_address_off_the_page_and_the_tcp_port(self):
        answers = [self.sign_in_answer("wrong")]
        while len(answers) < 4 and answers[-1] == "Wrong password.":
            answers.append(self.sign_in_answer("wrong"))
        self.assertEqual(answers, ["Wrong password.", "Wrong password.",
                                   "Too many wrong passwords from this address: try again later."])
        self.assertEqual(self.sign_in_answer(self.server.password), answers[-1])
        self.server.wait_for_log("Holding off 127.0.0.1 for 30 s after failed logins")

        client = self.tcp_client()
        client.wait_closed()
        self.assertNotIn(b"Password:", client.received)


class OverHttps(PageTest):
    """The console with [NETWORK]'s certificate from a test authority."""

    SCHEME = "https"

    @staticmethod
    def SETTINGS(folder):
        pki = make_pki(os.path.join(folder, "pki"))
        return f"[NETWORK]\nTLS_CERT={pki}/server.pem\nTLS_KEY={pki}/server.key\n"

    def test_the_page_signs_in_and_follows_the_log_over_https(self):
        self.assertTrue(self.shown("signin-view"))
        self.signed_in()
        self.assertTrue(self.d.get_cookie("ha_session")["secure"])
        self.assertTrue(self.d.current_url.startswith("https://"))
        self.tab("status")
        self.wait_for("the status", lambda: self.text("status-web") == "HTTPS")


# ---- what the cases stand on -----------------------------------------------------------

def make_pki(folder):
    """A test authority and a server certificate it signed for 127.0.0.1 and localhost."""
    os.makedirs(folder)

    def openssl(*arguments):
        subprocess.run(["openssl", *arguments], cwd=folder, check=True, capture_output=True, timeout=60)
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", "-days", "2", "-subj", "/CN=ha-server test CA", *key, "-keyout", "ca.key",
            "-out", "ca.pem")
    openssl("req", "-new", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
            *key, "-keyout", "server.key", "-out", "server.csr")
    openssl("x509", "-req", "-days", "2", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-copy_extensions", "copyall", "-out", "server.pem")
    return folder


FOREIGN_PAGE = """<!DOCTYPE html>
<title>another site</title>
<pre id="out"></pre>
<script>
const out = document.getElementById('out');
const note = (text) => { out.textContent += text + '\\n'; };
const ws = new WebSocket('ws://127.0.0.1:WEB/ws');
ws.onopen = () => note('open');
ws.onmessage = () => note('message');
ws.onclose = () => note('closed');
fetch('http://127.0.0.1:WEB/controller', {method: 'POST', mode: 'no-cors', credentials: 'include',
                                          body: new URLSearchParams({line: 'forged'})})
  .finally(() => note('posted'));
</script>
"""


class Visitor:
    """Another browser, as far as the console can tell: its own cookie, the page's origin."""

    def __init__(self, origin):
        self.origin = origin
        self.opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor())

    def get(self, path):
        with self.opener.open(self.origin + path, timeout=WAIT) as answer:
            return answer.read().decode()

    def post(self, path, fields):
        request = urllib.request.Request(self.origin + path, data=urllib.parse.urlencode(fields).encode(),
                                         headers={"Origin": self.origin})
        with self.opener.open(request, timeout=WAIT) as answer:
            return answer.read().decode()


class ForeignPage:
    """A page of another origin that tries the console's WebSocket and a POST to it."""

    def __init__(self, web_port):
        body = FOREIGN_PAGE.replace("WEB", str(web_port)).encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Relay:
    """A TCP relay between the browser and the console whose connections can be cut at
    once, as a dropped network would."""

    def __init__(self, target):
        self.target = target
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.sockets = []
        self.websockets = 0
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                browser, _ = self.listener.accept()
            except OSError:
                return
            try:
                console = socket.create_connection(("127.0.0.1", self.target))
            except OSError:
                browser.close()
                continue
            with self.lock:
                if self.closed:
                    browser.close()
                    console.close()
                    return
                self.sockets += [browser, console]
            for source, sink in ((browser, console), (console, browser)):
                threading.Thread(target=self._pump, args=(source, sink, source is browser), daemon=True).start()

    def _pump(self, source, sink, from_browser):
        try:
            first = True
            while data := source.recv(65536):
                if first and from_browser and b"\r\nupgrade: websocket\r\n" in data.lower():
                    with self.lock:
                        self.websockets += 1
                first = False
                sink.sendall(data)
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def cut(self):
        with self.lock:
            for s in self.sockets:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()
            self.sockets = []

    def close(self):
        with self.lock:
            self.closed = True
        self.listener.close()
        self.cut()


def main():
    global ARGS, BROWSER
    parser = argparse.ArgumentParser()
    parser.add_argument("--serverd", required=True)
    parser.add_argument("--screenshots", required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.serverd = os.path.abspath(ARGS.serverd)
    ARGS.screenshots = os.path.abspath(ARGS.screenshots)
    missing = [name for name, there in (("chromium", os.path.exists(CHROMIUM)),
                                        ("chromium-driver", os.path.exists(CHROMEDRIVER)),
                                        ("python3-selenium", webdriver is not None)) if not there]
    if missing:
        print(f"skipped: {', '.join(missing)} not installed (scripts/install-deps installs them)")
        return SKIP
    folder = tempfile.mkdtemp(prefix="ha-web-browser-")
    try:
        BROWSER = Browser(folder)
        try:
            result = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2).result
        finally:
            BROWSER.quit()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
