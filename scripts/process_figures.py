"""What the report scripts read of a running process and of the machine,
from /proc: CPU time sampled every 100 ms, memory figures, the processor
model and the load average."""
import os
import threading
import time

TICK = os.sysconf("SC_CLK_TCK")


def cpu_ticks(pid):
    """(utime, stime) of a process in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]), int(fields[12])


def status_kib(pid, field):
    """A kB figure of /proc/PID/status (VmRSS, VmHWM, ...); 0 when gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class Sampler(threading.Thread):
    """CPU ticks of a process every 100 ms, with the time of each sample."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.samples, self.stop = pid, [], threading.Event()

    def run(self):
        while not self.stop.is_set():
            try:
                self.samples.append((time.monotonic(), cpu_ticks(self.pid)))
            except OSError:
                return
            time.sleep(0.1)

    def rate(self, start, end):
        """(user, system) CPU seconds per second between two instants."""
        inside = [s for s in self.samples if start <= s[0] <= end]
        if len(inside) < 2:
            return float("nan"), float("nan")
        (t0, (u0, s0)), (t1, (u1, s1)) = inside[0], inside[-1]
        return (u1 - u0) / TICK / (t1 - t0), (s1 - s0) / TICK / (t1 - t0)


def machine():
    """Cores, processor model and kernel release."""
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return f"{os.cpu_count()} cores ({model}), {os.uname().release}"


def load_average():
    return " ".join(open("/proc/loadavg").read().split()[:3])
