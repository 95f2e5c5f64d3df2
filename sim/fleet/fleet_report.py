"""What a fleet run shows: progress while it comes up, the table of figures,
the JSON and the picture."""

import json
import os
import sys
import time


class Progress:
    def __init__(self, n, stream=sys.stdout):
        self.n, self.stream = n, stream
        self.tty = stream.isatty()
        self.last = 0.0

    def show(self, text, force=False):
        now = time.monotonic()
        if self.tty:
            self.stream.write("\r   %-70s" % text)
            self.stream.flush()
        elif force or now - self.last >= 5:
            self.stream.write("   %s\n" % text)
            self.stream.flush()
            self.last = now

    def done(self, text):
        if self.tty:
            self.stream.write("\r   %-70s\n" % text)
        else:
            self.stream.write("   %s\n" % text)
        self.stream.flush()


def fmt(v, pattern="%.1f"):
    return "-" if v is None else pattern % v


def table(r):
    rows = [("gateways", "%d (offset %d, %s)" % (r["size"], r["offset"], r["mode"]))]
    up = r["up"]
    rows.append(("all online and synced", fmt(up["seconds"], "%.1f s")
                 + " (agents started in %.1f s)" % up["start_seconds"]))
    if "agent_cpu_s" in up:
        rows.append(("  CPU to come up, per agent", "%s s median, %s s max, %.1f s in all"
                     % (fmt(up["agent_cpu_s"]["median"], "%.2f"),
                        fmt(up["agent_cpu_s"]["max"], "%.2f"),
                        up["agents_cpu_total_s"])))
        rows.append(("  CPU to come up, services", ", ".join(
            "%s %.2f s" % kv for kv in sorted(up["services_cpu_s"].items()))))
        if "cpu_per_agent_all_in_s" in up:
            rows.append(("  CPU to come up, all in / agent",
                         "%.3f s" % up["cpu_per_agent_all_in_s"]))
        rows.append(("  the fleet's share of the machine", "%s of %.0f CPU-s (load average %.1f)"
                     % (fmt(100 * up["fleet_share_of_machine_cpu"]
                            if up["fleet_share_of_machine_cpu"] is not None else None, "%.0f%%"),
                        up["machine_cpu_s"], up["load_average"])))
        if "machine_busy_pct" in up:
            rows.append(("  the machine's cores busy", "%.0f%%" % up["machine_busy_pct"]))
    sw = r["sweep"]
    rows.append(("sweep /device/info", "%d of %d answered, %d in flight"
                 % (sw["answered"], sw["gets"], sw["window"])))
    rows.append(("  p50 / p99 / max", "%.1f / %.1f / %.1f ms" % (sw["p50_ms"], sw["p99_ms"],
                                                               sw["max_ms"])))
    rows.append(("  gets/s", "%.0f" % sw["per_s"]))
    for words, count in up.get("last_words_of_the_others", []):
        rows.append(("  not up: %d said last" % count, words[:90]))
    rs = r.get("restart")
    if rs:
        rows.append(("broker restart: all back and synced",
                     fmt(rs["seconds"], "%.1f s") + " after the kill (down %g s)"
                     % rs["down_seconds"]))
        rows.append(("  reboot requests", "%d" % rs["reboot_requests"]))
        if "arrivals_peak_per_second" in rs:
            rows.append(("  arrivals at the broker: peak in a second",
                         "%d (%.0f %% of those up), all back within %s s of its return"
                         % (rs["arrivals_peak_per_second"],
                            100.0 * rs["arrivals_peak_per_second"] / max(1, rs["online"] or 1),
                            fmt(rs["all_back_seconds"], "%d"))))
    elif not r.get("outage"):
        rows.append(("broker restart", "not run (external broker)"))
    og = r.get("outage")
    if og:
        rows.append(("outage", og["label"]))
        rows.append(("  connections lost, back and synced", "%d, %d" % (og["lost"], og["back"])))
        rows.append(("  all back and synced", fmt(og["all_back_seconds"], "%.1f s")
                     + " after the loss (median %s s)" % fmt(og["back_seconds"]["median"])))
        rows.append(("  reboot requests", "%d" % og["reboot_requests"]))
        g = og["gets_at_loss"]
        rows.append(("  gets sent at the loss, answered", "%s of %s" % (g["answered"], g["gets"])))
        a = og["sweep_after"]
        rows.append(("  sweep once all were back", "%d of %d answered, p99 %.1f ms"
                     % (a["answered"], a["gets"], a["p99_ms"])))
        for key, value in og["details"].items():
            rows.append(("  " + key, str(value)))
    idle = r["idle"]
    rows.append(("idle CPU, fleet", "%.2f%% of one core (agents %.2f%%)"
                 % (idle["fleet_cpu_pct_of_one_core"], idle["agents_cpu_pct_of_one_core"])))
    rows.append(("idle CPU, whole machine", "%.1f%% of one core"
                 % idle["machine_cpu_pct_of_one_core"]))
    if r.get("memory_kb_not_up"):
        rows.append(("agents not up: CPU, private dirty", "%.1f%% of one core, %s kB median"
                     % (idle["not_up_cpu_pct_of_one_core"],
                        fmt(r["memory_kb_not_up"]["median"], "%d"))))
    for key, label in (("Rss", "RSS"), ("Pss", "Pss"), ("Private_Dirty", "private dirty")):
        m = r["memory_kb"][key]
        rows.append(("agent %s median / max" % label, "%s / %s kB" % (fmt(m["median"], "%d"),
                                                                   fmt(m["max"], "%d"))))
    parts = r.get("private_dirty_by_mapping_kb") or []
    if parts:
        rows.append(("  private dirty, largest parts", ", ".join("%s %d" % (k, v)
                                                                for k, v in parts[:5])))
    th = r["threads_per_agent"]
    rows.append(("agent threads median / max", "%s / %s" % (fmt(th["median"], "%d"),
                                                           fmt(th["max"], "%d"))))
    rows.append(("reboot requests, whole run", "%d" % r["reboot_requests"]))
    rows.append(("agents that exited", "%d" % r["agents_exited"]))
    width = max(len(a) for a, _ in rows)
    return "\n".join("   %-*s  %s" % (width, a, b) for a, b in rows)


def svg(r):
    """The run as a picture: gateways online and synced, and gets answered
    (cumulative), over time; the broker restart marked."""
    W, H, L, R, T, B = 960, 420, 60, 20, 40, 50
    n = r["size"]
    tl = r["timeline"]
    answers = r["sweep_answers"]
    end = max([t for t, _, _ in tl] + answers + [t for t, _ in r["marks"]] + [1.0])
    sx = lambda t: L + (W - L - R) * t / end
    sy = lambda v: H - B - (H - T - B) * v / max(1, n)

    def path(points):
        return " ".join(("M" if i == 0 else "L") + "%.1f,%.1f" % (sx(t), sy(v))
                        for i, (t, v) in enumerate(points))

    def steps(points):
        out, last = [], 0
        for t, v in points:
            out += [(t, last), (t, v)]
            last = v
        return out + [(end, last)]

    online = steps([(t, o) for t, o, _ in tl])
    synced = steps([(t, s) for t, _, s in tl])
    gets = steps([(t, k + 1) for k, t in enumerate(sorted(answers))])
    parts = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
             'font-family="sans-serif" font-size="12">' % (W, H),
             '<rect width="100%" height="100%" fill="white"/>',
             '<text x="%d" y="22" font-size="15">A fleet of %d gateways: online, synced and '
             'gets answered</text>' % (L, n),
             '<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="black"/>' % (L, H - B, W - R, H - B),
             '<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="black"/>' % (L, T, L, H - B)]
    for k in range(6):
        v = n * k / 5
        parts.append('<text x="%d" y="%.1f" text-anchor="end">%d</text>' % (L - 6, sy(v) + 4, v))
        parts.append('<line x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="#eee"/>'
                     % (L, sy(v), W - R, sy(v)))
    tick = next((t for t in (1, 2, 5, 10, 15, 20, 30, 60, 120, 300, 600) if end / t <= 10), 1200)
    t = 0
    while t <= end:
        parts.append('<text x="%.1f" y="%d" text-anchor="middle">%d s</text>'
                     % (sx(t), H - B + 16, t))
        t += tick
    for t, text in r["marks"]:
        colour = "#c00" if "broker" in text or "killed" in text else "#888"
        parts.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="%s" '
                     'stroke-dasharray="4,3"/>' % (sx(t), T, sx(t), H - B, colour))
        # Written downwards beside its line, from the top.
        parts.append('<text x="%.1f" y="%d" fill="%s" transform="rotate(90 %.1f %d)">%s</text>'
                     % (sx(t) + 3, T + 4, colour, sx(t) + 3, T + 4, text))
    for pts, colour, label, k in ((online, "#1f77b4", "online", 0),
                                  (synced, "#2ca02c", "synced", 1),
                                  (gets, "#ff7f0e", "gets answered (sweep)", 2)):
        if len(pts) > 1:
            parts.append('<path d="%s" fill="none" stroke="%s" stroke-width="2"/>'
                         % (path(pts), colour))
        x = L + 10 + 200 * k
        parts.append('<rect x="%d" y="%d" width="14" height="4" fill="%s"/>' % (x, H - 18, colour))
        parts.append('<text x="%d" y="%d">%s</text>' % (x + 20, H - 13, label))
    parts.append("</svg>")
    return "\n".join(parts) + "\n"


def write_outputs(r, out, name=None):
    os.makedirs(out, exist_ok=True)
    base = os.path.join(out, name or "fleet-%d" % r["size"])
    with open(base + ".json", "w") as f:
        json.dump(r, f, indent=1)
        f.write("\n")
    with open(base + ".svg", "w") as f:
        f.write(svg(r))
    return base + ".json", base + ".svg"
