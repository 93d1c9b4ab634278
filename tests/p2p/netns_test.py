#!/usr/bin/env python3
"""mDNS and peer tests between two network namespaces of this test's own.

Each namespace has one end of a veth pair (10.203.0.1 and 10.203.0.2), its own system D-Bus on a
socket of the test and its own avahi-daemon bound to its veth end, with a private /run. Nothing
runs on the machine's own interfaces. Every process started here is ended and both namespaces
are deleted, whatever the outcome.

    netns_test.py CASE --invoke PATH/tovra-invoke
CASE: we-discover | they-discover | done-means. Needs root (CI runs as root).
"""
import argparse
import asyncio
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

WAIT = 30  # seconds; only bounds a hang, the steps take a few seconds
SERVICE = "_tovramaps._tcp"

DBUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
  </policy>
</busconfig>
"""

AVAHI_CONF = """[server]
host-name={host}
use-ipv4=yes
use-ipv6=no
allow-interfaces={iface}
enable-dbus=yes
ratelimit-interval-usec=0
ratelimit-burst=0

[wide-area]
enable-wide-area=no

[publish]
publish-hinfo=no
publish-workstation=no
publish-aaaa-on-ipv4=no

[reflector]
enable-reflector=no

[rlimits]
"""

# Inside the namespace and a mount namespace of its own: a private /run, the bus, the daemon.
HOLDER = """set -e
mount --make-rprivate /
mount -t tmpfs tmpfs /run
mkdir -p /run/dbus /run/avahi-daemon
dbus-daemon --config-file={dir}/dbus.conf --nofork --nopidfile &
for i in $(seq 100); do [ -S {dir}/bus ] && break; sleep 0.05; done
export DBUS_SYSTEM_BUS_ADDRESS=unix:path={dir}/bus
avahi-daemon -f {dir}/avahi.conf --no-drop-root --no-chroot --no-rlimits --no-proc-title &
wait
"""


def fail(message):
    print("FAIL: " + message, file=sys.stderr, flush=True)
    raise SystemExit(1)


def run(*cmd, check=True, **kw):
    result = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if check and result.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: {result.stderr.strip()}")
    return result


class Namespace:
    def __init__(self, name, iface, address, host, workdir):
        self.name, self.iface, self.address, self.host = name, iface, address, host
        self.dir = os.path.join(workdir, name)
        os.makedirs(self.dir)
        self.bus = f"unix:path={self.dir}/bus"
        self.env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.bus)

    def start_services(self):
        with open(os.path.join(self.dir, "dbus.conf"), "w") as f:
            f.write(DBUS_CONF.format(socket=os.path.join(self.dir, "bus")))
        with open(os.path.join(self.dir, "avahi.conf"), "w") as f:
            f.write(AVAHI_CONF.format(host=self.host, iface=self.iface))
        self.holder = subprocess.Popen(
            ["ip", "netns", "exec", self.name, "unshare", "-m", "sh", "-c", HOLDER.format(dir=self.dir)],
            stdout=open(os.path.join(self.dir, "services.log"), "w"), stderr=subprocess.STDOUT)

    def wait_ready(self):
        deadline = time.time() + WAIT
        while time.time() < deadline:
            probe = self.run_in("avahi-browse", "-atp", "--no-db-lookup", check=False, timeout=WAIT)
            if probe.returncode == 0:
                # The daemon has settled its host name once it answers for it.
                resolved = self.run_in("avahi-resolve", "-n", f"{self.host}.local", check=False, timeout=WAIT)
                if resolved.returncode == 0 and self.address in resolved.stdout:
                    return
            time.sleep(0.2)
        log = open(os.path.join(self.dir, "services.log")).read()
        fail(f"avahi-daemon in {self.name} did not come up:\n{log}")

    def popen(self, *cmd, **kw):
        return subprocess.Popen(["ip", "netns", "exec", self.name, *cmd], env=self.env, **kw)

    def run_in(self, *cmd, check=True, timeout=WAIT):
        return run("ip", "netns", "exec", self.name, *cmd, check=check, env=self.env, timeout=timeout)


class Pair:
    """Two namespaces joined by a veth pair, each with its bus and daemon."""

    def __init__(self):
        if os.geteuid() != 0:
            fail("the namespace tests need root (to create network namespaces); run them as root as CI does")
        for tool in ("ip", "unshare", "dbus-daemon", "avahi-daemon", "avahi-browse", "avahi-publish"):
            if not shutil.which(tool):
                fail(f"{tool} is missing: run scripts/setup.sh")
        tag = f"{os.getpid() % 100000}"
        self.workdir = tempfile.mkdtemp(prefix="tovra-netns-")
        self.a = Namespace(f"tovra-p2p-a{tag}", f"tva{tag}", "10.203.0.1", f"tovra-a{tag}", self.workdir)
        self.b = Namespace(f"tovra-p2p-b{tag}", f"tvb{tag}", "10.203.0.2", f"tovra-b{tag}", self.workdir)
        self.created = []

    def __enter__(self):
        try:
            for ns in (self.a, self.b):
                run("ip", "netns", "add", ns.name)
                self.created.append(ns.name)
            run("ip", "link", "add", self.a.iface, "netns", self.a.name, "type", "veth", "peer", "name", self.b.iface,
                "netns", self.b.name)
            for ns in (self.a, self.b):
                ns.run_in("ip", "addr", "add", f"{ns.address}/24", "dev", ns.iface)
                ns.run_in("ip", "link", "set", ns.iface, "up", "multicast", "on")
                ns.run_in("ip", "link", "set", "lo", "up")
        except (RuntimeError, OSError) as e:
            self.__exit__(None, None, None)
            fail(f"could not create the test's network namespaces: {e}")
        for ns in (self.a, self.b):
            ns.start_services()
        for ns in (self.a, self.b):
            ns.wait_ready()
        return self

    def __exit__(self, *exc):
        for name in self.created:
            pids = run("ip", "netns", "pids", name, check=False).stdout.split()
            for pid in pids:
                try:
                    os.kill(int(pid), signal.SIGTERM)
                except ProcessLookupError:
                    pass
            deadline = time.time() + 5
            while time.time() < deadline and run("ip", "netns", "pids", name, check=False).stdout.split():
                time.sleep(0.1)
            for pid in run("ip", "netns", "pids", name, check=False).stdout.split():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except ProcessLookupError:
                    pass
        for ns in (self.a, self.b):
            holder = getattr(ns, "holder", None)
            if holder:
                try:
                    holder.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    holder.kill()
                    holder.wait()
        for name in self.created:
            run("ip", "netns", "del", name, check=False)
        shutil.rmtree(self.workdir, ignore_errors=True)


class Instance:
    """tovra-invoke inside a namespace: one command at a time, events collected as they come."""

    def __init__(self, ns, invoke, label):
        self.label = label
        self.home = os.path.join(ns.dir, f"home-{label}")
        os.makedirs(self.home)
        env = dict(ns.env, XDG_DATA_HOME=self.home, TOVRA_LOG="tovra_maps_macos::p2p=info")
        self.proc = subprocess.Popen(["ip", "netns", "exec", ns.name, invoke, "--no-setup"], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=open(os.path.join(ns.dir, f"{label}.log"), "w"), text=True, bufsize=1)
        self.answers = queue.Queue()
        self.events = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            message = json.loads(line)
            if "event" in message:
                with self.lock:
                    self.events.append(message)
            else:
                self.answers.put(message)

    def call(self, cmd, **args):
        self.proc.stdin.write(json.dumps({"cmd": cmd, "args": args}) + "\n")
        self.proc.stdin.flush()
        try:
            answer = self.answers.get(timeout=WAIT)
        except queue.Empty:
            fail(f"{self.label}: {cmd} did not answer")
        return answer

    def ok(self, cmd, **args):
        answer = self.call(cmd, **args)
        if "ok" not in answer:
            fail(f"{self.label}: {cmd} failed: {answer}")
        return answer["ok"]

    def wait_event(self, name, match, what):
        deadline = time.time() + WAIT
        while time.time() < deadline:
            with self.lock:
                for event in self.events:
                    if event["event"] == name and match(event["payload"]):
                        return event["payload"]
            time.sleep(0.1)
        fail(f"{self.label}: no {name} event for {what}; events: {self.events}")

    def peers(self):
        return self.ok("get_p2p_discovered_peers")["peers"]

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def expect(condition, message):
    if not condition:
        fail(message)


def parse_browse(output):
    """Resolved lines of avahi-browse -rtp: instance, address, port and the TXT entries."""
    services = []
    for line in output.splitlines():
        fields = line.split(";")
        if fields[0] != "=" or len(fields) < 10:
            continue
        txt = {}
        for entry in fields[9].split('" "'):
            entry = entry.strip('"')
            if "=" in entry:
                key, value = entry.split("=", 1)
                txt[key] = value
        services.append({"instance": fields[3], "host": fields[6], "address": fields[7], "port": int(fields[8]),
                         "txt": txt})
    return services


def case_we_discover(pair, invoke):
    """The other device announces with avahi-publish; we discover it, filter by family, lose it."""
    publishers = [
        pair.b.popen("avahi-publish", "-s", "tovramaps-other-de", SERVICE, "7777", "deviceId=other-device",
                     "deviceName=Other PC", "familyGroupId=fam1", "publicKey=pk1",
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
        pair.b.popen("avahi-publish", "-s", "tovramaps-stranger", SERVICE, "7778", "deviceId=stranger",
                     "familyGroupId=fam2", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
    ]
    us = Instance(pair.a, invoke, "us")
    try:
        us.ok("start_p2p_server", options={"deviceId": "my-device-id", "deviceName": "Mine", "familyGroupId": "fam1"})
        expect(us.ok("start_p2p_discovery", options={"familyGroupId": "fam1"}) is None, "start answers null")
        found = us.wait_event("p2p:peer-discovered", lambda p: p["peer"]["deviceId"] == "other-device", "other-device")
        peer = found["peer"]
        expect(list(peer) == sorted(peer), f"event keys sorted: {list(peer)}")
        expect(peer["ipAddress"] == pair.b.address and peer["addresses"] == [pair.b.address], f"address: {peer}")
        expect(peer["port"] == 7777 and peer["deviceName"] == "Other PC" and peer["familyGroupId"] == "fam1"
               and peer["publicKey"] == "pk1" and peer["deviceType"] == "desktop" and "sessionKey" not in peer,
               f"record: {peer}")
        listed = us.peers()
        expect([p["deviceId"] for p in listed] == ["other-device"], f"only fam1 is listed: {listed}")
        # Avahi does not re-resolve; a peer still announced must not drop out after the 30 s window.
        time.sleep(32)
        listed = us.peers()
        expect([p["deviceId"] for p in listed] == ["other-device"], f"still listed after 32 s: {listed}")
        expect(not any(e["payload"].get("peer", {}).get("deviceId") == "stranger" for e in us.events),
               "a peer of another family group was reported")
        # The announcement withdrawn: lost, once.
        publishers[0].terminate()
        publishers[0].wait()
        us.wait_event("p2p:peer-lost", lambda p: p == {"deviceId": "other-device"}, "other-device")
        expect(us.peers() == [], "the lost peer is gone")
        time.sleep(1)
        lost = [e for e in us.events if e["event"] == "p2p:peer-lost"]
        expect(len(lost) == 1, f"one peer-lost event: {lost}")
        expect(us.ok("stop_p2p_discovery") is None, "stop answers null")
    finally:
        us.close()
        for p in publishers:
            p.terminate()
            p.wait()


def case_they_discover(pair, invoke):
    """We announce; the other device finds us with avahi-browse, with the right TXT entries."""
    us = Instance(pair.a, invoke, "us")
    try:
        server = us.ok("start_p2p_server", options={"deviceId": "abcdefghijk", "deviceName": "Den PC",
                                                    "familyGroupId": "fam1"})
        us.ok("start_p2p_discovery", options={})
        deadline = time.time() + WAIT
        ours = []
        while time.time() < deadline and not ours:
            out = pair.b.run_in("avahi-browse", "-rtp", SERVICE, check=False).stdout
            ours = [s for s in parse_browse(out) if s["instance"] == "tovramaps-abcdefgh"]
            if not ours:
                time.sleep(0.5)
        expect(ours, "the other device did not resolve our announcement")
        service = ours[0]
        expect(service["address"] == pair.a.address and service["port"] == server["port"], f"where: {service}")
        expect(service["txt"] == {"deviceId": "abcdefghijk", "deviceName": "Den PC", "deviceType": "desktop",
                                  "familyGroupId": "fam1"}, f"TXT entries: {service['txt']}")
        # A restart without a family group announces three entries under the same name.
        us.ok("start_p2p_server", options={"deviceId": "abcdefghijk", "deviceName": "Den PC"})
        us.ok("start_p2p_discovery", options={})
        deadline = time.time() + WAIT
        while time.time() < deadline:
            out = pair.b.run_in("avahi-browse", "-rtp", SERVICE, check=False).stdout
            ours = [s for s in parse_browse(out) if s["instance"] == "tovramaps-abcdefgh"]
            if ours and "familyGroupId" not in ours[0]["txt"]:
                break
            time.sleep(0.5)
        expect(ours and sorted(ours[0]["txt"]) == ["deviceId", "deviceName", "deviceType"], f"after restart: {ours}")
        # Stopped: the announcement goes away.
        us.ok("stop_p2p_discovery")
        deadline = time.time() + WAIT
        while time.time() < deadline:
            out = pair.b.run_in("avahi-browse", "-rtp", SERVICE, check=False).stdout
            if not [s for s in parse_browse(out) if s["instance"] == "tovramaps-abcdefgh"]:
                break
            time.sleep(0.5)
        else:
            fail("our announcement outlived stop_p2p_discovery")
        # Quit with the server and discovery running: their loops end with the program.
        us.ok("start_p2p_discovery", options={})
        us.proc.stdin.close()
        try:
            code = us.proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            fail("the program did not end at quit while its server and discovery ran")
        expect(code == 0, f"exit status after quit: {code}")
    finally:
        us.close()


async def send_transfer(url, key, chunks):
    import websockets
    answers = []
    async with websockets.connect(url, open_timeout=WAIT) as ws:
        await ws.send(json.dumps({"type": "auth", "transferId": "tx", "payload": {"sessionKey": "wrong"}}))
        answers.append(json.loads(await asyncio.wait_for(ws.recv(), WAIT)))
        await ws.send(json.dumps({"type": "auth", "transferId": "tx", "payload": {"sessionKey": key}}))
        answers.append(json.loads(await asyncio.wait_for(ws.recv(), WAIT)))
        for i, chunk in enumerate(chunks):
            await ws.send(json.dumps({"type": "data", "transferId": "tx",
                                      "payload": {"chunk": chunk, "isLast": i == len(chunks) - 1}}))
        answers.append(json.loads(await asyncio.wait_for(ws.recv(), WAIT)))
        await ws.send(json.dumps({"type": "complete", "transferId": "tx"}))
    return answers


SENDER = """
import asyncio, json, sys
sys.path.insert(0, {here!r})
from netns_test import send_transfer
print(json.dumps(asyncio.run(send_transfer({url!r}, {key!r}, {chunks!r}))))
"""


def case_done_means(pair, invoke):
    """Two instances find each other within one family group and not across groups; one pairs with
    the other's QR data and a transfer to it is acknowledged."""
    a = Instance(pair.a, invoke, "a")
    b = Instance(pair.b, invoke, "b")
    try:
        for inst, ident in ((a, "device-a-1234"), (b, "device-b-5678")):
            inst.ok("start_p2p_server", options={"deviceId": ident, "deviceName": ident.upper(),
                                                 "familyGroupId": "famX"})
            inst.ok("start_p2p_discovery", options={"familyGroupId": "famX"})
        seen_by_a = a.wait_event("p2p:peer-discovered", lambda p: p["peer"]["deviceId"] == "device-b-5678", "b")
        seen_by_b = b.wait_event("p2p:peer-discovered", lambda p: p["peer"]["deviceId"] == "device-a-1234", "a")
        expect(seen_by_a["peer"]["ipAddress"] == pair.b.address, f"a sees b at {seen_by_a}")
        expect(seen_by_b["peer"]["ipAddress"] == pair.a.address, f"b sees a at {seen_by_b}")
        expect(not any(p["deviceId"] == "device-a-1234" for p in a.peers()), "a lists itself")

        # Across groups: b moves to famY; both start discovery afresh and must not meet.
        b.ok("start_p2p_server", options={"deviceId": "device-b-5678", "deviceName": "B", "familyGroupId": "famY"})
        b.ok("stop_p2p_discovery")
        b.ok("start_p2p_discovery", options={"familyGroupId": "famY"})
        a.ok("stop_p2p_discovery")
        with a.lock:
            a.events.clear()
        with b.lock:
            b.events.clear()
        a.ok("start_p2p_discovery", options={"familyGroupId": "famX"})
        # The daemons may still hold b's famX record for a moment; once b's famY record has
        # replaced it, neither side lists the other, and it stays so.
        deadline = time.time() + WAIT
        while time.time() < deadline and (a.peers() or b.peers()):
            time.sleep(0.2)
        time.sleep(5)
        expect(a.peers() == [] and b.peers() == [], f"across groups: a {a.peers()}, b {b.peers()}")
        expect(not any(e["event"] == "p2p:peer-discovered" for e in b.events), f"b found a across groups: {b.events}")

        # QR pairing: b shows its data, a adds it, and a sender in a's namespace uses a's record.
        qr = b.ok("get_p2p_qr_pairing_data", options={"sessionKey": "pair-secret-42", "expiresInSeconds": 120})
        expect(qr["addresses"] == [pair.b.address], f"b's pairing addresses: {qr}")
        expect(a.ok("add_p2p_peer_from_qr", data=qr) == {"success": True}, "pairing answer")
        paired = [p for p in a.peers() if p["deviceId"] == "device-b-5678"]
        expect(len(paired) == 1 and paired[0]["sessionKey"] == "pair-secret-42", f"paired record: {paired}")
        url = f"ws://{paired[0]['ipAddress']}:{paired[0]['port']}/transfer"
        here = os.path.dirname(os.path.abspath(__file__))
        script = SENDER.format(here=here, url=url, key="pair-secret-42", chunks=["hello ", "from ", "a"])
        out = pair.a.run_in("/usr/bin/python3", "-c", script).stdout
        answers = json.loads(out.strip().splitlines()[-1])
        expect(answers == [
            {"error": "Invalid or expired session", "transferId": "tx", "type": "error"},
            {"transferId": "tx", "type": "auth_ack"},
            {"transferId": "tx", "type": "data_ack"},
        ], f"transfer answers: {answers}")
        b.close()
        log = open(os.path.join(pair.b.dir, "b.log")).read()
        expect("Transfer tx complete: 12 bytes" in log, f"b logged the transfer:\n{log}")
    finally:
        a.close()
        b.close()


CASES = {"we-discover": case_we_discover, "they-discover": case_they_discover, "done-means": case_done_means}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--invoke", required=True)
    args = parser.parse_args()
    with Pair() as pair:
        CASES[args.case](pair, args.invoke)
    print(f"{args.case}: ok")


if __name__ == "__main__":
    main()
