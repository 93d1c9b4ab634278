#!/usr/bin/env python3
"""Getting somewhere on the map, by clicks in the real main window (WebKitWebDriver under its own
Xvfb and D-Bus), with the stand-in data service on loopback:

  - with no region installed the map is the overview: sea, land and the outline of the region the
    catalogue offers, read from the canvas's pixels; a click on that region offers its download,
    which installs it through the region page;
  - a pin saved at a clicked point; another pin renamed, deleted and brought back, deleted for good;
  - a route from a clicked point to the pin, with its start and arrival marked, steps that show their
    spot when clicked, and no "0 min";
  - an emergency destination picked on the map, drawn with its own symbol, and a route to it;
  - start = end says so; the position, while the system has no location service, says so; with a
    location service (a GeoClue stand-in on a bus of the test's own) the map shows where the computer
    is, and a route runs from there to the pin;
  - the favourites page lists the favourite pin.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "standin"))
from harness import Driver, check, make_pki, quit_quietly, run_outer, wait_for  # noqa: E402
from contract_window_test import CERT_NAMES, MAPS_ORIGIN, Page  # noqa: E402

STARTED = time.monotonic()

# Grid crossings of the stand-in's region (its streets run about 200 m apart).
START = (-77.0380800, 38.8937118)
TANK = (-77.0219200, 38.9062882)
WELL = (-77.0288457, 38.9044916)
SHELTER = (-77.0242286, 38.8973051)
SQUARE = (-77.0334628, 38.9026949)  # nothing stands there
HERE_I_AM = (-77.0357714, 38.8991017)  # where the location service says this computer is

SYSTEM_BUS = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path={path}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class SystemBus:
    """A bus of the test's own in the place of the system bus, where the location service lives."""

    def __init__(self, folder):
        path = os.path.join(folder, "system_bus")
        config = os.path.join(folder, "system-bus.conf")
        with open(config, "w") as f:
            f.write(SYSTEM_BUS.format(path=path))
        self.process = subprocess.Popen(["dbus-daemon", f"--config-file={config}", "--nofork", "--nopidfile"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.address = f"unix:path={path}"
        wait_for("the test's system bus", lambda: os.path.exists(path))
        self.service = None

    def start_location_service(self, lon, lat):
        script = os.path.join(HERE, "geoclue_standin.py")
        self.service = subprocess.Popen(["/usr/bin/python3", script, str(lat), str(lon)], stdout=subprocess.PIPE,
                                        text=True, env=dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address))
        check(json.loads(self.service.stdout.readline()).get("ready"), "the location service stand-in is ready")

    def stop(self):
        for process in (self.service, self.process):
            if process is not None:
                process.terminate()
                process.wait()

# Light map: the sea, the land (the overview's and the region's earth share the colour) and the
# interface's accent, which outlines and marks the regions.
SEA, LAND, ACCENT = (0x80, 0xDE, 0xEA), (0xE2, 0xDF, 0xDA), (0x12, 0x4E, 0x60)

PIXELS = """
const done = arguments[arguments.length - 1];
const wanted = arguments[0];
const canvas = window.tovraMap && window.tovraMap.getCanvas();
if (!canvas || !canvas.width) return done(null);
const copy = document.createElement('canvas');
copy.width = canvas.width; copy.height = canvas.height;
const g = copy.getContext('2d');
g.drawImage(canvas, 0, 0);
const data = g.getImageData(0, 0, copy.width, copy.height).data;
const counts = wanted.map(() => 0);
const seen = new Set();
let n = 0;
for (let y = 0; y < copy.height; y += 2) for (let x = 0; x < copy.width; x += 2) {
  const i = (y * copy.width + x) * 4;
  n++;
  seen.add((data[i] >> 4) << 8 | (data[i + 1] >> 4) << 4 | (data[i + 2] >> 4));
  wanted.forEach((c, k) => {
    if (Math.abs(data[i] - c[0]) <= 12 && Math.abs(data[i + 1] - c[1]) <= 12 && Math.abs(data[i + 2] - c[2]) <= 12) counts[k]++;
  });
}
done({counts, sampled: n, colours: seen.size});
"""

SETTLED = ("const m = window.tovraMap; return !!m && document.body.dataset.mapState === 'idle' && m.loaded() "
           "&& !m.isMoving() && m.areTilesLoaded()")


def step(text):
    print(f"[{time.monotonic() - STARTED:6.1f}s] {text}", flush=True)


class MapPage(Page):
    def js(self, script, *args, asynchronous=False):
        """As Page.js; a script that a navigation cut short (WebKitWebDriver then answers an error
        without a message) is "not yet" as well."""
        from selenium.common.exceptions import WebDriverException
        try:
            return super().js(script, *args, asynchronous=asynchronous)
        except WebDriverException as e:
            if not (e.msg or "").strip():
                return None
            raise

    def settled(self, what="the map to settle", timeout=120):
        wait_for(what, lambda: self.js(SETTLED), timeout=timeout)

    def jump(self, lon, lat, zoom):
        self.js("window.tovraMap.jumpTo({center: [arguments[0], arguments[1]], zoom: arguments[2]})", lon, lat, zoom)
        self.settled()

    def click_map(self, lon, lat, context=False):
        """Clicks the map at a place, as a person does with the mouse."""
        from selenium.webdriver.common.action_chains import ActionChains
        self.settled()
        x, y, w, h = self.js("const p = window.tovraMap.project([arguments[0], arguments[1]]);"
                             "const r = window.tovraMap.getCanvas().getBoundingClientRect();"
                             "return [p.x, p.y, r.width, r.height]", lon, lat)
        check(0 < x < w and 0 < y < h, f"{lon},{lat} is in view ({x:.0f},{y:.0f} of {w:.0f}x{h:.0f})")
        canvas = self.find(".maplibregl-canvas")
        chain = ActionChains(self.s).move_to_element_with_offset(canvas, int(x - w / 2), int(y - h / 2))
        (chain.context_click() if context else chain.click()).perform()

    def popup(self, kind):
        css = f".maplibregl-popup .map-popup[data-popup='{kind}']"
        wait_for(f"the {kind} popup", lambda: self.js("return !!document.querySelector(arguments[0])", css))
        return css

    def popup_button(self, kind, action):
        css = self.popup(kind)
        self.click(f"{css} button[data-action='{action}']", what=f"{action} in the {kind} popup")

    def point_action(self, lon, lat, action):
        self.click_map(lon, lat)
        self.popup_button("point", action)

    def marker_popup(self, css, kind):
        """Opens the popup of a marker (pin, destination) by clicking the marker."""
        self.settled()
        self.click(css, what=f"the marker {css}")
        return self.popup(kind)

    def route(self):
        self.arm("#route-message")
        self.js("document.getElementById('route-summary').textContent = ''")
        self.click("#route-go", what="Find route")
        wait_for("the route or its message", lambda: (self.text("#route-summary") or "")
                 or self.attr("#route-message", "data-kind") in ("error", "info"), timeout=180)
        return self.text("#route-summary"), self.text("#route-message")

    def shot(self, name):
        self.js("const done = arguments[arguments.length - 1];"
                "requestAnimationFrame(() => requestAnimationFrame(() => done(true)))", asynchronous=True)
        path = os.path.join(self.artefacts, f"map-{name}.png")
        self.s.save_screenshot(path)
        return path

    def position_of(self, css):
        """The position a list entry shows (latitude, longitude)."""
        text = self.text(css) or ""
        found = re.search(r"(-?\d+\.\d+), (-?\d+\.\d+)", text)
        return (float(found.group(1)), float(found.group(2))) if found else None

    def pixels(self, colours):
        return self.js(PIXELS, [list(c) for c in colours], asynchronous=True)


def case_map(args):
    from server import StandIn

    os.makedirs(args.artefacts, exist_ok=True)
    standin = StandIn(tempfile.mkdtemp(prefix="tovra-standin-")).start()
    ca, cert, key = make_pki(tempfile.mkdtemp(prefix="tovra-pki-"), CERT_NAMES)
    tls_port = standin.serve_https(cert, key)
    system_bus = SystemBus(tempfile.mkdtemp(prefix="tovra-bus-"))
    driver = Driver(args.binary, env={"TOVRA_TEST_HTTP_CONNECT_TO": f"::127.0.0.1:{tls_port}",
                                      "TOVRA_TEST_HTTP_CA_FILE": ca, "DBUS_SYSTEM_BUS_ADDRESS": system_bus.address})
    session = None
    try:
        session = driver.open_session(script_timeout=60)
        origin = session.current_url.rsplit("/", 1)[0]
        p = MapPage(session, origin, args.artefacts)
        wait_for("the navigation", lambda: p.text("nav.app-nav"))
        session.execute_script("localStorage.setItem('tovra.serviceBase', arguments[0]);"
                               "localStorage.setItem('tovra.dataBase', arguments[1])", MAPS_ORIGIN, standin.base)

        # ---- the overview, no region installed
        step("the overview map with no region installed")
        p.click("nav.app-nav a[href='/dashboard/']", what="the map link")
        wait_for("the catalogue's region on the map", lambda: p.js("return document.body.dataset.outlines") == "1",
                 timeout=120)
        p.settled()
        shot = p.shot("overview")
        seen = p.pixels([SEA, LAND, ACCENT])
        sea, land, accent = seen["counts"]
        share = lambda k: k / seen["sampled"]
        check(share(sea) > 0.05 and share(land) > 0.05 and accent >= 20 and seen["colours"] >= 6,
              f"the overview shows sea, land and the region's mark: {seen} (see {shot})")

        # ---- a click on the offered region downloads it
        step("the region offered on the overview, downloaded")
        dot = p.js("const f = window.tovraMap.queryRenderedFeatures({layers: ['region-outlines-dot']});"
                   "return f.length ? f[0].geometry.coordinates : null")
        check(dot, "the region's dot is drawn")
        p.click_map(*dot)
        css = p.popup("point")
        wait_for("the download offer", lambda: "Gridton (test region)" in (p.text(f"{css} .offer") or ""))
        p.click(f"{css} button[data-action='download-region']", what="Download the region")
        wait_for("the region page", lambda: p.js("return location.pathname") == "/maps/")
        kind, text = p.message("#work-message", timeout=300)
        check(kind == "done" and "is installed" in text, f"installing the offered region: {text}")

        step("the map with the region")
        p.click("nav.app-nav a[href='/dashboard/']", what="the map link")
        p.settled(timeout=180)
        p.jump(-77.0300, 38.8990, 14.6)
        region = p.pixels([LAND])
        check(region and share(region["counts"][0]) > 0.2, f"the region's map is drawn: {region}")

        # ---- pins at clicked points; rename, delete with undo
        step("pins at clicked points")
        for name, (lon, lat) in (("Water tank", TANK), ("Old well", WELL)):
            p.point_action(lon, lat, "save-pin")
            form = p.popup("point") + " form[data-save='pin']"
            p.type(f"{form} input", name)
            p.click(f"{form} button[type=submit]", what="Save pin")
            wait_for(f"the pin {name}", lambda: p.text(f"#pin-list li[data-pin='{name}']")
                     and p.js("return !!document.querySelector(arguments[0])", f".maplibregl-marker[data-pin='{name}']"))
        # One pixel is about 6 m here: the pin is where the map was clicked, not at its centre.
        at = p.position_of("#pin-list li[data-pin='Water tank'] .detail")
        check(at and abs(at[0] - TANK[1]) < 0.0002 and abs(at[1] - TANK[0]) < 0.0002, f"the pin's position: {at}, clicked {TANK}")

        step("a pin renamed, deleted, brought back and deleted for good")
        p.click("#pin-list li[data-pin='Old well'] button[data-action='rename']", what="Rename")
        p.type("#pin-list li[data-pin='Old well'] form.rename input", "Old well north")
        p.arm("#pin-message")
        p.click("#pin-list li[data-pin='Old well'] form.rename button", what="Save name")
        p.done("#pin-message", "renaming the pin")
        wait_for("the renamed pin", lambda: p.text("#pin-list li[data-pin='Old well north']"))
        check(not p.text("#pin-list li[data-pin='Old well']"), "a rename keeps one pin")
        p.arm("#pin-message")
        p.click("#pin-list li[data-pin='Old well north'] button[data-action='delete']", what="Delete")
        check("deleted" in p.done("#pin-message", "deleting the pin"), "the deletion is said")
        wait_for("the pin gone", lambda: not p.text("#pin-list li[data-pin='Old well north']"))
        p.arm("#pin-message")
        p.click("#pin-message button[data-action='undo']", what="Undo")
        p.done("#pin-message", "bringing the pin back")
        wait_for("the pin back", lambda: p.text("#pin-list li[data-pin='Old well north']"))
        p.click("#pin-list li[data-pin='Old well north'] button[data-action='delete']", what="Delete again")
        wait_for("the pin gone again", lambda: not p.text("#pin-list li[data-pin='Old well north']"))
        session.refresh()
        p.settled(timeout=180)
        wait_for("the pins after a reload", lambda: p.text("#pin-list li[data-pin='Water tank']"))
        check(not p.text("#pin-list li[data-pin='Old well north']"), "a deleted pin stays deleted")
        p.jump(-77.0300, 38.8990, 14.6)

        # ---- a route from a clicked point to the pin
        step("a route from a clicked point to the pin")
        p.point_action(*START, "from")
        wait_for("the start marked", lambda: p.js("return !!document.querySelector('.route-end-marker.start')"))
        p.marker_popup(".maplibregl-marker[data-pin='Water tank']", "pin")
        p.popup_button("pin", "to")
        wait_for("the arrival marked", lambda: p.js("return !!document.querySelector('.route-end-marker.end')"))
        check(p.text("#route-to") == "Water tank", f"the pin is the destination: {p.text('#route-to')}")
        summary, message = p.route()
        check(summary, f"a route to the pin: {message}")
        steps = p.js("return [...document.querySelectorAll('#route-maneuvers li[data-step]')].map(li => li.textContent)")
        check(len(steps) >= 3, f"the turn list: {steps}")
        check(not any(re.search(r"(^|\D)0 min", s) for s in steps), f"no step reads 0 min: {steps}")
        check(any("< 1 min" in s for s in steps), f"a step of seconds reads < 1 min: {steps}")
        p.settled()
        p.shot("route")
        p.click("#route-maneuvers li[data-step='1']", what="the second step")
        p.popup("step")
        p.settled()
        # The map now centres on the step: the route's line runs through the middle of the canvas.
        shown = p.js("const m = window.tovraMap; const li = document.querySelector('#route-maneuvers li[data-step=\"1\"]');"
                     "const r = m.getCanvas().getBoundingClientRect(); const x = r.width / 2, y = r.height / 2;"
                     "return [li.getAttribute('aria-current'), m.queryRenderedFeatures([[x - 6, y - 6], [x + 6, y + 6]],"
                     " {layers: ['route-line']}).length, m.getZoom()]")
        check(shown[0] == "step" and shown[1] > 0 and shown[2] >= 16.5, f"the step's spot is shown: {shown}")
        p.shot("step")

        # ---- an emergency destination picked on the map, and a route to it
        step("an emergency destination picked on the map")
        p.jump(-77.0300, 38.8990, 14.6)
        p.point_action(*SHELTER, "save-destination")
        form = p.popup("point") + " form[data-save='destination']"
        p.type(f"{form} input", "School shelter")
        p.choose(f"{form} select", "shelter")
        p.click(f"{form} button[type=submit]", what="Save destination")
        symbol = ".destination-symbol[data-destination='School shelter']"
        wait_for("the destination's symbol", lambda: p.js("return !!document.querySelector(arguments[0])", symbol))
        check(p.text(symbol) == "⌂", f"a shelter's own symbol: {p.text(symbol)!r}")
        check(p.text("#dest-list li[data-destination='School shelter'] .detail").startswith("Shelter"),
              "the destination's kind as a word")
        where = p.js("const e = document.querySelector(arguments[0]).getBoundingClientRect();"
                     "const c = window.tovraMap.getCanvas().getBoundingClientRect();"
                     "const q = window.tovraMap.project(arguments[1]);"
                     "return [e.left + e.width / 2 - c.left - q.x, e.top + e.height / 2 - c.top - q.y]", symbol, list(SHELTER))
        check(abs(where[0]) < 4 and abs(where[1]) < 4, f"the symbol stands where the map was clicked: off by {where}")
        at = p.position_of("#dest-list li[data-destination='School shelter'] .detail")
        check(at and abs(at[0] - SHELTER[1]) < 0.0002 and abs(at[1] - SHELTER[0]) < 0.0002, f"the destination's position: {at}")
        p.shot("destination")
        p.point_action(*START, "from")
        p.marker_popup(symbol, "destination")
        p.popup_button("destination", "to")
        check(p.text("#route-to") == "School shelter", f"the destination is the route's end: {p.text('#route-to')}")
        summary, message = p.route()
        check(summary, f"a route to the destination: {message}")

        # ---- start = end
        step("start = end")
        p.jump(-77.0300, 38.8990, 14.6)
        p.point_action(*SQUARE, "from")
        p.point_action(*SQUARE, "to")
        summary, message = p.route()
        check(not summary and "same place" in (message or ""), f"start = end is said: {summary!r} / {message!r}")
        check(not p.js("return document.querySelectorAll('#route-maneuvers li').length"), "no turn list for start = end")

        # ---- the position, without a location service
        step("the position without a location service")
        p.arm("#map-message")
        p.click("button.position-button", what="Show my position")
        kind, text = p.message("#map-message", kinds=("error", "done"), timeout=60)
        check(kind == "error" and ("does not know where it is" in text or "No position" in text or "may not read" in text),
              f"no position is said plainly: {text}")

        step("the position from the location service, and a route from there to the pin")
        system_bus.start_location_service(*HERE_I_AM)
        p.arm("#map-message")
        p.click("button.position-button", what="Show my position")
        css = p.popup("position")
        p.settled()
        dot = p.js("const e = document.querySelector('.position-dot').getBoundingClientRect();"
                   "const c = window.tovraMap.getCanvas().getBoundingClientRect();"
                   "const q = window.tovraMap.project(arguments[0]);"
                   "return [e.left + e.width / 2 - c.left - q.x, e.top + e.height / 2 - c.top - q.y]", list(HERE_I_AM))
        check(abs(dot[0]) < 4 and abs(dot[1]) < 4, f"the position's dot stands where the service says: off by {dot}")
        p.click(f"{css} button[data-action='from']", what="From here at the position")
        check(p.text("#route-from") == "My position", f"the position is the start: {p.text('#route-from')}")
        pin = wait_for("the pin among the destinations to choose", lambda: p.js(
            "const o = [...document.querySelectorAll('#route-to-pick option')].find(o => o.text === 'Water tank');"
            "return o ? o.value : null"))
        p.choose("#route-to-pick", pin)
        wait_for("the pin as the destination", lambda: p.text("#route-to") == "Water tank")
        summary, message = p.route()
        check(summary, f"a route from the position to the pin: {message}")
        p.shot("position")

        # ---- favourites
        step("the favourites page")
        p.open_by_link("/my-places/", "My places")
        wait_for("the pin on the places page", lambda: p.text("#pins tr[data-pin='Water tank']"))
        check("Other" in p.text("#pins tr[data-pin='Water tank']"), "the pin's category as a word")
        session.get(origin + "/favorites/")
        p.wait_text("the favourites' empty text", "#pins-empty", "is a favourite yet")
        session.get(origin + "/my-places/")
        p.click(xpath="//tr[@data-pin='Water tank']//button[text()='☆ Favourite']", what="Favourite")
        wait_for("the star", lambda: "★ Favourite" in (p.text("#pins tr[data-pin='Water tank']") or ""))
        session.get(origin + "/favorites/")
        wait_for("the favourite pin listed", lambda: p.text("#pins tr[data-pin='Water tank']"))
        p.shot("favourites")

        step("a destination deleted and brought back; a route to a pin from the places page")
        p.open_by_link("/my-places/", "My places")
        p.arm("#places-message")
        p.click("#destinations tr[data-destination='School shelter'] button[data-action='delete']", what="Delete")
        p.done("#places-message", "deleting the destination")
        wait_for("the destination gone", lambda: not p.text("#destinations tr[data-destination='School shelter']"))
        p.arm("#places-message")
        p.click("#places-message button[data-action='undo']", what="Undo")
        p.done("#places-message", "bringing the destination back")
        wait_for("the destination back", lambda: p.text("#destinations tr[data-destination='School shelter']"))
        p.click("#pins tr[data-pin='Water tank'] a.link-button", what="Route here")
        wait_for("the map with the pin as the destination", lambda: p.js("return location.pathname") == "/dashboard/"
                 and p.text("#route-to") == "Water tank")
        wait_for("the arrival marked", lambda: p.js("return !!document.querySelector('.route-end-marker.end')"))
        print("map: passed")
    except BaseException:
        sys.stderr.write(driver.output(last=20000))
        if session is not None:
            try:
                session.save_screenshot(os.path.join(args.artefacts, "map-failure.png"))
                sys.stderr.write("\npage text:\n" + str(session.execute_script("return document.body.innerText")) + "\n")
            except Exception:
                pass
        raise
    finally:
        quit_quietly(session)
        driver.stop()
        standin.stop()
        system_bus.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--artefacts", required=True)
    parser.add_argument("--inner", action="store_true")
    args = parser.parse_args()
    args.artefacts = os.path.abspath(args.artefacts)
    if not args.inner:
        return run_outer(__file__, ["--binary", args.binary, "--artefacts", args.artefacts], prefix="tovra-map-")
    case_map(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
