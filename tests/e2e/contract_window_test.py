#!/usr/bin/env python3
"""The records of every page, made by clicks in the real main window (WebKitWebDriver under its own
Xvfb and D-Bus), with the stand-in services on loopback, and found again after a restart:

  - preferences: a dark map and miles, the dark map drawn (screenshot kept as an artefact);
  - a vehicle profile, and a route computed with its costing; "Save trip", re-opened after the restart;
  - the sign-in token, carried by the alert-history request at the stand-in, the history shown in My area;
  - a pin collection with a pin in it;
  - an emergency destination's QR code, saved as a picture through the save dialog, read back through
    the open dialog, and saved as a shared destination;
  - a GPX file imported as a track and drawn on the track map;
  - a region removed softly and restored, then updated after the stand-in raised its version (with
    fresh search data fetched), and at last deleted for good with its map, search and routing files;
  - addresses without a page show the not-found page.

The system's file dialogs are answered with xdotool, as a person would type a path into them.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "standin"))
from harness import Driver, check, end_program, make_pki, quit_quietly, run_outer, wait_for  # noqa: E402

MAPS_ORIGIN = "https://api.maptiles.example"
CERT_NAMES = ["tovra-maps.example", "*.tovra-maps.example", "api.maptiles.example", "*.tiles.maptiles.example",
              "*.cdn.example", "*.storage.example"]

GPX = """<?xml version="1.0" encoding="UTF-8"?>
<gpx version="1.1" creator="e2e" xmlns="http://www.topografix.com/GPX/1/1">
  <trk><name>Pond loop</name><trkseg>
    <trkpt lat="38.8960" lon="-77.0330"/><trkpt lat="38.8990" lon="-77.0330"/>
    <trkpt lat="38.8990" lon="-77.0290"/><trkpt lat="38.8960" lon="-77.0290"/><trkpt lat="38.8960" lon="-77.0330"/>
  </trkseg></trk>
</gpx>
"""

# Mean brightness of the map canvas, and how many sampled pixels have the route/track red (#d0343a).
CANVAS = """
const done = arguments[arguments.length - 1];
const canvas = document.querySelector(arguments[0] + ' canvas');
if (!canvas || !canvas.width) return done(null);
const copy = document.createElement('canvas');
copy.width = canvas.width; copy.height = canvas.height;
const g = copy.getContext('2d');
g.drawImage(canvas, 0, 0);
const data = g.getImageData(0, 0, copy.width, copy.height).data;
let sum = 0, n = 0, red = 0;
for (let y = 0; y < copy.height; y += 3) for (let x = 0; x < copy.width; x += 3) {
  const i = (y * copy.width + x) * 4;
  sum += (data[i] + data[i + 1] + data[i + 2]) / 3; n++;
  if (Math.abs(data[i] - 208) < 40 && Math.abs(data[i + 1] - 52) < 40 && Math.abs(data[i + 2] - 58) < 40) red++;
}
done({brightness: sum / n, red});
"""


class Page:
    """The session with waits that treat a missing, stale or not yet usable element as "not yet"."""

    def __init__(self, session, origin, artefacts):
        self.s = session
        self.origin = origin
        self.artefacts = artefacts

    def js(self, script, *args, asynchronous=False):
        """Runs a script in the page; None while the page is being replaced (a navigation under way
        ends the script before it answers), which every wait takes as "not yet"."""
        from selenium.common.exceptions import JavascriptException, NoSuchFrameException, StaleElementReferenceException
        try:
            run = self.s.execute_async_script if asynchronous else self.s.execute_script
            return run(script, *args)
        except (NoSuchFrameException, StaleElementReferenceException):
            return None
        except JavascriptException as e:
            if "unload" in str(e) or "navigat" in str(e):
                return None
            raise

    def text(self, css):
        return self.js("const e = document.querySelector(arguments[0]); return e ? e.textContent : null", css)

    def attr(self, css, name):
        return self.js("const e = document.querySelector(arguments[0]); return e ? e.getAttribute(arguments[1]) : null",
                       css, name)

    def wait_text(self, what, css, needle, timeout=60):
        return wait_for(what, lambda: needle in (self.text(css) or "") and self.text(css), timeout=timeout)

    def _try(self, action):
        from selenium.common.exceptions import (ElementClickInterceptedException, ElementNotInteractableException,
                                                NoSuchElementException, NoSuchFrameException,
                                                StaleElementReferenceException)
        try:
            return action() or True
        except (NoSuchElementException, StaleElementReferenceException, ElementNotInteractableException,
                ElementClickInterceptedException, NoSuchFrameException):
            return False

    def find(self, css, xpath=None):
        from selenium.webdriver.common.by import By
        return self.s.find_element(By.XPATH, xpath) if xpath else self.s.find_element(By.CSS_SELECTOR, css)

    def click(self, css=None, what=None, xpath=None):
        def go():
            e = self.find(css, xpath)
            if not e.is_enabled():
                raise _not_yet()
            self.s.execute_script("arguments[0].scrollIntoView({block: 'center'})", e)
            e.click()
        wait_for(what or f"to click {css or xpath}", lambda: self._try(go), timeout=120)

    def button(self, label, within=""):
        """Clicks the button with this text (inside the element `within` selects)."""
        scope = f"//*[@id='{within}']" if within else ""
        self.click(xpath=f"{scope}//button[normalize-space(.)='{label}']", what=f"the button “{label}”")

    def type(self, css, text):
        def go():
            e = self.find(css)
            e.clear()
            e.send_keys(text)
        wait_for(f"to type into {css}", lambda: self._try(go))

    def choose(self, css, value):
        from selenium.webdriver.support.select import Select

        def go():
            Select(self.find(css)).select_by_value(value)
        wait_for(f"to choose {value} in {css}", lambda: self._try(go))

    def open_by_link(self, href, title):
        """Follows a link of the page (navigation, footer or body) and waits for the page's heading."""
        self.click(f"a[href='{href}']", what=f"the link to {href}")
        wait_for(f"the page {href}", lambda: self.text("h1") == title and self.js("return location.pathname") == href)

    def arm(self, css):
        """Marks the message region as waiting, so that `message` reads the answer to the next action
        and not one left from before."""
        self.js("const e = document.querySelector(arguments[0]); if (e) e.dataset.kind = 'waiting'", css)

    def message(self, css, kinds=("done", "error"), timeout=120):
        """Waits until the message region settles on one of `kinds`; answers (kind, text)."""
        wait_for(f"the message {css}", lambda: self.attr(css, "data-kind") in kinds and self.attr(css, "hidden") is None,
                 timeout=timeout)
        return self.attr(css, "data-kind"), self.text(css)

    def done(self, css, what):
        kind, text = self.message(css)
        check(kind == "done", f"{what}: {text}")
        return text

    def shot(self, name):
        # Two animation frames: what the page changed last is painted before the picture is taken.
        self.js("const done = arguments[arguments.length - 1];"
                "requestAnimationFrame(() => requestAnimationFrame(() => done(true)))", asynchronous=True)
        path = os.path.join(self.artefacts, f"contract-{name}.png")
        self.s.save_screenshot(path)
        return path


STARTED = time.monotonic()
APP_ID = "io.tovra.maps.linux"  # the program's single-instance name on the session bus


def bus_name_owned(name):
    """Whether a process still holds `name` on the test's session bus."""
    answer = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", f"string:{name}"],
                            capture_output=True, text=True)
    return answer.returncode != 0 or "boolean true" in answer.stdout


def step(text):
    """Progress on standard output, so that a failed run shows how far it came and how fast."""
    print(f"[{time.monotonic() - STARTED:6.1f}s] {text}", flush=True)


def _not_yet():
    from selenium.common.exceptions import ElementNotInteractableException
    return ElementNotInteractableException("disabled")


def answer_file_dialog(title, path, save):
    """Types `path` into the system file dialog titled `title` and accepts it; answers once the dialog
    is gone. A dialog still there after a try (keys typed before it could take them) is tried again."""
    def windows():
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                               capture_output=True, text=True)
        return found.stdout.split()

    wait_for(f"the dialog “{title}”", windows)
    end = time.monotonic() + 60
    while windows():
        check(time.monotonic() < end, f"the dialog “{title}” did not take the path {path}")
        window = windows()[0]
        subprocess.run(["xdotool", "windowfocus", "--sync", window], capture_output=True)
        # An open dialog shows its location entry for ctrl+L; a save dialog has its name entry focused.
        keys = ["ctrl+a"] if save else ["ctrl+l", "ctrl+a"]
        for key in keys:
            subprocess.run(["xdotool", "key", "--clearmodifiers", key], capture_output=True)
            time.sleep(0.2)
        subprocess.run(["xdotool", "type", "--clearmodifiers", "--delay", "15", path], capture_output=True)
        time.sleep(0.3)
        subprocess.run(["xdotool", "key", "--clearmodifiers", "Return"], capture_output=True)
        gone = time.monotonic() + 5
        while windows() and time.monotonic() < gone:
            time.sleep(0.2)


def case_contract(args):
    from server import ACCOUNT_TOKEN, StandIn

    os.makedirs(args.artefacts, exist_ok=True)
    for old in os.listdir(args.artefacts):
        if old.startswith("contract-") and old.endswith(".png"):
            os.remove(os.path.join(args.artefacts, old))
    scratch = tempfile.mkdtemp(prefix="tovra-contract-")
    standin = StandIn(tempfile.mkdtemp(prefix="tovra-standin-")).start()
    ca, cert, key = make_pki(tempfile.mkdtemp(prefix="tovra-pki-"), CERT_NAMES)
    tls_port = standin.serve_https(cert, key)
    driver = Driver(args.binary, env={"TOVRA_TEST_HTTP_CONNECT_TO": f"::127.0.0.1:{tls_port}",
                                      "TOVRA_TEST_HTTP_CA_FILE": ca})
    session = None
    try:
        session = driver.open_session(script_timeout=60)
        origin = session.current_url.rsplit("/", 1)[0]
        p = Page(session, origin, args.artefacts)
        wait_for("the navigation", lambda: p.text("nav.app-nav"))
        session.execute_script("localStorage.setItem('tovra.serviceBase', arguments[0]);"
                               "localStorage.setItem('tovra.dataBase', arguments[1])", MAPS_ORIGIN, standin.base)

        # ---- a region, installed from the catalogue

        step("a region, installed from the catalogue")
        p.open_by_link("/maps/", "Map regions")
        p.arm("#work-message")
        p.click("#catalogue tr[data-code='gridton'] button", what="the catalogue's download button")
        kind, text = p.message("#work-message", timeout=300)
        check(kind == "done" and "is installed" in text, f"installing the region: {text}")

        # ---- preferences: a dark map, distances in miles; a vehicle; the sign-in token

        step("preferences: a dark map, distances in miles; a vehicle; the sign-in token")
        p.open_by_link("/settings/", "Settings")
        wait_for("the preferences", lambda: p.attr("#pref-fields", "disabled") is None)
        p.arm("#pref-message")
        p.choose("#pref-theme", "dark")
        p.done("#pref-message", "saving the map theme")
        p.arm("#pref-message")
        p.choose("#pref-units", "imperial")
        p.done("#pref-message", "saving the units")
        p.type("#vehicle-name", "Cargo bike")
        p.choose("#vehicle-type", "bicycle")
        p.arm("#vehicle-message")
        p.button("Add vehicle")
        p.done("#vehicle-message", "adding the vehicle")
        wait_for("the vehicle's row", lambda: p.text("#vehicles tr[data-vehicle='Cargo bike']"))
        # Edit it: the name changes, the record stays one.
        p.click("#vehicles tr[data-vehicle='Cargo bike'] button", what="the vehicle's Edit button")
        p.type("#vehicle-name", "Cargo bike Anna")
        p.arm("#vehicle-message")
        p.button("Save changes")
        p.done("#vehicle-message", "editing the vehicle")
        wait_for("the edited vehicle", lambda: p.text("#vehicles tr[data-vehicle='Cargo bike Anna']"))
        check(len(session.find_elements("css selector", "#vehicles tbody tr")) == 1, "an edit keeps one vehicle")
        p.type("#token-input", "not a token")
        p.arm("#token-message")
        p.button("Save token")
        kind, text = p.message("#token-message")
        check(kind == "error" and "without spaces" in text, f"a malformed token is refused: {text}")
        p.type("#token-input", ACCOUNT_TOKEN)
        p.arm("#token-message")
        p.button("Save token")
        p.done("#token-message", "saving the token")
        p.wait_text("the token's state", "#token-status", "has your sign-in token")
        p.shot("settings")

        # ---- My area: the alert history, read with the token

        step("My area: the alert history, read with the token")
        p.open_by_link("/local/", "My area")
        p.wait_text("the alert history", "#history", "Flood warning for your area")
        check(f"Bearer {ACCOUNT_TOKEN}" in standin.history_authorizations,
              f"the alert history's request carries the token: {standin.history_authorizations}")

        # ---- the map: dark, a route with the vehicle's costing, a pin, a saved trip

        step("the map: dark, a route with the vehicle's costing, a pin, a saved trip")
        p.click("nav.app-nav a[href='/dashboard/']", what="the map link")
        wait_for("the map to draw", lambda: p.js("return document.body.dataset.mapState") == "idle",
                 timeout=180)
        check(p.js("return document.body.dataset.mapTheme") == "dark", "the map's theme")
        dark = p.shot("dark-map")
        canvas = p.js(CANVAS, "#map", asynchronous=True)
        check(canvas and canvas["brightness"] < 110, f"the dark map is dark: {canvas} (see {dark})")
        p.type("#search-input", "250 Main Street")
        p.click("#search-form button[type=submit]", what="Search")
        wait_for("address results", lambda: "250 Main Street" in (p.text("#search-results") or ""))
        p.click(xpath="//li[contains(@class,'result')][contains(., '250 Main Street')]//button[text()='From here']",
                what="From here")
        p.type("#search-input", "hospital")
        p.click("#search-form button[type=submit]", what="Search")
        wait_for("place results", lambda: "Hospital" in (p.text("#search-results") or ""))
        p.click(xpath="//li[contains(@class,'result')][contains(., 'Hospital')]//button[text()='To here']", what="To here")
        vehicle = wait_for("the vehicle among the travel modes", lambda: p.js(
            "const o = [...document.querySelectorAll('#route-costing option')].find(o => o.text.startsWith('Cargo bike Anna'));"
            "return o ? o.value : null"))
        p.choose("#route-costing", vehicle)
        p.click("#route-go", what="Find route")
        wait_for("the route", lambda: (p.text("#route-summary") or "")
                 or p.attr("#route-message", "data-kind") == "error", timeout=180)
        check(p.text("#route-summary"), f"a route: {p.text('#route-message')}")
        check(p.attr("#route-by", "data-costing") == "bicycle", f"the vehicle's costing: {p.text('#route-by')}")
        check(" mi" in p.text("#route-summary") or " ft" in p.text("#route-summary"),
              f"distances in miles: {p.text('#route-summary')}")
        p.type("#trip-name", "To the hospital")
        p.arm("#trip-message")
        p.button("Save trip")
        p.done("#trip-message", "saving the trip")
        wait_for("the saved trip", lambda: p.text("#trip-list li[data-trip='To the hospital']"))
        p.shot("route")
        p.type("#pin-name", "Meeting point")
        p.click("#pin-form button", what="Add pin")
        wait_for("the pin", lambda: "Meeting point" in (p.text("#pin-list") or ""))

        # ---- My places: a collection with the pin; a destination

        step("My places: a collection with the pin; a destination")
        p.open_by_link("/my-places/", "My places")
        p.type("#collection-name", "Evacuation")
        p.arm("#places-message")
        p.click("#collection-form button", what="Make collection")
        p.done("#places-message", "making the collection")
        wait_for("the collection", lambda: p.text("#collections [data-collection='Evacuation']"))
        collection = wait_for("the collection among the pin's choices", lambda: p.js(
            "const o = [...document.querySelectorAll('select[data-pin=\"Meeting point\"] option')]"
            ".find(o => o.text === 'Evacuation'); return o ? o.value : null"))
        p.choose("select[data-pin='Meeting point']", collection)
        wait_for("the pin in the collection", lambda: "Meeting point" in (
            p.text("#collections [data-collection='Evacuation']") or ""))
        # A destination is picked on the map: its place clicked, then named.
        p.click("#dest-add", what="Pick a destination on the map")
        wait_for("the map to settle", lambda: p.js(
            "const m = window.tovraMap; return !!m && document.body.dataset.mapState === 'idle' && m.loaded() && !m.isMoving()"),
            timeout=180)
        p.js("window.tovraMap.jumpTo({center: [-77.0300, 38.8990], zoom: 14.6})")
        wait_for("the map to settle", lambda: p.js("const m = window.tovraMap; return m.loaded() && !m.isMoving()"))
        x, y, w, h = p.js("const q = window.tovraMap.project([-77.0235, 38.8948]);"
                          "const r = window.tovraMap.getCanvas().getBoundingClientRect(); return [q.x, q.y, r.width, r.height]")
        from selenium.webdriver.common.action_chains import ActionChains
        ActionChains(session).move_to_element_with_offset(p.find(".maplibregl-canvas"), int(x - w / 2), int(y - h / 2)).click().perform()
        p.click(".map-popup[data-popup='point'] button[data-action='save-destination']", what="Emergency destination")
        p.type(".map-popup form[data-save='destination'] input", "City Hall shelter")
        p.choose(".map-popup form[data-save='destination'] select", "shelter")
        p.click(".map-popup form[data-save='destination'] button[type=submit]", what="Save destination")
        wait_for("the destination's symbol", lambda: p.js(
            "return !!document.querySelector(\".destination-symbol[data-destination='City Hall shelter']\")"))
        p.open_by_link("/my-places/", "My places")
        wait_for("the destination", lambda: "City Hall shelter" in (p.text("#destinations") or ""))

        # ---- QR code: made, saved as a picture, read back, saved as a shared destination

        step("QR code: made, saved as a picture, read back, saved as a shared destination")
        p.open_by_link("/qr-demo/", "QR codes")
        wait_for("the destination to share", lambda: p.js(
            "return [...document.querySelectorAll('#qr-destination option')].some(o => o.text === 'City Hall shelter')"))
        p.arm("#qr-message")
        p.button("Make QR code")
        p.done("#qr-message", "making the QR code")
        p.shot("qr")
        picture = os.path.join(scratch, "shelter-code.png")
        p.arm("#qr-message")
        p.button("Save the code as an image")
        answer_file_dialog("Save the QR code", picture, save=True)
        p.done("#qr-message", "saving the picture")
        check(os.path.getsize(picture) > 200, "the QR picture was written")
        p.button("Read a code from an image…")
        answer_file_dialog("Choose a QR code image", picture, save=False)
        wait_for("the shared destination page", lambda: p.js("return location.pathname")
                 == "/shared/destination/" and p.text("#share-name") == "City Hall shelter")
        p.arm("#share-message")
        p.shot("shared-destination")
        p.click("#share-save", what="Save the shared destination")
        p.done("#share-message", "saving the shared destination")
        p.open_by_link("/my-places/", "My places")
        wait_for("the shared copy among the destinations", lambda: (p.text("#destinations") or "").count("City Hall shelter") == 2)

        # ---- Tracks: a GPX file imported and drawn

        step("Tracks: a GPX file imported and drawn")
        gpx = os.path.join(scratch, "pond-loop.gpx")
        with open(gpx, "w") as f:
            f.write(GPX)
        p.open_by_link("/tracks/", "Tracks")
        p.arm("#tracks-message")
        p.button("Import a GPX or KML file…")
        answer_file_dialog("Choose a GPX or KML file", gpx, save=False)
        p.done("#tracks-message", "importing the GPX file")
        wait_for("the track's row", lambda: p.text("#tracks tr[data-track='Pond loop']"))
        p.click(xpath="//tr[@data-track='Pond loop']//button[text()='Show on map']", what="Show on map")
        wait_for("the track drawn", lambda: p.js("return document.body.dataset.trackShown") == "Pond loop",
                 timeout=180)
        track = p.shot("track")
        drawn = p.js(CANVAS, "#track-map", asynchronous=True)
        check(drawn and drawn["red"] > 30, f"the track's line on the map: {drawn} (see {track})")

        # ---- Regions: removed softly and restored; updated after the service raised its version

        step("Regions: removed softly and restored; updated after the service raised its version")
        p.open_by_link("/maps/", "Map regions")
        p.open_by_link("/maps/manage/", "Manage map regions")
        p.arm("#manage-message")
        p.click("#active tr[data-code='gridton'] button[data-action='remove']", what="Remove")
        p.done("#manage-message", "removing the region")
        wait_for("the removed region", lambda: p.text("#removed tr[data-code='gridton']"))
        check(not p.text("#active tr[data-code='gridton']"), "a removed region is no longer on the map")
        p.arm("#manage-message")
        p.click("#removed tr[data-code='gridton'] button[data-action='restore']", what="Restore")
        p.done("#manage-message", "restoring the region")
        wait_for("the restored region", lambda: p.text("#active tr[data-code='gridton']"))
        p.shot("manage")
        zips_before = standin.requests.count("/address/addr_gridton.zip")
        p.open_by_link("/maps/", "Map regions")
        p.open_by_link("/maps/updates/", "Map updates")
        wait_for("the region up to date", lambda: p.attr("#updates tr[data-code='gridton']", "data-state") == "current")
        urllib.request.urlopen(urllib.request.Request(standin.base + "/_control/raise-version", method="POST"),
                               timeout=30).close()
        p.button("Check again")
        wait_for("the update offered", lambda: p.attr("#updates tr[data-code='gridton']", "data-state") == "update")
        p.arm("#updates-message")
        p.click("#updates tr[data-code='gridton'] button[data-action='update']", what="Update")
        kind, text = p.message("#updates-message", timeout=300)
        check(kind == "done" and "was updated" in text, f"updating the region: {text}")
        wait_for("the updated region", lambda: p.attr("#updates tr[data-code='gridton']", "data-state") == "current"
                 and "version 2" in (p.text("#updates tr[data-code='gridton']") or ""))
        check(standin.requests.count("/address/addr_gridton.zip") > zips_before, "the update fetched fresh search data")

        # ---- addresses without a page

        step("addresses without a page")
        for path in ("/storms/", "/no-such-route/"):
            session.get(origin + path)
            wait_for(f"the not-found page at {path}", lambda: p.text("h1") == "Page not found")
        p.shot("not-found")

        # ---- a restart: every record is still there

        step("a restart: every record is still there")
        end_program(session, args.binary)
        # A new program finding the old one's name still held would hand itself over to it.
        wait_for("the program's name on the session bus to be free", lambda: not bus_name_owned(APP_ID))
        session = driver.open_session(script_timeout=60)
        p = Page(session, origin, args.artefacts)
        p.open_by_link("/settings/", "Settings")
        wait_for("the kept theme", lambda: p.js("return document.getElementById('pref-theme').value") == "dark")
        wait_for("the kept vehicle", lambda: p.text("#vehicles tr[data-vehicle='Cargo bike Anna']"))
        p.wait_text("the kept token", "#token-status", "has your sign-in token")
        history_requests = len(standin.history_authorizations)
        p.open_by_link("/local/", "My area")
        p.wait_text("the alert history after a restart", "#history", "Flood warning for your area")
        check(standin.history_authorizations[history_requests:].count(f"Bearer {ACCOUNT_TOKEN}") >= 1,
              "the kept token is handed over again")
        p.click("nav.app-nav a[href='/dashboard/']", what="the map link")
        wait_for("the map to draw", lambda: p.js("return document.body.dataset.mapState") == "idle",
                 timeout=180)
        p.click(xpath="//li[@data-trip='To the hospital']//button[text()='Show']", what="the trip's Show button")
        p.wait_text("the re-opened trip", "#route-summary", "To the hospital")
        check(p.attr("#route-by", "data-costing") == "bicycle", f"the trip's way of travel: {p.text('#route-by')}")
        check(p.attr("#trip-form", "hidden") is not None, "a re-opened trip is not offered for saving again")
        check("Hospital" in (p.text("#route-to") or ""), f"the trip's destination: {p.text('#route-to')}")
        wait_for("the trip's line", lambda: (p.js(CANVAS, "#map", asynchronous=True) or {}).get("red", 0) > 30)
        p.shot("reopened-trip")
        p.open_by_link("/my-places/", "My places")
        wait_for("the kept collection", lambda: "Meeting point" in (p.text("#collections [data-collection='Evacuation']") or ""))
        check((p.text("#destinations") or "").count("City Hall shelter") == 2, "the kept destinations")
        p.open_by_link("/tracks/", "Tracks")
        wait_for("the kept track", lambda: p.text("#tracks tr[data-track='Pond loop']"))
        # Rename the track: the same record changes.
        p.click(xpath="//tr[@data-track='Pond loop']//button[text()='Rename']", what="Rename")
        p.type("#tracks tr[data-track='Pond loop'] input", "Pond loop, evening")
        p.click("#tracks tr[data-track='Pond loop'] form button", what="Save the name")
        wait_for("the renamed track", lambda: p.text("#tracks tr[data-track='Pond loop, evening']"))
        check(len(session.find_elements("css selector", "#tracks tbody tr")) == 1, "a rename keeps one track")
        p.click("footer a[href='/status/']", what="the status link")
        wait_for("the status page", lambda: p.text("h1") == "Status")
        p.wait_text("the installed data's version", "#status-regions tr[data-code='gridton']", "2")
        p.shot("status")
        folder = wait_for("the data folder", lambda: (p.text("#status-folder") or "").startswith("/") and p.text("#status-folder"))
        region_files = [os.path.join(folder, f) for f in (
            "map-tiles/gridton.pmtiles", "search-db/addr_gridton.db", "search-db/poi_gridton.db",
            "routing-tiles/_manifests/gridton.json")]
        check(all(os.path.exists(f) for f in region_files), f"the region's files: {region_files}")
        # Forgetting the interface's data on this device clears the kept token, after a confirmation.
        p.open_by_link("/settings/", "Settings")
        p.wait_text("the kept token", "#token-status", "has your sign-in token")
        p.button("Forget this device’s interface data")
        p.arm("#forget-message")
        p.button("Yes, forget")
        p.done("#forget-message", "forgetting the interface's data")
        p.wait_text("the token gone", "#token-status", "No sign-in token is kept")
        wait_for("the vehicle stays", lambda: p.text("#vehicles tr[data-vehicle='Cargo bike Anna']"))

        # ---- a region deleted for good takes its map, search and routing files with it
        step("a region deleted for good")
        p.open_by_link("/maps/", "Map regions")
        p.open_by_link("/maps/manage/", "Manage map regions")
        p.click("#active tr[data-code='gridton'] button[data-action='delete']", what="Delete for good")
        wait_for("the confirmation", lambda: "Click again" in (p.text("#active tr[data-code='gridton']") or ""))
        p.arm("#manage-message")
        p.click("#active tr[data-code='gridton'] button[data-action='delete']", what="Delete for good, confirmed")
        p.done("#manage-message", "deleting the region for good")
        wait_for("the region gone", lambda: not p.text("#active tr[data-code='gridton']") and p.attr("#active-empty", "hidden") is None)
        left = [f for f in region_files if os.path.exists(f)]
        check(not left, f"files left behind by a deleted region: {left}")
        print(f"contract: passed; history requests {len(standin.history_authorizations)}")
    except BaseException:
        sys.stderr.write(driver.output(last=20000))
        if session is not None:
            try:
                session.save_screenshot(os.path.join(args.artefacts, "contract-failure.png"))
                sys.stderr.write("\npage text:\n" + str(session.execute_script("return document.body.innerText")) + "\n")
            except Exception:
                pass
        raise
    finally:
        quit_quietly(session)
        driver.stop()
        standin.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--artefacts", required=True)
    parser.add_argument("--inner", action="store_true")
    args = parser.parse_args()
    args.artefacts = os.path.abspath(args.artefacts)
    if not args.inner:
        return run_outer(__file__, ["--binary", args.binary, "--artefacts", args.artefacts], prefix="tovra-contract-")
    case_contract(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
