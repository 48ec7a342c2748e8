"""The standard output (and error) of a child process, collected line by line by a reader
thread, with a wait for a line that satisfies a predicate. Shared by the process tests."""

import threading
import time


class ChildOutput:
    def __init__(self, proc, patience, failure):
        self.proc = proc
        self.patience = patience
        self.failure = failure
        self.lines = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def output(self):
        with self.cond:
            return list(self.lines)

    def wait_line(self, predicate, what):
        """Waits until a line satisfies predicate; returns its index."""
        deadline = time.monotonic() + self.patience
        with self.cond:
            while True:
                for i, line in enumerate(self.lines):
                    if predicate(line):
                        return i
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self.reader.is_alive()):
                    raise self.failure("no line %s in:\n%s" % (what, "\n".join(self.lines)))
                self.cond.wait(min(left, 0.5))

    def join(self):
        self.reader.join(self.patience)
