"""Process and recording probes for bench/compare_playback.sh.

  cpu PID SECONDS           CPU-s of PID and all its descendants over the next SECONDS
  play PID SECONDS          CPU-s from now over SECONDS, and the peak summed PSS (MiB)
  listen SECONDS            reads the null sink's monitor live for at most SECONDS and prints
                            the wall-clock time (seconds since the epoch) at which its first
                            sample above -40 dBFS was played ("none" when there is none); it
                            prints "ready" on standard error once the recording runs
  cpu-of PID                CPU-s that PID (alone) has used so far
  kill PID                  SIGTERM to PID and its descendants, SIGKILL after 3 s
  table RESULTS WAV VIDEO   the table of medians and of the ratios to cvlc and mpv
"""

import os
import signal
import statistics
import subprocess
import sys
import time

TICK = os.sysconf("SC_CLK_TCK")


def processes():
    """pid -> (ppid, cpu seconds) for every process now."""
    out = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        out[int(name)] = (int(fields[1]), (int(fields[11]) + int(fields[12])) / TICK)
    return out


def tree(root, table):
    pids, todo = {root}, [root]
    while todo:
        parent = todo.pop()
        for pid, (ppid, _) in table.items():
            if ppid == parent and pid not in pids:
                pids.add(pid)
                todo.append(pid)
    return pids & table.keys()


class CpuMeter:
    """CPU seconds of a process tree; a process that ends keeps its last reading."""

    def __init__(self, root):
        self.root = root
        self.seen = {}

    def sample(self):
        table = processes()
        for pid in tree(self.root, table):
            self.seen[pid] = table[pid][1]
        return sum(self.seen.values())


def pss_mib(root):
    total = 0
    for pid in tree(root, processes()):
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024


def cpu(root, seconds):
    meter = CpuMeter(root)
    start = meter.sample()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        time.sleep(0.25)
        meter.sample()
    print(f"{meter.sample() - start:.3f}")


def play(root, seconds):
    meter = CpuMeter(root)
    meter.sample()
    peak = 0.0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        peak = max(peak, pss_mib(root))
        meter.sample()
        time.sleep(0.25)
    # Everything since launch: the tree was sampled from its first quarter second.
    print(f"{meter.sample():.3f} {peak:.1f}")


def listen(seconds):
    """The monitor is read in blocks of a few milliseconds as the sink plays them: a block's
    time of arrival, less what of it follows the first loud sample, is when that sample played."""
    threshold = int(32768 * 0.01)
    rec = subprocess.Popen(["parec", "-d", "null.monitor", "--raw", "--format=s16le", "--rate=48000",
                            "--channels=2", "--latency-msec=5"], stdout=subprocess.PIPE, bufsize=0)
    fd = rec.stdout.fileno()
    end = time.monotonic() + seconds
    pending = b""
    said = False
    found = "none"
    while time.monotonic() < end:
        block = os.read(fd, 1920)
        if not block:
            break
        now = time.time()
        if not said:
            print("ready", file=sys.stderr, flush=True)
            said = True
        data = pending + block
        usable = len(data) - len(data) % 4
        pending = data[usable:]
        samples = memoryview(data[:usable]).cast("h")
        for i, s in enumerate(samples):
            if s > threshold or s < -threshold:
                frames_after = (len(samples) - i) // 2
                found = f"{now - frames_after / 48000:.4f}"
                break
        if found != "none":
            break
    rec.kill()
    rec.wait()
    print(found)


def cpu_of(pid):
    print(f"{processes().get(pid, (0, 0.0))[1]:.3f}")


def kill(root):
    pids = tree(root, processes())
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except OSError:
            pass
    end = time.monotonic() + 3
    while time.monotonic() < end and any(os.path.exists(f"/proc/{p}") for p in pids):
        time.sleep(0.05)
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def table(path, wav_seconds, video_seconds):
    values = {}
    for line in open(path):
        who, metric, value = line.split()
        if value == "none":
            continue
        values.setdefault((who, metric), []).append(float(value))

    def median(who, metric):
        v = values.get((who, metric))
        return statistics.median(v) if v else None

    rows = [
        ("idle, no file open, 3-13 s after start (CPU-s per s)", "idle", "{:.4f}"),
        ("idle, no file open, 30-40 s after start (CPU-s per s)", "idle-settled", "{:.4f}"),
        ("paused, 3-13 s after the pause (CPU-s per s)", "paused", "{:.4f}"),
        ("paused, 30-40 s after the pause (CPU-s per s)", "paused-settled", "{:.4f}"),
        (f"playing a {wav_seconds} s WAV from launch (CPU-s)", "wav-cpu", "{:.2f}"),
        (f"playing a {video_seconds} s 1080p H.264 file from launch (CPU-s)", "video-cpu", "{:.2f}"),
        (f"the X server meanwhile, WAV (CPU-s)", "wav-xcpu", "{:.2f}"),
        (f"the X server meanwhile, 1080p (CPU-s)", "video-xcpu", "{:.2f}"),
        ("launch -> first audible sample, WAV (s)", "first-sound", "{:.3f}"),
        ("launch -> first audible sample, 1080p (s)", "first-sound-video", "{:.3f}"),
        ("peak summed PSS, WAV (MiB)", "wav-pss", "{:.1f}"),
        ("peak summed PSS, 1080p (MiB)", "video-pss", "{:.1f}"),
    ]
    players = [p for p in ["before", "sorvanta", "cvlc", "mpv"] if any(k[0] == p for k in values)]
    ours = [p for p in ["before", "sorvanta"] if p in players]

    def ratio(a, b):
        return f"{a / b:.2f}" if a is not None and b else "-"

    peers = [q for q in ["cvlc", "mpv"] if q in players]
    pairs = [(p, q) for p in ours for q in peers]
    print("| measure | " + " | ".join(players) + " | " + " | ".join(f"{p} / {q}" for p, q in pairs) + " |")
    print("|---|" + "---|" * (len(players) + len(pairs)))
    for label, metric, fmt in rows:
        cells = []
        for who in players:
            m = median(who, metric)
            cells.append(fmt.format(m) if m is not None else "-")
        ratios = [ratio(median(p, metric), median(q, metric)) for p, q in pairs]
        print(f"| {label} | " + " | ".join(cells) + " | " + " | ".join(ratios) + " |")
    print()
    for p in players:
        print(f"every round ({p}):")
        for _, metric, _ in rows:
            print(f"  {metric}: {values.get((p, metric), [])}")


def main(argv):
    command = argv[1]
    if command == "cpu":
        cpu(int(argv[2]), float(argv[3]))
    elif command == "play":
        play(int(argv[2]), float(argv[3]))
    elif command == "listen":
        listen(float(argv[2]))
    elif command == "cpu-of":
        cpu_of(int(argv[2]))
    elif command == "kill":
        kill(int(argv[2]))
    elif command == "table":
        table(argv[2], argv[3], argv[4])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
