#!/usr/bin/env python3
"""The interface end to end, in the real main window (WebKitWebDriver under its own Xvfb and D-Bus).

With the stand-in data service on loopback and a small region made by the test (vector tiles of a
street grid in a PMTiles archive, search databases, routing tiles): the page loads the region list
over https through the HTTP add-on (the allowed hosts routed to the stand-in's TLS port, trusting a CA
the test makes) and installs the region by its own chain of native commands, then with
the service gone draw the map (a screenshot kept as an artefact, the map area not blank), search an
address, ask for a route (a route, or the routing library's own error where it is not built in),
add a pin, restart the program and find the pin and the map again.
"""
import argparse
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "standin"))
from harness import Driver, act, check, end_program, make_pki, quit_quietly, run_outer, texts, wait_for  # noqa: E402

# The page reaches the map service and the maker's service through the HTTP add-on, which speaks only
# https to its allowed hosts: this test routes them all to the stand-in's TLS port and trusts its own CA.
MAPS_ORIGIN = "https://api.maptiles.example"
CERT_NAMES = ["tovra-maps.example", "*.tovra-maps.example", "api.maptiles.example", "*.tiles.maptiles.example",
              "*.cdn.example", "*.storage.example"]


# Counts the distinct colours of the map's canvas (sampled on a grid): a blank map has one or two.
MAP_COLOURS = """
const done = arguments[arguments.length - 1];
const canvas = document.querySelector('#map canvas');
if (!canvas) return done({err: 'no map canvas'});
const copy = document.createElement('canvas');
copy.width = canvas.width; copy.height = canvas.height;
const g = copy.getContext('2d');
g.drawImage(canvas, 0, 0);
const data = g.getImageData(0, 0, copy.width, copy.height).data;
const seen = new Set();
for (let y = 0; y < copy.height; y += 7) for (let x = 0; x < copy.width; x += 7) {
  const i = (y * copy.width + x) * 4;
  seen.add((data[i] >> 3) + ',' + (data[i + 1] >> 3) + ',' + (data[i + 2] >> 3));
}
done({colours: seen.size, width: copy.width, height: copy.height});
"""

def case_interface(args):
    from selenium.common.exceptions import ElementNotInteractableException, NoSuchElementException
    from selenium.webdriver.common.by import By
    from server import StandIn

    os.makedirs(args.artefacts, exist_ok=True)
    for old in os.listdir(args.artefacts):  # screenshots of an earlier run would mislead
        if old.startswith("interface-") and old.endswith(".png"):
            os.remove(os.path.join(args.artefacts, old))
    standin = StandIn(tempfile.mkdtemp(prefix="tovra-standin-")).start()
    ca, cert, key = make_pki(tempfile.mkdtemp(prefix="tovra-pki-"), CERT_NAMES)
    tls_port = standin.serve_https(cert, key)
    driver = Driver(args.binary, env={"TOVRA_TEST_HTTP_CONNECT_TO": f"::127.0.0.1:{tls_port}",
                                      "TOVRA_TEST_HTTP_CA_FILE": ca})
    session = None
    notes = []
    try:
        session = driver.open_session(script_timeout=60)
        origin = session.current_url.rsplit("/", 1)[0]
        text_of = lambda css: session.execute_script(
            "const e = document.querySelector(arguments[0]); return e ? e.textContent : null", css)

        # The landing page leads on to the application's pages.
        wait_for("the navigation", lambda: session.find_elements(By.CSS_SELECTOR, "nav.app-nav a[href='/dashboard/']"))
        # The catalogue and events over https through the add-on; the region's files from the plain
        # loopback origin, as the native download commands fetch them.
        session.execute_script("localStorage.setItem('tovra.serviceBase', arguments[0]);"
                               "localStorage.setItem('tovra.dataBase', arguments[1])", MAPS_ORIGIN, standin.base)

        # Install the region from the stand-in's catalogue.
        session.get(origin + "/maps/")
        catalogue_row = "#catalogue tr[data-code='gridton'] button"
        wait_for("the catalogue", lambda: session.find_elements(By.CSS_SELECTOR, catalogue_row)
                 or session.find_element(By.ID, "catalogue-message").get_attribute("data-kind") == "error")
        catalogue_text = text_of("#catalogue-message") or ""
        check(session.find_elements(By.CSS_SELECTOR, catalogue_row), f"the catalogue through the HTTP add-on: {catalogue_text}")
        check("/v1/regions" in standin.https_requests, f"the catalogue came over https: {standin.https_requests}")
        # The page chains the install itself: the map file, its checks, the record, search databases, routing.
        def install():
            button = session.find_element(By.CSS_SELECTOR, catalogue_row)
            try:
                button.click()
            except ElementNotInteractableException:
                # WebKitWebDriver may call a freshly laid out row not interactable; the page's own click
                # handler is what matters here.
                session.execute_script("arguments[0].scrollIntoView(); arguments[0].click()", button)
        act("the region's install button", install)
        wait_for("the region to install", lambda: session.find_element(By.ID, "work-message").get_attribute("data-kind")
                 in ("done", "error"), timeout=120)
        message = text_of("#work-message")
        check("is installed" in message, f"installing the region: {message}")
        notes.append("install: " + message)
        fetched = set(standin.requests)
        for path in ("/address/addr_gridton.zip", "/poi/poi_gridton.zip", "/routing/gridton_routing.tar"):
            check(path in fetched, f"the page fetched {path}: {sorted(fetched)}")
        session.get(origin + "/maps/")
        wait_for("the installed region", lambda: session.find_elements(By.CSS_SELECTOR, "#installed tr[data-code='gridton']"))
        wait_for("its routing state", lambda: "installed" in (text_of("#installed tr[data-code='gridton']") or ""))
        check("not installed" not in text_of("#installed tr[data-code='gridton']"), "the routing tiles count as installed")
        session.save_screenshot(os.path.join(args.artefacts, "interface-regions.png"))

        # The network is gone from here on.
        standin.offline = True

        def dashboard_drawn(name):
            session.get(origin + "/dashboard/")
            wait_for("the map to draw", lambda: session.execute_script("return document.body.dataset.mapState") == "idle")
            path = os.path.join(args.artefacts, name)
            session.save_screenshot(path)
            colours = session.execute_async_script(MAP_COLOURS)
            check(colours.get("colours", 0) >= 5, f"the map area is blank: {colours} (see {path})")
            return colours

        colours = dashboard_drawn("interface-map.png")

        # Address search in the region's search database.
        def search(text):
            box = session.find_element(By.ID, "search-input")
            box.clear()
            box.send_keys(text)
            session.find_element(By.CSS_SELECTOR, "#search-form button[type=submit]").click()

        def click(what, css, among=None, xpath=None):
            """Clicks the element found afresh (inside the first result whose text holds `among`)."""
            def go():
                element = session.find_element(By.CSS_SELECTOR, css)
                if among is not None:
                    element = next((e for e in session.find_elements(By.CSS_SELECTOR, css) if among in e.text), None)
                    if element is None:
                        raise NoSuchElementException(f"no {css} with {among!r}")
                if xpath:
                    element = element.find_element(By.XPATH, xpath)
                element.click()
            act(what, go)

        results = "#search-results li.result"
        act("the address search", lambda: search("250 Main Street"))
        wait_for("search results", lambda: texts(session, results) or "Nothing" in (text_of("#search-message") or ""))
        found = texts(session, results)
        check(any("250 Main Street" in t for t in found), f"address search: {found} / {text_of('#search-message')}")
        session.save_screenshot(os.path.join(args.artefacts, "interface-search.png"))
        click("the start from the first result", results, xpath=".//button[text()='From here']")

        # Nearby help by class of place.
        click("nearby shelters", ".nearby button[data-classes='shelter']")
        wait_for("shelters", lambda: any("Main Street Shelter" in t for t in texts(session, results)))

        # A place as the destination, found by its name.
        act("the place search", lambda: search("hospital"))
        wait_for("place results", lambda: any("Hospital" in t for t in texts(session, results)))
        click("the hospital as destination", results, among="Hospital", xpath=".//button[text()='To here']")
        click("the route button", "#route-go")
        wait_for("a route or the routing error", lambda: (text_of("#route-summary") or "")
                 or (session.find_element(By.ID, "route-message").get_attribute("data-kind") == "error"), timeout=90)
        summary, message = text_of("#route-summary"), text_of("#route-message")
        if summary:
            check(len(session.find_elements(By.CSS_SELECTOR, "#route-maneuvers li")) >= 2, "the maneuver list")
        else:
            # Only a build made without the routing library may answer without a route.
            check("no routing library" in message, f"routing failed: {message}")
            notes.append("route: " + message)
        session.save_screenshot(os.path.join(args.artefacts, "interface-route.png"))

        # A pin, kept across a restart.
        def name_pin():
            field = session.find_element(By.ID, "pin-name")
            field.clear()
            field.send_keys("Meeting point")
        act("the new pin's name", name_pin)
        click("the pin's save button", "#pin-form button")
        wait_for("the pin in the list", lambda: "Meeting point" in (text_of("#pin-list") or ""))

        end_program(session, args.binary)
        session = driver.open_session(script_timeout=60)
        dashboard_drawn("interface-after-restart.png")
        wait_for("the pin after a restart", lambda: "Meeting point" in (text_of("#pin-list") or ""))
        check(session.find_elements(By.CSS_SELECTOR, ".maplibregl-marker"), "the pin's marker on the map")

        # Every page opens under the policy with its navigation; the places page lists the pin.
        pages = {"/": "Tovra Maps", "/maps/": "Map regions", "/my-places/": "My places", "/tracks/": "Tracks",
                 "/settings/": "Settings", "/local/": "My area", "/import-export/": "Import and export",
                 "/onboarding/": "First steps", "/emergency-tips/": "Emergency tips", "/about/": "About Tovra Maps",
                 "/help/": "Help", "/privacy/": "Privacy", "/404/": "Page not found", "/pins/": "My places",
                 "/favorites/": "My places", "/_not-found/": "Page not found"}
        for path, title in pages.items():
            session.get(origin + path)
            wait_for(f"the page {path}", lambda: text_of("h1") == title and text_of("nav.app-nav"))
        session.get(origin + "/my-places/")
        wait_for("the pin on the places page", lambda: "Meeting point" in (text_of("#pins") or ""))
        session.get(origin + "/about/")
        wait_for("the version on the about page", lambda: text_of("#app-version") == "1.2.1")
        session.get(origin + "/settings/")
        wait_for("the settings page", lambda: (text_of("#alert-message") or "") or
                 not session.find_element(By.ID, "alert-fields").get_attribute("disabled"))
        notes.append("alert settings: " + (text_of("#alert-message") or "shown"))
        print(f"map colours {colours}; " + "; ".join(notes))
    except BaseException:
        sys.stderr.write(driver.output(last=20000))
        if session is not None:
            try:
                session.save_screenshot(os.path.join(args.artefacts, "interface-failure.png"))
                logs = session.execute_script("return document.body.innerText")
                sys.stderr.write("\npage text:\n" + str(logs) + "\n")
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
        return run_outer(__file__, ["--binary", args.binary, "--artefacts", args.artefacts], prefix="tovra-ui-")
    case_interface(args)
    print("interface: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
