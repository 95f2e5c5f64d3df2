"""The machine under a fleet: ports, limits, CPU and memory figures, and the
processes the fleet starts."""

import os
import resource
import socket
import statistics
import shutil
import subprocess
import time


def port_free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def local_port_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(x) for x in f.read().split())
            return low, high
    except OSError:
        return 32768, 60999


def auth_ports(indices):
    """The authentication-hash port of each gateway: below the range the kernel
    hands out for outgoing connections (so none of the fleet's own connections
    can take one before its agent listens), and fixed by the gateway's index,
    so slices of a fleet that share a machine never share a port. A port that
    something else holds is replaced by a free one from the same range."""
    low, _ = local_port_range()
    span = low - 1025
    if len(indices) > span:
        raise RuntimeError("more gateways than the %d ports below %d" % (span, low))
    ports = [low - 1 - (i % span) for i in indices]
    chosen = set(ports)
    spare = low - 1
    for k, port in enumerate(ports):
        if port_free(port):
            continue
        while spare > 1024 and (spare in chosen or not port_free(spare)):
            spare -= 1
        if spare <= 1024:
            raise RuntimeError("no free port below %d for gateway %d" % (low, indices[k]))
        ports[k] = spare
        chosen.add(spare)
    return ports


def read_int(path):
    try:
        with open(path) as f:
            text = f.read().strip()
        return None if text == "max" else int(text)
    except (OSError, ValueError):
        return None


class Limits:
    """Raises what a fleet of n needs and puts back what it changed."""

    def __init__(self):
        self.restore = []

    def raise_for(self, n, threads_per_agent=24):
        need_fds = 4 * n + 1024
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < need_fds:
            try:
                resource.setrlimit(resource.RLIMIT_NOFILE,
                                   (max(need_fds, soft), max(need_fds, hard)))
            except (ValueError, OSError):
                resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < 2 * n + 64:
            raise RuntimeError("only %d file descriptors for %d gateways" % (soft, n))
        tasks = n * threads_per_agent + 4096
        pid_max = read_int("/proc/sys/kernel/pid_max")
        if pid_max is not None and pid_max < tasks:
            self._write("/proc/sys/kernel/pid_max", tasks, pid_max)
        cg = read_int("/sys/fs/cgroup/pids.max")
        cur = read_int("/sys/fs/cgroup/pids.current") or 0
        if cg is not None and cg - cur < n * 8:
            raise RuntimeError("the control group allows %d more tasks; %d gateways need about %d"
                               % (cg - cur, n, n * threads_per_agent))
        return {"fds": soft, "pid_max": read_int("/proc/sys/kernel/pid_max"),
                "cgroup_tasks": None if cg is None else cg - cur}

    def _write(self, path, value, old):
        try:
            with open(path, "w") as f:
                f.write(str(value))
            self.restore.append((path, old))
        except OSError as e:
            raise RuntimeError("cannot raise %s to %d: %s" % (path, value, e))

    def put_back(self):
        for path, old in reversed(self.restore):
            try:
                with open(path, "w") as f:
                    f.write(str(old))
            except OSError:
                pass
        self.restore = []


def cpu_seconds(pid, children=False):
    """User plus system CPU of a process (its threads included), in seconds;
    with `children`, also that of the programs it ran and waited for."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = [int(x) for x in f.read().rsplit(")", 1)[1].split()[11:15]]
        return sum(fields if children else fields[:2]) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return 0.0


def thread_counts(pid):
    """{(pid, thread id): (name, CPU seconds, voluntary context switches)} of
    a process's live threads."""
    out = {}
    tick = os.sysconf("SC_CLK_TCK")
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return out
    for tid in tids:
        base = "/proc/%d/task/%s/" % (pid, tid)
        try:
            with open(base + "stat") as f:
                head, _, rest = f.read().rpartition(")")
            name = head.split("(", 1)[1]
            # The scheduler's own count, in nanoseconds, where the kernel
            # keeps it: ticks charge a thread that wakes briefly a whole tick
            # or nothing.
            try:
                with open(base + "schedstat") as f:
                    cpu = int(f.read().split()[0]) / 1e9
            except (OSError, IndexError, ValueError):
                cpu = sum(int(x) for x in rest.split()[11:13]) / tick
            wakes = 0
            with open(base + "status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        wakes = int(line.split()[1])
            out[(pid, tid)] = (name, cpu, wakes)
        except (OSError, IndexError, ValueError):
            pass
    return out


def by_thread_name(before, after, seconds):
    """Per thread name, summed over processes: [name, CPU % of one core,
    wake-ups per second] between two `thread_counts` snapshots (merged dicts),
    busiest first. A thread alive at both ends counts by its difference, one
    started meanwhile whole; one that ended took its figures with it."""
    sums = {}
    for key, (name, cpu, wakes) in after.items():
        _, cpu0, wakes0 = before.get(key, (name, 0.0, 0))
        c, w = sums.get(name, (0.0, 0))
        sums[name] = (c + cpu - cpu0, w + wakes - wakes0)
    rows = [[name, 100 * c / seconds, w / seconds] for name, (c, w) in sums.items()]
    return sorted(rows, key=lambda r: (-r[1], -r[2], r[0]))


def machine_busy():
    """(busy, total) jiffies of all CPUs together."""
    with open("/proc/stat") as f:
        vals = [int(x) for x in f.readline().split()[1:]]
    idle = vals[3] + (vals[4] if len(vals) > 4 else 0)
    return sum(vals) - idle, sum(vals)


def memory_kb(pid):
    out = {}
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key in ("Rss", "Pss", "Private_Dirty", "Private_Clean"):
                    out[key] = int(rest.split()[0])
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("Threads:"):
                    out["Threads"] = int(line.split()[1])
    except (OSError, ValueError, IndexError):
        return None
    return out


def dirty_by_mapping(pid, top=12):
    """Where a process's private dirty memory lies: kB per mapped file (by
    name) or kind of anonymous mapping, largest first."""
    sums, name = {}, None
    try:
        with open("/proc/%d/smaps" % pid) as f:
            for line in f:
                head = line.split()
                if head and "-" in head[0] and len(head) >= 5 and ":" not in head[0]:
                    name = os.path.basename(head[5]) if len(head) > 5 else "[anonymous]"
                elif line.startswith("Private_Dirty:") and name:
                    sums[name] = sums.get(name, 0) + int(head[1])
    except (OSError, ValueError, IndexError):
        return []
    return sorted(([k, v] for k, v in sums.items() if v), key=lambda kv: -kv[1])[:top]


def summary(values):
    values = sorted(values)
    if not values:
        return {"median": None, "max": None}
    return {"median": statistics.median(values), "max": values[-1]}


class Processes:
    """Every process the fleet starts; all of them are stopped at the end."""

    def __init__(self):
        self.procs = []

    def start(self, argv, log=None, env=None, cwd=None, stdin=subprocess.DEVNULL,
              stdout=None):
        argv = with_emulator(argv)
        out = stdout
        logf = None
        if out is None:
            logf = open(log or os.devnull, "ab")
            out = logf
        try:
            p = subprocess.Popen(argv, stdin=stdin, stdout=out, stderr=subprocess.STDOUT
                                 if logf else None, env=env, cwd=cwd, close_fds=True)
        finally:
            if logf:
                logf.close()
        self.procs.append(p)
        return p

    def stop(self, p, grace=5.0):
        stop_all([p], grace)

    def stop_all(self, grace=5.0):
        stop_all(self.procs, grace)
        self.procs = []


def _elf_machine(path):
    try:
        with open(path, "rb") as f:
            head = f.read(20)
    except OSError:
        return 0
    return int.from_bytes(head[18:20], "little") if head[:4] == b"\x7fELF" else 0


def with_emulator(argv):
    """A cross build's programs start under the emulator QUORVAN_EMULATOR
    names ("qemu-aarch64 -L /"); the host's own programs start as they are."""
    emulator = os.environ.get("QUORVAN_EMULATOR", "").split()
    machine = _elf_machine(argv[0]) if argv else 0
    if not emulator or machine in (0, _elf_machine("/bin/sh")):
        return argv
    # Found on the tool's own PATH: an agent starts with its sandbox's.
    emulator[0] = shutil.which(emulator[0]) or emulator[0]
    return emulator + list(argv)


def stop_all(procs, grace):
    live = [p for p in procs if p.poll() is None]
    for p in live:
        try:
            p.terminate()
        except OSError:
            pass
    end = time.monotonic() + grace
    for p in live:
        try:
            p.wait(max(0.0, end - time.monotonic()))
        except subprocess.TimeoutExpired:
            pass
    for p in live:
        if p.poll() is None:
            try:
                p.kill()
                p.wait(5)
            except (OSError, subprocess.TimeoutExpired):
                pass


def wait_for(check, limit, what):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if check():
            return
        time.sleep(0.05)
    raise RuntimeError(what + " did not happen within %g s" % limit)


def listening(port):
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", port)) == 0
