#!/usr/bin/env python3
"""The Windows programs end to end under Wine, driven from Linux.

ha-serverd.exe with COM1 mapped to a pseudo-terminal serves a TCP client from Linux, relays a
line both ways, answers com?, and saves Config.INI with the password in its stored form when
Ctrl+C ends it; the window program shows its main window and the setup dialog on a private X
server (screenshots kept); the setup program installs silently and its uninstaller removes
what it installed. Every step waits for a condition with a deadline.

Usage: windows_programs_test.py --with-wine W --dist DIR --setup EXE --screenshots DIR
"""
import argparse
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from pty_controller import Controller, wait_until  # noqa: E402

ARGS = None
PASSWORD = "house key 42"
WELCOME_AND_PROMPT = b"HA V0.9\n\rPassword:"
CONNECTED = b"connected!\r\n"


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Output:
    """Collects what a process writes to one of its pipes, on a thread of its own."""

    def __init__(self, stream):
        self.data = b""
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for chunk in iter(lambda: stream.read1(65536), b""):
            with self.lock:
                self.data += chunk

    def text(self):
        with self.lock:
            return self.data.decode("utf-8", "replace")


class Wine:
    """A Wine prefix of the test's own, with the build's DLL path (with-wine)."""

    def __init__(self, folder):
        self.env = dict(os.environ, HA_WINEPREFIX=os.path.join(folder, "wine"),
                        WINEPREFIX=os.path.join(folder, "wine"), WINEDEBUG="-all")
        self.run(["wineboot", "--init"], timeout=180)

    def run(self, command, timeout=120, **kwargs):
        return subprocess.run([ARGS.with_wine] + command, env=self.env, timeout=timeout,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kwargs)

    def start(self, command, env=None, **kwargs):
        return subprocess.Popen([ARGS.with_wine] + command, env=dict(self.env, **(env or {})),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)

    def map_com_port(self, name, device):
        result = self.run(["reg", "add", "HKLM\\Software\\Wine\\Ports", "/v", name, "/d", device, "/f"])
        assert result.returncode == 0, result.stdout
        # The port map is read when the Wine server starts.
        self.kill_server()

    def kill_server(self):
        subprocess.run(["wineserver", "-k"], env=self.env, timeout=60)
        subprocess.run(["wineserver", "-w"], env=self.env, timeout=60)

    def drive_c(self, *parts):
        return os.path.join(self.env["WINEPREFIX"], "drive_c", *parts)


class Client:
    def __init__(self, port):
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.socket.setblocking(False)
        self.received = b""

    def read_until(self, expected, timeout=20.0):
        def arrived():
            ready, _, _ = select.select([self.socket], [], [], 0.05)
            if ready:
                chunk = self.socket.recv(65536)
                if not chunk:
                    raise AssertionError(f"the server closed the connection; got {self.received!r}")
                self.received += chunk
            return expected in self.received
        wait_until(f"{expected!r} from the server (got {self.received!r})", arrived, timeout)

    def send(self, data):
        self.socket.sendall(data)

    def close(self):
        self.socket.close()


def stored_form(password):
    """The form the settings file keeps an ASCII password in: each byte plus 128."""
    return bytes(b + 128 for b in password.encode("ascii"))


class WindowsPrograms(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="ha-windows-")
        cls.wine = Wine(cls.folder)

    @classmethod
    def tearDownClass(cls):
        cls.wine.kill_server()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def setUp(self):
        self.work = tempfile.mkdtemp(dir=self.folder)
        self.port = free_port()
        self.config = os.path.join(self.work, "Config.INI")
        with open(self.config, "wb") as f:
            f.write(b"[SERVER]\r\nPORT=%d\r\n" % self.port)

    def start_server(self, program, *arguments, env=None):
        process = self.wine.start([os.path.join(ARGS.dist, program), "--config", windows_path(self.config),
                                   *arguments], env=dict({"HA_DEFAULT_PASSWORD": PASSWORD}, **(env or {})))
        self.addCleanup(lambda: process.poll() is None and process.kill())
        return process, Output(process.stdout), Output(process.stderr)

    def log_in(self):
        client = Client(self.port)
        self.addCleanup(client.close)
        client.read_until(WELCOME_AND_PROMPT)
        client.send(PASSWORD.encode() + b"\r\n")
        client.read_until(WELCOME_AND_PROMPT + CONNECTED)
        client.received = b""
        return client

    def test_serverd_relays_both_ways_and_saves_at_ctrl_c(self):
        controller = Controller()
        self.addCleanup(controller.close)
        self.wine.map_com_port("COM1", controller.device)
        server, log, errors = self.start_server("ha-serverd.exe")
        wait_until("the listener", lambda: f"Listening on [::]:{self.port}, clear text" in errors.text()
                   or server.poll() is not None, 120)
        self.assertIsNone(server.poll(), errors.text())
        wait_until("COM1 to open", lambda: "Port Open on Com1" in log.text(), 30)

        client = self.log_in()
        client.send(b"com?\r\n")
        client.read_until(b"Current Port1\n\r")
        client.send(b"lights on\r\n")
        controller.read_until(b"lights on\n\r")
        controller.write(b"OK lights\r\n")
        client.read_until(b"OK lights\r\n")

        # Wine turns SIGINT into the console's Ctrl+C for the program's handler.
        server.send_signal(signal.SIGINT)
        self.assertEqual(server.wait(60), 0, errors.text())
        with open(self.config, "rb") as f:
            saved = f.read()
        self.assertIn(b"\r\nPWD=" + stored_form(PASSWORD) + b"\r\n", saved)
        self.assertIn(b"[SMTP]\r\n", saved)

    def test_window_and_setup_dialog_show(self):
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(xvfb.wait)
        self.addCleanup(xvfb.terminate)
        display = ":" + xvfb.stdout.readline().decode().strip()
        env = {"DISPLAY": display}
        # A window manager, which gives the windows their frames and the keyboard focus.
        manager = subprocess.Popen(["openbox"], env=dict(os.environ, DISPLAY=display),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(manager.wait)
        self.addCleanup(manager.terminate)
        self.wine.kill_server()     # the next Wine server starts on this display
        window, log, errors = self.start_server("ha-server.exe", env=env)
        x = dict(self.wine.env, DISPLAY=display)

        def window_named(pattern):
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", pattern], env=x,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout.split()
            return found[0] if found else None

        main = wait_until("the main window", lambda: window_named(f"^Home Automation: {self.port}$")
                          or (window.poll() is not None and self.fail(errors.text())), 120)
        os.makedirs(ARGS.screenshots, exist_ok=True)

        def screenshot(name):
            path = os.path.join(ARGS.screenshots, name)
            subprocess.run(["import", "-window", "root", path], env=x, check=True, timeout=60)
            self.assertGreater(os.path.getsize(path), 0)

        subprocess.run(["xdotool", "windowactivate", "--sync", main], env=x, timeout=30)
        screenshot("window.png")
        # The Setup button, at the window's top left.
        subprocess.run(["xdotool", "mousemove", "--window", main, "30", "14", "click", "1"], env=x, timeout=30)
        prompt = wait_until("the setup's password prompt", lambda: window_named("^Please enter your password$"), 60)
        subprocess.run(["xdotool", "windowactivate", "--sync", prompt], env=x, timeout=30)
        subprocess.run(["xdotool", "type", "--delay", "20", PASSWORD], env=x, timeout=30)
        subprocess.run(["xdotool", "key", "Return"], env=x, timeout=30)
        wait_until("the setup dialog", lambda: window_named("^Home Server Setup$"), 60)
        screenshot("setup.png")
        window.kill()
        self.wine.kill_server()

    def test_setup_program_installs_and_uninstalls_silently(self):
        setup = self.wine.run([ARGS.setup, "/S"], timeout=300)
        self.assertEqual(setup.returncode, 0, setup.stdout)
        program = self.wine.drive_c("Program Files", "ha-server")
        menu = self.wine.drive_c("ProgramData", "Microsoft", "Windows", "Start Menu", "Programs", "ha-server",
                                 "ha-server.lnk")
        for path in ("ha-server.exe", "ha-serverd.exe", "uninstall.exe", "Qt6Core.dll",
                     os.path.join("platforms", "qwindows.dll")):
            self.assertTrue(os.path.isfile(os.path.join(program, path)), path)
        self.assertTrue(os.path.isfile(menu), menu)
        settings = self.wine.drive_c("ProgramData", "ha-server")
        self.assertTrue(os.path.isdir(settings), settings)

        # The uninstaller copies itself away and goes on from there; its end is the files' end.
        uninstall = self.wine.run(["C:\\Program Files\\ha-server\\uninstall.exe", "/S"], timeout=300)
        self.assertEqual(uninstall.returncode, 0, uninstall.stdout)
        wait_until("the uninstaller to remove the programs",
                   lambda: not os.path.exists(os.path.join(program, "ha-serverd.exe")) and not os.path.exists(menu),
                   120)
        self.assertTrue(os.path.isdir(settings), "the settings folder is kept unless asked")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--with-wine", required=True)
    parser.add_argument("--dist", required=True)
    parser.add_argument("--setup", required=True)
    parser.add_argument("--screenshots", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
