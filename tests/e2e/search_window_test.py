#!/usr/bin/env python3
"""Search in the real main window (WebKitWebDriver under its own Xvfb and D-Bus), as a person types.

The page installs two regions of the stand-in data service by its own chain of commands; then, with
the service gone, what people type goes into the search box: the box offers the right suggestion
first while typing (the house number kept), and Enter or a chosen suggestion shows the right first
result with its distance from the middle of the map: abbreviations, the number after the street, an
unfinished word, a misspelling, a place, and names of the second region.
"""
import argparse
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "standin"))
from harness import Driver, check, make_pki, quit_quietly, run_outer, wait_for  # noqa: E402

MAPS_ORIGIN = "https://api.maptiles.example"
CERT_NAMES = ["tovra-maps.example", "*.tovra-maps.example", "api.maptiles.example", "*.tiles.maptiles.example",
              "*.cdn.example", "*.storage.example"]

# What the page shows now, read in one go (no element is held between polls).
STATE = """
const list = document.getElementById('search-suggestions');
const results = document.getElementById('search-results');
const texts = (root, css) => Array.from(root.querySelectorAll(css)).map((e) => e.textContent);
const message = document.getElementById('search-message');
return {
  suggestionsFor: list.hidden ? null : (list.dataset.query ?? null),
  suggestions: texts(list, 'li .name'),
  resultsFor: results.dataset.query ?? null,
  results: texts(results, 'li.result .name'),
  details: texts(results, 'li.result .detail'),
  message: message.hidden ? '' : message.textContent,
  messageKind: message.dataset.kind ?? '',
};
"""

# Typed; the first suggestion while typing; how it is chosen; the first result.
CASES = [
    ("250 main st", "250 Main Street", "enter", "250 Main Street"),
    ("Main Street 250", "250 Main Street", "enter", "250 Main Street"),
    ("250 Mai", "250 Main Street", "arrow", "250 Main Street"),
    ("Mian Street", "Main Street", "enter", "Main Street"),
    ("hospitl", "Gridton General Hospital", "click", "Gridton General Hospital"),
    ("150 hudson ave", "150 Hudson Avenue", "enter", "150 Hudson Avenue"),
    ("Riverton Fire", "Riverton Fire Station", "enter", "Riverton Fire Station"),
]


def install(session, By, text_of, code, name):
    row = f"#catalogue tr[data-code='{code}'] button"
    wait_for(f"{code} in the catalogue", lambda: session.find_elements(By.CSS_SELECTOR, row))
    session.execute_script("const b = document.querySelector(arguments[0]); b.scrollIntoView(); b.click()", row)
    wait_for(f"{name} to install", lambda: f"{name} is installed" in (text_of("#work-message") or "")
             or session.find_element(By.ID, "work-message").get_attribute("data-kind") == "error", timeout=120)
    message = text_of("#work-message")
    check(f"{name} is installed" in message, f"installing {name}: {message}")


def case_search(args):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from server import StandIn

    os.makedirs(args.artefacts, exist_ok=True)
    standin = StandIn(tempfile.mkdtemp(prefix="tovra-standin-"), second_region=True).start()
    ca, cert, key = make_pki(tempfile.mkdtemp(prefix="tovra-pki-"), CERT_NAMES)
    tls_port = standin.serve_https(cert, key)
    driver = Driver(args.binary, env={"TOVRA_TEST_HTTP_CONNECT_TO": f"::127.0.0.1:{tls_port}",
                                      "TOVRA_TEST_HTTP_CA_FILE": ca})
    session = None
    try:
        session = driver.open_session(script_timeout=60)
        origin = session.current_url.rsplit("/", 1)[0]
        text_of = lambda css: session.execute_script(
            "const e = document.querySelector(arguments[0]); return e ? e.textContent : null", css)
        wait_for("the navigation", lambda: session.find_elements(By.CSS_SELECTOR, "nav.app-nav a[href='/dashboard/']"))
        session.execute_script("localStorage.setItem('tovra.serviceBase', arguments[0]);"
                               "localStorage.setItem('tovra.dataBase', arguments[1])", MAPS_ORIGIN, standin.base)
        session.get(origin + "/maps/")
        install(session, By, text_of, "gridton", "Gridton (test region)")
        install(session, By, text_of, "riverton", "Riverton (test region)")

        standin.offline = True  # search is offline from here on
        session.get(origin + "/dashboard/")
        wait_for("the map to draw", lambda: session.execute_script("return document.body.dataset.mapState") == "idle")
        state = lambda: session.execute_script(STATE)

        for typed, suggested, how, first in CASES:
            box = session.find_element(By.ID, "search-input")
            box.clear()
            box.send_keys(typed)
            seen = wait_for(f"suggestions for {typed!r}",
                            lambda: (lambda s: s if s["suggestionsFor"] == typed and s["suggestions"] else None)(state()))
            check(seen["suggestions"][0] == suggested,
                  f"first suggestion for {typed!r}: {seen['suggestions']} (wanted {suggested!r})")
            wanted_query = typed
            if how == "enter":
                box.send_keys(Keys.ENTER)
            elif how == "arrow":
                box.send_keys(Keys.ARROW_DOWN, Keys.ENTER)
                wanted_query = suggested
            else:
                session.execute_script(
                    "document.querySelector('#search-suggestions li').dispatchEvent(new MouseEvent('mousedown', {bubbles: true, cancelable: true}))")
                wanted_query = suggested
            shown = wait_for(f"results for {typed!r}",
                             lambda: (lambda s: s if s["resultsFor"] == wanted_query
                                      or (s["messageKind"] in ("info", "error") and s["message"]) else None)(state()))
            check(shown["results"] and shown["results"][0] == first,
                  f"first result for {typed!r}: {shown['results'][:5]} / {shown['message']!r} (wanted {first!r})")
            check(shown["details"][0].endswith(" away"), f"the distance of {first!r}: {shown['details'][0]!r}")
            if how != "enter":
                check(box.get_attribute("value") == suggested, f"the chosen suggestion in the box: {box.get_attribute('value')!r}")
            check(state()["suggestionsFor"] is None, "the suggestions close once a search runs")
        session.save_screenshot(os.path.join(args.artefacts, "search-results.png"))

        # Escape closes the suggestions and leaves the text as typed.
        box = session.find_element(By.ID, "search-input")
        box.clear()
        box.send_keys("250 Mai")
        wait_for("suggestions again", lambda: state()["suggestionsFor"] == "250 Mai")
        session.save_screenshot(os.path.join(args.artefacts, "search-suggestions.png"))
        box.send_keys(Keys.ESCAPE)
        wait_for("the suggestions to close", lambda: state()["suggestionsFor"] is None)
        check(box.get_attribute("value") == "250 Mai", "Escape keeps the text")
        print("search: " + "; ".join(f"{t!r} -> {f!r}" for t, _, _, f in CASES))
    except BaseException:
        sys.stderr.write(driver.output(last=20000))
        if session is not None:
            try:
                session.save_screenshot(os.path.join(args.artefacts, "search-failure.png"))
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
        return run_outer(__file__, ["--binary", args.binary, "--artefacts", args.artefacts], prefix="tovra-search-")
    case_search(args)
    print("search: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
