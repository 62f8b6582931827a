#!/usr/bin/env python3
"""Runs every command of the README's ```sh blocks and checks what it does.

Each command runs as written, in a temporary folder, but for what a test machine must change:
the port 8888 becomes a free one, /etc/ha-server and the other system folders become folders
under the temporary one, the users root and ha-server become the user running the test, and
`build/` becomes the build folder under test. The servers the commands talk to are
ha-serverd from that build, with settings files of the test's making and a pseudo-terminal
as the controller; every Config.INI example of the README is started once as well.

A command that cannot run here (systemd, installing packages, changing the machine's users)
is listed in NOT_RUN with the reason. A command that is in neither list fails the test, and
so does an entry that no longer matches a command: the README cannot change a command
without this test changing with it.

Exit status: 0 all passed, 1 something failed, 77 skipped (a tool the test needs, which
scripts/install-deps installs, is missing here).
"""

import grp
import os
import pty
import pwd
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

SKIP = 77
WAIT = 60           # seconds for anything to happen; the machine may be busy
LOGIN_WAIT = 20     # seconds for a login: under the prompt's 30, when any answer is taken

# The sections of Config.INI, and the ini examples that are not Config.INI.
SETTINGS_SECTIONS = {"SERVER", "SMTP", "SERIAL", "LIMITS", "NETWORK", "MQTT", "WEB"}
OTHER_INI_SECTIONS = {"Service"}    # the systemd drop-in


class Failure(Exception):
    pass


class Skipped(Exception):
    pass


# ---------------------------------------------------------------------------------------
# The README, cut into commands and examples

def logical_lines(lines):
    """Joins lines that end in a backslash with the next, as the shell does: (the index of
    the first, the joined line)."""
    joined, first = "", None
    for i, line in enumerate(lines):
        first = i if first is None else first
        if line.endswith("\\"):
            joined += line[:-1]
            continue
        yield first, joined + line
        joined, first = "", None
    if joined:
        yield first, joined


def without_comment(line):
    """The line up to a `#` that starts a word outside quotes, as the shell reads it."""
    quote = None
    for i, c in enumerate(line):
        if quote:
            if c == quote:
                quote = None
        elif c in "'\"":
            quote = c
        elif c == "#" and (i == 0 or line[i - 1].isspace()):
            return line[:i]
    return line


def readme_items(text):
    """The README's commands and examples in their order: (kind, line number, text), kind
    being "command", "ini" or "plain"."""
    items = []
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        fence = re.match(r"^```(\w*)\s*$", lines[i])
        if not fence:
            i += 1
            continue
        language, start = fence.group(1), i + 1
        end = start
        while end < len(lines) and not re.match(r"^```\s*$", lines[end]):
            end += 1
        body = lines[start:end]
        if language == "sh":
            for offset, line in logical_lines(body):
                command = " ".join(without_comment(line).split())
                if command:
                    items.append(("command", start + offset + 1, command))
        elif language == "ini":
            items.append(("ini", start + 1, "\n".join(body)))
        elif language == "":
            items.append(("plain", start + 1, "\n".join(body)))
        else:
            raise Failure(f"README line {start}: a ```{language} block; the test knows sh, ini and plain ones")
        i = end + 1
    return items


def ini_sections(text):
    return [m.group(1) for m in re.finditer(r"^\[([^\]]+)\]", text, re.M)]


# ---------------------------------------------------------------------------------------
# Processes

def free_port():
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.bind(("::", 0))
        return s.getsockname()[1]


def wait_until(condition, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise Failure(f"waited {timeout} s for {what}")
        time.sleep(0.05)


def stop_process(process, sig=signal.SIGTERM):
    """Ends a Popen started in a session of its own, and returns its exit status."""
    if process.poll() is None:
        try:
            os.killpg(process.pid, sig)
        except ProcessLookupError:
            pass
        try:
            process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    return process.returncode


class Terminal:
    """A command on a pseudo-terminal of its own, typed at as a person would."""

    def __init__(self, command, cwd, env):
        self.command = command
        self.output = b""
        self.status = None
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.chdir(cwd)
                os.execvpe("bash", ["bash", "-c", command], env)
            finally:
                os._exit(127)

    def _pump(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return True
        try:
            data = os.read(self.fd, 4096)
        except OSError:
            data = b""
        self.output += data
        return bool(data)

    def expect(self, text, timeout=WAIT):
        """Waits until the output holds `text`."""
        wanted = text.encode()
        deadline = time.monotonic() + timeout
        while wanted not in self.output:
            if time.monotonic() > deadline:
                raise Failure(f"`{self.command}` did not show {text!r} within {timeout} s; it showed:\n"
                              + self.output.decode(errors="replace"))
            if not self._pump(0.1):
                raise Failure(f"`{self.command}` ended before it showed {text!r}; it showed:\n"
                              + self.output.decode(errors="replace"))

    def type(self, text):
        os.write(self.fd, text.encode())

    def wait_exit(self, timeout):
        """The exit status once it has ended by itself, or None when it is still running."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(status)
                while self._pump(0):
                    pass
                return self.status
            self._pump(0.1)
        return None

    def close(self):
        if self.status is None:
            try:
                os.killpg(self.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            if self.wait_exit(10) is None:
                os.killpg(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
        os.close(self.fd)


class Controller:
    """The master side of a pseudo-terminal whose slave the server takes as COM1."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)
        self.received = b""

    def expect(self, data, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while data not in self.received:
            if time.monotonic() > deadline:
                raise Failure(f"the controller did not get {data!r}; it got {self.received!r}")
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if ready:
                self.received += os.read(self.master, 4096)

    def close(self):
        os.close(self.master)
        os.close(self.slave)


def overlay(settings, overrides):
    """Config.INI text with the test's keys first in their sections: the first of a key
    counts, so they win over the example's, and the example's other keys still count."""
    lines = settings.split("\n")
    out, done = [], set()
    for line in lines:
        out.append(line)
        header = re.match(r"^\[([^\]]+)\]\s*$", line)
        if header and header.group(1).upper() in overrides and header.group(1).upper() not in done:
            done.add(header.group(1).upper())
            out += overrides[header.group(1).upper()]
    for section, keys in overrides.items():
        if section not in done:
            out += [f"[{section}]"] + keys
    return "\n".join(out) + "\n"


class Server:
    """ha-serverd, or the command that starts it, on a settings file of the test's making:
    `settings` with a free port, and COM1 the test's controller (or no device), so that the
    server never touches the machine's own serial ports."""

    def __init__(self, ctx, name, password, settings="", controller=True, folder=None, port=None):
        self.ctx = ctx
        self.name = name
        self.password = password
        self.port = port or free_port()
        self.folder = folder or ctx.folder(name)
        self.ini = os.path.join(self.folder, "Config.INI")
        self.controller = Controller() if controller else None
        nowhere = os.path.join(self.folder, "no-such-device")
        com1 = self.controller.path if controller else nowhere
        overrides = {"SERVER": [f"PORT={self.port}"],
                     "SERIAL": [f"COM1={com1}", f"COM2={nowhere}", f"COM3={nowhere}"]}
        write_file(self.ini, overlay(settings, overrides), 0o600)
        self.stdout_path = os.path.join(self.folder, "stdout")
        self.stderr_path = os.path.join(self.folder, "stderr")
        self.process = None

    def start(self, command=None, default_password=True):
        """Starts ha-serverd, or `command` with this settings file added to its arguments."""
        env = dict(self.ctx.env)
        if default_password:
            env["HA_DEFAULT_PASSWORD"] = self.password
        argv = ["bash", "-c", f"{command} --config {self.ini}"] if command else [self.ctx.serverd, "--config", self.ini]
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen(argv, cwd=self.ctx.work, env=env, stdout=out, stderr=err,
                                            stdin=subprocess.DEVNULL, start_new_session=True)
        return self

    def stdout(self):
        return read_file(self.stdout_path)

    def stderr(self):
        return read_file(self.stderr_path)

    def log(self):
        """The complete lines of the log."""
        return self.stdout().split("\n")[:-1]

    def wait_for_log(self, line, timeout=WAIT, after=0):
        """Waits for `line` among the log lines from the `after`th on."""
        def there():
            if self.process.poll() is not None:
                raise Failure(f"the server {self.name} ended with status {self.process.returncode};\n"
                              f"standard output:\n{self.stdout()}\nstandard error:\n{self.stderr()}")
            return line in self.log()[after:]
        wait_until(there, f"the server {self.name} to log {line!r}", timeout)

    def stop(self, sig=signal.SIGTERM):
        status = stop_process(self.process, sig) if self.process else None
        if self.controller:
            self.controller.close()
            self.controller = None
        return status


def write_file(path, text, mode):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def read_file(path):
    with open(path, errors="replace") as f:
        return f.read()


def run(command, ctx, timeout=WAIT):
    """Runs a command to its end; fails unless its status is 0. Returns its output."""
    try:
        done = subprocess.run(["bash", "-c", command], cwd=ctx.work, env=ctx.env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=timeout, start_new_session=True)
    except subprocess.TimeoutExpired:
        raise Failure(f"`{command}` did not end within {timeout} s")
    if done.returncode != 0:
        raise Failure(f"`{command}` ended with status {done.returncode}:\n{done.stdout}{done.stderr}")
    return done.stdout + done.stderr


def mode_of(path):
    return os.stat(path).st_mode & 0o7777


def log_in(ctx, command, server):
    """A terminal command that connects to `server`: the password, a command, exit. A client
    that ends its lines wrongly (LF alone, say) is let in too, but only once the prompt's
    30 seconds are over, and then none of its lines is taken: both fail here."""
    terminal = Terminal(re.sub(r"\b8888\b", str(server.port), ctx.substitute(command)), ctx.work, ctx.env)
    before = len(server.log())
    try:
        terminal.expect("Password:")
        terminal.type(server.password + "\r")
        terminal.expect("connected!", timeout=LOGIN_WAIT)
        def connecting():
            return [line for line in server.log()[before:] if line.startswith("Client connecting: ")]
        wait_until(connecting, "the server to log the client")
        if connecting() not in (["Client connecting: ::1"], ["Client connecting: 127.0.0.1"]):
            raise Failure(f"the server logged {connecting()} for one client from this machine")
        terminal.type("help\r")
        server.wait_for_log("Received : 'help'", after=before)
        terminal.type("exit\r")
        server.wait_for_log("Received : 'exit'", after=before)
    finally:
        terminal.close()


def ensure_tool(*names):
    for name in names:
        if not shutil.which(name):
            raise Skipped(f"{name} is not installed (scripts/install-deps installs it)")


# ---------------------------------------------------------------------------------------
# What each command does, and how the test checks it

class Context:
    def __init__(self, source, build, tmp):
        self.source = source
        self.build = build
        self.tmp = tmp
        self.work = self.folder("work")
        self.serverd = os.path.join(build, "src", "app", "ha-serverd")
        self.user = pwd.getpwuid(os.getuid()).pw_name
        self.group = grp.getgrgid(os.getgid()).gr_name
        self.root = os.getuid() == 0
        # apt-get and sudo that only say what they were asked: the test never installs.
        stubs = self.folder("stubs")
        for name in ("apt-get", "sudo"):
            write_file(os.path.join(stubs, name), "#!/bin/sh\necho \"would run: $(basename \"$0\") $*\" >&2\nexit 1\n",
                       0o755)
        self.env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        self.env["PATH"] = stubs + ":" + os.environ.get("PATH", "/usr/bin:/bin") + ":/usr/sbin:/sbin"
        self.env["LC_ALL"] = "C"
        self.servers = {}
        self.settings = {}          # the latest Config.INI example of each section
        self.broker = None
        self.readme = ""
        self.items = []
        self.position = 0           # the README line of the command being run

    def folder(self, name):
        path = os.path.join(self.tmp, name)
        os.makedirs(path, exist_ok=True)
        return path

    def substitute(self, text):
        """The README's text with this machine's paths and users."""
        for system in ("/etc/ha-server", "/etc/mosquitto", "/var/lib/ha-server", "/srv/house", "/usr/local"):
            text = text.replace(system, self.tmp + system)
        text = re.sub(r"/dev/(tty\w*|serial\S*)", lambda m: self.tmp + "/dev/" + m.group(1).replace("/", "_"), text)
        text = re.sub(r"(^|\s)(\./)?scripts/", lambda m: m.group(1) + self.source + "/scripts/", text)
        text = re.sub(r"(^|\s)build(?=[/\s])", lambda m: m.group(1) + self.build, text)
        text = re.sub(r"(^|\s)ha-serverd(?=\s)", lambda m: m.group(1) + self.serverd, text)
        text = text.replace("runuser -u ha-server -- ", f"runuser -u {self.user} -- " if self.root else "")
        text = text.replace("-o root -g ha-server", f"-o {self.user} -g {self.group}")
        for owner in ("root:ha-server", "ha-server:ha-server"):
            text = text.replace(owner, f"{self.user}:{self.group}")
        return text

    def plain_block(self, containing):
        """The README's one plain block that holds `containing`."""
        blocks = [text for kind, _, text in self.items if kind == "plain" and containing in text]
        if len(blocks) != 1:
            raise Failure(f"the README has {len(blocks)} plain blocks with {containing!r}, not one")
        return blocks[0]

    def install_deps_has_nothing_to_do(self):
        """Runs scripts/install-deps with apt-get and sudo that refuse: it ends well only
        when every package is there already."""
        done = subprocess.run([os.path.join(self.source, "scripts", "install-deps")], env=self.env,
                              capture_output=True, text=True, timeout=WAIT)
        if done.returncode != 0:
            raise Skipped("scripts/install-deps would install packages first: " + done.stderr.strip())

    def server(self, name, sections, more=""):
        """A server whose settings hold the README's latest example of each section named."""
        if name not in self.servers:
            settings = ""
            for section in sections:
                if section not in self.settings:
                    raise Failure(f"the README gives no [{section}] example before line {self.position}")
                settings += self.settings[section] + "\n"
            server = Server(self, name, "test password", settings + more).start()
            self.servers[name] = server
            server.wait_for_log("Waiting for client...")
        return self.servers[name]

    def client_certificate(self):
        """The server's certificate, as the README tells the clients to have it."""
        shutil.copy(os.path.join(self.tmp, "etc/ha-server/cert.pem"), os.path.join(self.work, "cert.pem"))

    def stop_all(self):
        for server in self.servers.values():
            server.stop()
        if self.broker:
            stop_process(self.broker)


def quick_start(ctx, command):
    password = re.search(r"HA_DEFAULT_PASSWORD='([^']*)'", command).group(1)
    cache = read_file(os.path.join(ctx.build, "CMakeCache.txt"))
    build_type = re.search(r"^CMAKE_BUILD_TYPE:\w+=(.*)$", cache, re.M)
    generator = re.search(r"^CMAKE_GENERATOR:\w+=(.*)$", cache, re.M)
    home = re.search(r"^CMAKE_HOME_DIRECTORY:\w+=(.*)$", cache, re.M)
    if not home or os.path.realpath(home.group(1)) != os.path.realpath(ctx.source):
        raise Skipped(f"{ctx.build} was built from another source folder: scripts/build would configure it anew")
    if not build_type or not generator or generator.group(1) != "Ninja":
        raise Skipped(f"{ctx.build} is not a Ninja build: scripts/build would configure it anew")
    ctx.install_deps_has_nothing_to_do()
    ctx.env.update(HA_BUILD_DIR=ctx.build, HA_BUILD_TYPE=build_type.group(1))
    # No controller, as on a machine where none is named yet.
    server = Server(ctx, "quick", password, controller=False).start(ctx.substitute(command), default_password=False)
    ctx.servers["quick"] = server
    server.wait_for_log("Waiting for client...", timeout=900)
    # What the README shows: the log after the build's output, and on standard error where
    # the server listens.
    shown = ctx.plain_block("Waiting for client...").replace("8888", str(server.port)).split("\n")
    wait_until(lambda: shown[-1] in server.stderr().split("\n"), f"{shown[-1]!r} on standard error")
    log = server.log()
    if log[log.index(shown[1]) - 1:][:2] != shown[:2]:
        raise Failure(f"the README shows {shown[:2]}; the server logged:\n{server.stdout()}")


def quick_login(ctx, command):
    if "quick" not in ctx.servers:
        raise Failure("no server from the quick start to log in to")
    ensure_tool(command.split()[0])
    log_in(ctx, command, ctx.servers["quick"])


def port_in_use(ctx, command):
    ensure_tool("ss")
    server = ctx.server("plain", [])
    # The symptom the README names: a second server on the port.
    symptom = "cannot listen on [::]:8888: Address already in use"
    if symptom not in ctx.readme:
        raise Failure(f"the README no longer names {symptom!r}")
    second = ctx.servers["second"] = Server(ctx, "second", "test password", controller=False, port=server.port).start()
    wait_until(lambda: second.process.poll() is not None, "a second server on the port to end")
    if second.process.returncode != 1 or symptom.replace("8888", str(server.port)) not in second.stderr():
        raise Failure(f"a second server on the port ended with {second.process.returncode}:\n{second.stderr()}")
    output = run(command.replace("8888", str(server.port)), ctx)
    if f":{server.port}" not in output:
        raise Failure(f"`{command}` does not show the port {server.port}:\n{output}")


def groups(ctx, command):
    if ctx.group not in run(command, ctx).split():
        raise Failure(f"`{command}` does not name the group {ctx.group}")


def install_deps(ctx, command):
    ctx.install_deps_has_nothing_to_do()


def set_password_on_terminal(ctx, command):
    # The package makes the folder; the settings in it (a free port) stand for an earlier edit.
    check_password_is_set(ctx, "var/lib/ha-server", "service password",
                          lambda: type_password_twice(ctx, ctx.substitute(command), "service password"))


def type_password_twice(ctx, command, password):
    terminal = Terminal(command, ctx.work, ctx.env)
    try:
        terminal.expect("New server password: ")
        terminal.type(password + "\r")
        terminal.expect("The same again: ")
        terminal.type(password + "\r")
        if terminal.wait_exit(WAIT) != 0:
            raise Failure(f"`{command}` ended with {terminal.status}: {terminal.output!r}")
    finally:
        terminal.close()


def set_password_from_script(ctx, command):
    check_password_is_set(ctx, "srv/house", "my password", lambda: run(ctx.substitute(command), ctx))


def check_password_is_set(ctx, folder, password, set_it):
    """Runs set_it on a settings file in `folder`, then logs in with the password: the
    stored form is what the server takes."""
    ensure_tool("telnet")
    server = Server(ctx, folder, password, controller=False, folder=ctx.folder(folder))
    set_it()
    if "PWD=" not in read_file(server.ini):
        raise Failure(f"{server.ini} holds no password:\n{read_file(server.ini)}")
    try:
        server.start(default_password=False).wait_for_log("Waiting for client...")
        log_in(ctx, "telnet localhost 8888", server)
    finally:
        server.stop()


def install_tree(ctx, command):
    run(ctx.substitute(command), ctx, timeout=300)
    prefix = os.path.join(ctx.tmp, "usr/local")
    for path in ("bin/ha-server", "bin/ha-serverd", "share/applications/ha-server.desktop",
                 "share/man/man1/ha-server.1.gz", "share/icons/hicolor/scalable/apps/ha-server.svg"):
        if not os.path.exists(os.path.join(prefix, path)):
            raise Failure(f"`{command}` installed no {path}")


def etc_folder(ctx, command):
    run(ctx.substitute(command), ctx)
    folder = os.path.join(ctx.tmp, "etc/ha-server")
    if mode_of(folder) != 0o750 or grp.getgrgid(os.stat(folder).st_gid).gr_name != ctx.group:
        raise Failure(f"{folder} is {oct(mode_of(folder))}, group {os.stat(folder).st_gid}")


def server_certificate(ctx, command):
    ensure_tool("openssl", "hostname")
    run(ctx.substitute(command), ctx)
    cert = os.path.join(ctx.tmp, "etc/ha-server/cert.pem")
    host = run("hostname", ctx).strip()
    for check in (f"-verify_hostname localhost", f"-verify_hostname {host}", "-verify_ip 127.0.0.1"):
        run(f"openssl verify -CAfile {cert} {check} {cert}", ctx)


def key_for_the_service(ctx, command):
    run(ctx.substitute(command), ctx)
    key = os.path.join(ctx.tmp, "etc/ha-server/key.pem")
    if mode_of(key) != 0o640 or os.stat(key).st_gid != os.getgid():
        raise Failure(f"{key} is {oct(mode_of(key))}, group {os.stat(key).st_gid}")


def runs(ctx, command):
    """A command whose status is its outcome; the commands after it use what it made."""
    run(ctx.substitute(command), ctx)


def certificate_names(ctx, command):
    output = run(ctx.substitute(command), ctx)
    if "DNS:localhost" not in output or "IP Address:127.0.0.1" not in output:
        raise Failure(f"`{command}` shows:\n{output}")


def tls_login(ctx, command):
    ensure_tool(command.split()[0])
    ctx.client_certificate()
    if "alice" in command:
        # The line goes on at the end of the README's [NETWORK] example, in its section.
        server = ctx.server("tls-client-ca", ["NETWORK"], f"TLS_CLIENT_CA={ctx.tmp}/etc/ha-server/ca.pem\n")
    else:
        server = ctx.server("tls", ["NETWORK"])
    log_in(ctx, command, server)


def mqtt_password_file(ctx, command):
    run(ctx.substitute(command), ctx)
    path = os.path.join(ctx.tmp, "etc/ha-server/mqtt-password")
    if mode_of(path) != 0o600 or os.stat(path).st_uid != os.getuid():
        raise Failure(f"{path} is {oct(mode_of(path))}, owner {os.stat(path).st_uid}")


def broker_password(ctx):
    return read_file(os.path.join(ctx.tmp, "etc/ha-server/mqtt-password")).split("\n")[0]


def mosquitto_passwd(ctx, command):
    ensure_tool("mosquitto_passwd")
    os.makedirs(os.path.join(ctx.tmp, "etc/mosquitto"), exist_ok=True)
    terminal = Terminal(ctx.substitute(command), ctx.work, ctx.env)
    try:
        for prompt in ("Password: ", "Reenter password: "):
            terminal.expect(prompt)
            terminal.type(broker_password(ctx) + "\r")
        if terminal.wait_exit(WAIT) != 0:
            raise Failure(f"`{command}` ended with {terminal.status}: {terminal.output!r}")
    finally:
        terminal.close()


def mqtt_server(ctx):
    """The broker, set up as the README's example says, and a server joined to it."""
    if ctx.broker is None:
        mosquitto = shutil.which("mosquitto", path=ctx.env["PATH"])
        if not mosquitto:
            raise Skipped("mosquitto is not installed (scripts/install-deps installs it)")
        port = free_port()
        config = ctx.substitute(ctx.plain_block("password_file"))
        config = config.replace("listener 1883", f"listener {port} 127.0.0.1")
        # Started as root, the broker would switch to its own user, which may not read the
        # test's files; it stays who the test is, and keeps nothing on disk.
        config += f"\npersistence false\nuser {ctx.user}\n"
        path = os.path.join(ctx.folder("broker"), "mosquitto.conf")
        write_file(path, config, 0o600)
        log = open(os.path.join(ctx.folder("broker"), "log"), "wb")
        ctx.broker = subprocess.Popen([mosquitto, "-c", path], stdout=log, stderr=log, start_new_session=True)
        ctx.broker_port = port

        def accepts():
            with socket.socket() as s:
                return s.connect_ex(("127.0.0.1", port)) == 0
        wait_until(accepts, "the broker to listen")
        ctx.settings["MQTT"] = ctx.settings["MQTT"].replace("hub.lan", f"127.0.0.1:{port}")
        server = ctx.server("mqtt", ["MQTT"])
        server.wait_for_log(f"MQTT connected to 127.0.0.1:{port}")
    return ctx.servers["mqtt"]


def broker_command(ctx, command):
    server = mqtt_server(ctx)
    return (ctx.substitute(command).replace("-h hub.lan", f"-h 127.0.0.1 -p {ctx.broker_port}")
            .replace("-P '...'", f"-P '{broker_password(ctx)}'")), server


def mosquitto_sub(ctx, command):
    ensure_tool("mosquitto_sub")
    command, _ = broker_command(ctx, command)
    output = os.path.join(ctx.folder("broker"), "sub")
    with open(output, "wb") as out:
        sub = subprocess.Popen(["bash", "-c", command], cwd=ctx.work, env=ctx.env, stdout=out,
                               stderr=subprocess.STDOUT, start_new_session=True)
    try:
        wait_until(lambda: "ha-server/status online" in read_file(output).split("\n"),
                   "mosquitto_sub to show ha-server/status online")
    finally:
        stop_process(sub)


def mosquitto_pub(ctx, command):
    ensure_tool("mosquitto_pub")
    command, server = broker_command(ctx, command)
    run(command, ctx)
    server.controller.expect(b"lights on\n\r")


# The commands run, by their text in the README (comments left out, blanks collapsed).
RUN = {
    "HA_DEFAULT_PASSWORD='choose-one' ./scripts/run-server": quick_start,
    "telnet localhost 8888": quick_login,
    "nc -C localhost 8888": quick_login,
    "groups": groups,
    "scripts/install-deps": install_deps,
    "runuser -u ha-server -- ha-serverd --config /var/lib/ha-server/Config.INI --set-password":
        set_password_on_terminal,
    "cmake --install build --prefix /usr/local": install_tree,
    "install -d -m 0750 -o root -g ha-server /etc/ha-server": etc_folder,
    "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 825 -subj \"/CN=$(hostname)\""
    " -addext \"subjectAltName=DNS:$(hostname),DNS:localhost,IP:192.0.2.10,IP:127.0.0.1\""
    " -keyout /etc/ha-server/key.pem -out /etc/ha-server/cert.pem": server_certificate,
    "chown root:ha-server /etc/ha-server/key.pem && chmod 640 /etc/ha-server/key.pem": key_for_the_service,
    "openssl s_client -quiet -crlf -CAfile cert.pem -verify_return_error -verify_hostname localhost"
    " -connect localhost:8888": tls_login,
    "socat - OPENSSL:localhost:8888,cafile=cert.pem,crlf": tls_login,
    "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 825 -subj \"/CN=house CA\""
    " -keyout ca.key -out ca.pem": runs,
    "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=alice"
    " -keyout alice.key -out alice.csr": runs,
    "openssl x509 -req -in alice.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 825 -out alice.pem": runs,
    "install -m 0644 ca.pem /etc/ha-server/ca.pem": runs,
    "openssl s_client -quiet -crlf -CAfile cert.pem -verify_return_error -verify_hostname localhost"
    " -connect localhost:8888 -cert alice.pem -key alice.key": tls_login,
    "socat - OPENSSL:localhost:8888,cafile=cert.pem,cert=alice.pem,key=alice.key,crlf": tls_login,
    "(umask 077 && printf '%s\\n' 'the broker password' > /etc/ha-server/mqtt-password)": mqtt_password_file,
    "chown ha-server:ha-server /etc/ha-server/mqtt-password": mqtt_password_file,
    "mosquitto_passwd -c /etc/mosquitto/passwords ha": mosquitto_passwd,
    "mosquitto_sub -h hub.lan -u ha -P '...' -t 'ha-server/#' -v": mosquitto_sub,
    "mosquitto_pub -h hub.lan -u ha -P '...' -t ha-server/tx -m 'lights on'": mosquitto_pub,
    "ss -ltnp 'sport = :8888'": port_in_use,
    "openssl x509 -in /etc/ha-server/cert.pem -noout -ext subjectAltName": certificate_names,
    "printf '%s\\n' 'my password' | build/src/app/ha-serverd --config /srv/house/Config.INI --set-password":
        set_password_from_script,
}

# The commands this test cannot run, and why.
NOT_RUN = {
    "./scripts/run-tests": "runs the whole test suite, this test among it",
    "ls -l /dev/serial/by-id/": "what it lists depends on the adapters plugged into the machine",
    "dmesg | tail": "needs root, and an adapter plugged in to say anything of it",
    "sudo usermod -aG dialout \"$USER\"": "changes the machine's users",
    "HA_BUILD_DIR=build-package HA_BUILD_TYPE=Release scripts/build -DHA_BUILD_TESTS=OFF -DHA_BUILD_BENCH=OFF"
    " && (cd build-package && cpack -G DEB)":
        "a Release build of its own, many minutes long; scripts/check-package builds the packages",
    "apt install ./build-package/ha-server_*.deb": "installs the package on the machine; scripts/check-package does",
    "runuser -u ha-server -- editor /var/lib/ha-server/Config.INI": "opens an editor for a person to type in",
    "systemctl enable --now ha-server": "needs systemd as init and the package installed",
    "journalctl -u ha-server -f": "needs systemd as init and the package installed",
    "journalctl -u ha-server -n 20 --no-pager": "needs systemd as init and the package installed",
    "scripts/build-windows": "the Windows build, 50 minutes the first time; .ci/run runs it",
    "scripts/test-windows": "the Windows tests under Wine, after scripts/build-windows; .ci/run runs them",
}


def check_settings_example(ctx, text):
    """Starts a server on a Config.INI example (its paths this machine's): it must start."""
    web_port = None
    if "[WEB]" in text:
        # The page's port as the README names it may be taken here; the page must answer.
        web_port = free_port()
        text = re.sub(r"^PORT=\d+$", f"PORT={web_port}", text, flags=re.M)
    server = Server(ctx, f"example-{ctx.position}", "test password", ctx.substitute(text)).start()
    try:
        server.wait_for_log("Waiting for client...")
        if web_port:
            with urllib.request.urlopen(f"http://127.0.0.1:{web_port}/", timeout=WAIT) as page:
                if page.status != 200 or b"<html" not in page.read():
                    raise Failure(f"the web console on port {web_port} did not serve its page")
    finally:
        server.stop()


def main():
    if len(sys.argv) != 3:
        print("usage: readme_commands.py SOURCE_DIR BUILD_DIR", file=sys.stderr)
        return 2
    source, build = (os.path.abspath(a) for a in sys.argv[1:])
    readme = read_file(os.path.join(source, "README.md"))
    failures, skipped = [], []
    items = readme_items(readme)
    commands = [text for kind, _, text in items if kind == "command"]
    for command in commands:
        if command not in RUN and command not in NOT_RUN:
            failures.append(f"README: `{command}` is neither run by this test nor listed as not run")
    for command in list(RUN) + list(NOT_RUN):
        if command not in commands:
            failures.append(f"this test lists `{command}`, which the README no longer holds")
    if failures:
        print("\n".join(failures))
        return 1

    with tempfile.TemporaryDirectory(prefix="readme-commands-") as tmp:
        ctx = Context(source, build, tmp)
        ctx.items = items
        ctx.readme = readme
        try:
            for kind, line, text in items:
                ctx.position = line
                if kind == "ini":
                    sections = set(ini_sections(text))
                    if sections <= OTHER_INI_SECTIONS:
                        continue
                    if not sections <= SETTINGS_SECTIONS:
                        failures.append(f"README line {line}: an ini block of sections {sorted(sections)}")
                        continue
                    for section in sections:
                        ctx.settings[section] = ctx.substitute(text)
                    try:
                        check_settings_example(ctx, text)
                        print(f"ok       line {line}: the [{'], ['.join(sorted(sections))}] example starts a server")
                    except Failure as failure:
                        failures.append(f"README line {line}: the settings example does not start:\n{failure}")
                    continue
                if kind != "command":
                    continue
                if text in NOT_RUN:
                    print(f"not run  line {line}: {text}\n         ({NOT_RUN[text]})")
                    continue
                try:
                    RUN[text](ctx, text)
                    print(f"ok       line {line}: {text}")
                except Skipped as skip:
                    skipped.append(f"line {line}: {text}: {skip}")
                    print(f"SKIPPED  line {line}: {text}\n         ({skip})")
                except Failure as failure:
                    failures.append(f"line {line}: {text}\n{failure}")
                    print(f"FAILED   line {line}: {text}\n{failure}")
            # Closed with Ctrl+C, the quick start's server keeps the password it was given.
            quick = ctx.servers.pop("quick", None)
            if quick:
                status = quick.stop(signal.SIGINT)
                if status != 0 or "PWD=" not in read_file(quick.ini):
                    failures.append(f"the quick start's server ended with {status} and left:\n{read_file(quick.ini)}")
        finally:
            ctx.stop_all()
    if failures:
        print(f"\n{len(failures)} failed:\n" + "\n".join(failures))
        return 1
    if skipped:
        print("\nskipped:\n" + "\n".join(skipped))
        return SKIP
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as failure:
        print(failure)
        sys.exit(1)
