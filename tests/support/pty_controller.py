"""What the Python tests share: waiting for a condition with a deadline, and a
pseudo-terminal standing in for the controller on a serial port."""
import os
import select
import time
import tty


def wait_until(what, condition, timeout=60.0):
    """The first true value `condition` gives, asked every 50 ms; fails after `timeout` s."""
    deadline = time.monotonic() + timeout
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(0.05)


class Controller:
    """The far side of a pseudo-terminal, as the controller on COM1: the program under test
    opens `device`; the bytes pass unchanged both ways."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.device = os.ttyname(self.slave)
        self.received = b""

    def read_until(self, expected, timeout=20.0):
        def arrived():
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if ready:
                self.received += os.read(self.master, 4096)
            return expected in self.received
        wait_until(f"{expected!r} at the controller (got {self.received!r})", arrived, timeout)

    def write(self, data):
        os.write(self.master, data)

    def close(self):
        os.close(self.master)
        os.close(self.slave)
