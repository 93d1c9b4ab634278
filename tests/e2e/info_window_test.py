#!/usr/bin/env python3
"""Knowing what is going on, in the real main window (WebKitWebDriver under its own Xvfb and D-Bus),
driven by clicks, with the stand-in services on loopback:

  - the first-start hint and the map's street labels read at 4.5:1 or more, measured in screenshots
    (light and dark);
  - a region's full size before it downloads; its download shows bytes, percent and the time left
    from the program's progress events; afterwards the catalogue says "Installed", and "Update" once
    the catalogue has a newer edition;
  - "My area" shows event times in local time, keeps the events it saw and shows them once the
    service is gone, with the time they were fetched; the offline indicator follows the service;
    a "disaster-alert" payload with markup shows as text;
  - errors say what to do: an empty answer from the data host, routing data that could not be had,
    and the route that then cannot be found; the original text is on a details line;
  - the export goes through the save dialog into the Downloads folder and says where the file went;
  - at 800 x 600 the navigation stays on one line and the map's side panel folds away; "/" and
    Ctrl+K lead to the search box, Escape closes the "More" menu, a search puts the focus on its results.
"""
import argparse
import json
import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from harness import check, quit_quietly, run_outer, wait_for  # noqa: E402
from ux_support import (AA, Page, answer_save_dialog, choose_theme, click_link, hex_rgb, install_region,  # noqa: E402
                        label_contrast, point_at_standin, rect_of, screenshot, settle, start, text_contrast_in)

STARTED = time.monotonic()
MIB = 1024 * 1024
SIZE = re.compile(r"^([\d.]+) (B|KB|MB) of ([\d.]+) (KB|MB) \((\d+)%\)")
UNITS = {"B": 1, "KB": 1024, "MB": MIB}


def step(text):
    print(f"[{time.monotonic() - STARTED:6.1f}s] {text}", flush=True)


# Every text the progress line shows while a download runs, recorded in the page as it changes.
RECORD_PROGRESS = """
window.__progress = [];
new MutationObserver(() => {
  const e = document.querySelector('.progress-text');
  if (e && e.textContent && window.__progress[window.__progress.length - 1] !== e.textContent) window.__progress.push(e.textContent);
}).observe(document.body, {subtree: true, childList: true, characterData: true});
return true;
"""

MARKUP = '<img src=x onerror="window.__injected = 1">Flood <b>now</b>\u001b[31m'


def shot(page, artefacts, name):
    settle(page)
    path = os.path.join(artefacts, f"info-{name}.png")
    page.s.save_screenshot(path)
    return path


def street_label_contrast(page, artefacts, theme):
    """The street labels on the map, measured in a screenshot against their halos and the ground."""
    from selenium.webdriver.common.keys import Keys
    click_link(page, "/dashboard/")
    wait_for("the map to draw", lambda: page.js("return document.body.dataset.mapState") == "idle", timeout=90)
    style = page.js("""
        const done = arguments[arguments.length - 1];
        fetch('http://localfile.localhost/offline-styles/offline-base-' + arguments[0] + '.json', {cache: 'no-store'})
          .then((r) => r.json()).then((s) => done(s.layers.filter((l) => /roads_labels_(minor|major)$/.test(l.id))
          .map((l) => l.paint['text-color'])), (e) => done(String(e)));""", theme, asynchronous=True)
    check(isinstance(style, list) and style, f"the street label colours of the {theme} style: {style}")
    # Street level, at an address of the grid: "Show" on a search result.
    page.type("#search-input", "250 Main Street")
    page.find("#search-input").send_keys(Keys.ENTER)
    wait_for("the address", lambda: page.js("return document.getElementById('search-results').dataset.query") == "250 Main Street")
    page.click(xpath="(//li[contains(@class,'result')])[1]//button[normalize-space(.)='Show']", what="“Show” of the address")
    box = rect_of(page, "#map")
    # The middle of the map, away from its controls and scale.
    w, h = box[2] - box[0], box[3] - box[1]
    middle = (box[0] + w // 5, box[1] + h // 5, box[2] - w // 5, box[3] - h // 5)
    last = [None]

    def still():
        # The camera has stopped and the labels have faded in when two pictures in a row agree.
        now = screenshot(page.s).crop(middle).tobytes()
        same, last[0] = now == last[0], now
        return same
    wait_for("the map to settle at the address", still, timeout=60, interval=0.7)
    path = shot(page, artefacts, f"labels-{theme}")
    image = screenshot(page.s)
    worst, pixels = min(label_contrast(image, middle, hex_rgb(colour), theme == "dark") for colour in set(style))
    check(pixels >= 30, f"street labels drawn in the {theme} map: {pixels} pixels of {style} (see {path})")
    check(worst >= AA, f"street labels in the {theme} map read at {worst:.2f}:1 (see {path})")
    return worst


def case_info(args):
    os.makedirs(args.artefacts, exist_ok=True)
    standin, driver, downloads = start(args, second_region=True)
    # A map large enough that its download reports progress several times over.
    map_file = os.path.join(standin.root, "map-tiles", "gridton.pmtiles")
    with open(map_file, "ab") as f:
        f.write(b"\0" * (3 * MIB - os.path.getsize(map_file)))
    standin.entry["size_bytes"] = os.path.getsize(map_file)
    entry = standin.entry
    session = None
    figures = []
    try:
        session = driver.open_session(script_timeout=60)
        origin = session.current_url.rsplit("/", 1)[0]
        p = Page(session, origin, args.artefacts)
        session.set_window_size(1280, 800)
        wait_for("the navigation", lambda: p.text("nav.app-nav"))
        point_at_standin(session, standin)

        step("the first-start hint, measured in a screenshot")
        p.wait_text("the first-start hint", "#landing-message", "No map is installed yet")
        path = shot(p, args.artefacts, "landing-hint")
        measured, background, text = text_contrast_in(screenshot(session), rect_of(p, "#landing-message"))
        check(measured >= AA, f"the first-start hint reads at {measured:.2f}:1 ({text} on {background}, see {path})")
        figures.append(f"hint {measured:.1f}:1")
        wait_for("the indicator online", lambda: p.attr("#online-status", "data-state") == "online")

        step("a region's full size, its download with progress, then “Installed” and “Update”")
        click_link(p, "/maps/")
        row = "#catalogue tr[data-code='gridton']"
        wait_for("the catalogue", lambda: p.attr(row, "data-state") == "available")
        size = p.text(f"{row} td:nth-child(2)")
        whole = entry["size_bytes"] + entry["search_size_bytes"] + entry["routing_size_bytes"]
        shown = re.match(r"^([\d.]+) MB \(map [\d.]+ MB, search [\d.]+ KB, routing [\d.]+ KB\)$", size)
        check(shown and abs(float(shown.group(1)) - whole / MIB) < 0.06, f"the full size {whole} shown as {size!r}")
        standin.slow = (64 * 1024, 0.05)
        check(p.js(RECORD_PROGRESS), "recording the progress line")
        kind, message = install_region(p, "gridton", "Gridton (test region)")
        standin.slow = None
        check(kind == "done" and message == "Gridton (test region) is installed.", f"installing: {kind} {message!r}")
        seen = p.js("return window.__progress")
        shares = [(m, int(m.group(5))) for m in (SIZE.match(t) for t in seen) if m]
        check(any(0 < share < 100 for _, share in shares), f"bytes and percent during the download: {seen}")
        check([s for _, s in shares] == sorted(s for _, s in shares), f"the percentage only grows: {seen}")
        for m, share in shares:
            done, total = float(m.group(1)) * UNITS[m.group(2)], float(m.group(3)) * UNITS[m.group(4)]
            # Both sizes are rounded to one decimal, the share is not.
            slack = 100 * (0.05 * UNITS[m.group(2)] / total + 0.05 * UNITS[m.group(4)] * done / total ** 2) + 1
            check(abs(total - whole) < 0.06 * MIB and abs(done / total * 100 - share) <= slack, f"a progress line adds up: {m.group(0)}")
        check(any(re.search(r"(about \d+ min|less than a minute|almost done)( left)?$", t) for t in seen),
              f"the time left during the download: {seen}")
        figures.append(f"{len(seen)} progress lines")
        wait_for("“Installed” in the catalogue", lambda: p.attr(row, "data-state") == "installed")
        check(p.text(f"{row} td:last-child") == "Installed" and not p.js(f"return document.querySelectorAll(\"{row} button\").length"),
              f"the installed region is not offered again: {p.text(row)!r}")
        shot(p, args.artefacts, "regions-installed")
        standin.version += 1
        p.button("Refresh the list")
        wait_for("“Update” in the catalogue", lambda: p.attr(row, "data-state") == "update")
        check(p.text(f"{row} button") == "Update", f"the newer edition is offered as an update: {p.text(row)!r}")

        step("events in local time, then kept and shown offline with the time they were fetched")
        click_link(p, "/local/")
        p.wait_text("the events", "#events-message", "event(s) near your regions")
        when = p.text("#events li[data-id='evt-1'] .when")
        local = p.js("return new Intl.DateTimeFormat(undefined, {dateStyle: 'medium', timeStyle: 'short'})"
                     ".format(new Date('2026-01-01T00:00:00Z'))")
        check(local in when and "2026-01-01T" not in when, f"the event's time in local time ({local}): {when!r}")
        # The alert loop's payload carries the service's text as sent: it shows as text.
        payload = {"event": {"id": "evt-markup", "event_type": "flood", "title": MARKUP, "description": MARKUP, "severity": 4,
                             "latitude": 38.9, "longitude": -77.03, "magnitude": None, "source": "stand-in",
                             "event_time": "2026-01-02T00:00:00Z", "created_at": "2026-01-02T00:00:00Z"},
                   "notification_title": MARKUP, "notification_body": MARKUP}
        p.js("window.__TOVRA__.event.emit('disaster-alert', arguments[0])", payload)
        wait_for("the announced event", lambda: p.text("#events li[data-id='evt-markup'] .title") == MARKUP)
        check(p.text("#events li[data-id='evt-markup'] .description") == MARKUP, "the description as text")
        check(not p.js("return document.querySelectorAll('#events img, #events b').length") and not p.js("return window.__injected"),
              "no markup of the payload reached the page")

        standin.offline = True
        click_link(p, "/local/")
        wait_for("the indicator offline", lambda: p.attr("#online-status", "data-state") == "offline")
        wait_for("the kept events", lambda: p.attr("#events-message", "data-offline") == "yes")
        offline = p.text("#events-message")
        check(offline.startswith("You are offline. Shown: the 2 event(s) fetched ") and "checked again when the service can be reached" in offline,
              f"the offline message: {offline!r}")
        check(p.text("#events li[data-id='evt-1'] .title") == "Flood warning for Gridton", "the kept event is shown offline")
        check(p.text("#events li[data-id='evt-markup'] .title") == MARKUP, "the announced event was kept too")
        check("Offline" in p.text("#online-status"), f"the indicator says so: {p.text('#online-status')!r}")
        shot(p, args.artefacts, "offline-events")
        standin.offline = False
        p.click("#online-status", what="the indicator, to check again")
        wait_for("the indicator online again", lambda: p.attr("#online-status", "data-state") == "online")
        wait_for("the events checked again", lambda: p.attr("#events-message", "data-kind") == "done")

        step("errors that say what to do")
        click_link(p, "/maps/")
        riverton = "#catalogue tr[data-code='riverton']"
        wait_for("the second region", lambda: p.attr(riverton, "data-state") == "available")
        standin.empty_files = True
        kind, message = install_region(p, "riverton", "Riverton (test region)")
        standin.empty_files = False
        check(kind == "error" and message.startswith(
            "Riverton (test region) was not installed. The data host did not send the map of Riverton (test region): try again later."),
            f"an empty answer from the data host: {message!r}")
        check(p.text("#work-message .detail-line") == "Details: the answer was empty", f"its details line: {message!r}")
        shot(p, args.artefacts, "error-empty-answer")
        standin.withheld = ["/routing/"]
        kind, message = install_region(p, "riverton", "Riverton (test region)")
        standin.withheld = []
        check(kind == "error" and message.startswith("Riverton (test region) is installed. Routing data could not be installed, "
                                                     "so routes in Riverton (test region) will not work yet: download the region again"),
              f"routing data that could not be had: {message!r}")
        check((p.text("#work-message .detail-line") or "").startswith("Details: "), "the reason on the details line")

        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.keys import Keys
        click_link(p, "/dashboard/")
        wait_for("the map to draw", lambda: p.js("return document.body.dataset.mapState") == "idle", timeout=90)
        for typed, name, end in (("150 hudson ave", "150 Hudson Avenue", "From here"), ("Riverton Fire", "Riverton Fire Station", "To here")):
            p.type("#search-input", typed)
            p.find("#search-input").send_keys(Keys.ENTER)
            wait_for(f"results for {typed!r}", lambda: p.js("return document.getElementById('search-results').dataset.query") == typed)
            if end == "From here":
                # The search puts the focus on its first result.
                check(p.js("return document.activeElement.matches('#search-results li.result')"), "the focus on the results")
            p.click(xpath=f"(//li[contains(@class,'result')][.//div[@class='name'][normalize-space(.)='{name}']])[1]//button[normalize-space(.)='{end}']",
                    what=f"“{end}” of {name}")
        p.arm("#route-message")
        p.click("#route-go", what="Find route")
        kind, message = p.message("#route-message", kinds=("error",), timeout=120)
        # Not a route over the first region's roads, which the engine would snap both ends to.
        check(message == "No route. Routing data for this area is not installed: reinstall the region.",
              f"a route where routing data is missing: {message!r}")
        check(not p.js("return document.querySelectorAll('#route-maneuvers li').length"), "no turns of another region's roads")
        shot(p, args.artefacts, "error-routing")

        step("the export into the Downloads folder")
        click_link(p, "/import-export/")
        p.arm("#export-message")
        p.click("#export", what="Save my places to a file")
        answer_save_dialog("Save my places")
        saved = p.done("#export-message", "the export")
        file = os.path.join(downloads, f"tovra-places-{time.strftime('%Y-%m-%d', time.gmtime())}.json")
        check(saved.endswith(f" to {file}.") and saved.startswith("Saved "), f"the export says where it went ({file}): {saved!r}")
        with open(file) as f:
            check(json.load(f)["format"] == "tovra-places-1", "the exported file")

        step("800 x 600: one line of navigation, a side panel that folds away; the keyboard")
        session.set_window_size(800, 600)
        wait_for("the small window", lambda: p.js("return window.innerWidth") <= 800)
        click_link(p, "/local/")
        wait_for("the navigation fitted", lambda: p.js("return document.querySelector('nav.app-nav').dataset.fitted") is not None)
        nav = p.js("""const n = document.querySelector('nav.app-nav');
            const middles = Array.from(n.querySelectorAll(':scope > *, .nav-links a')).filter((e) => e.getClientRects().length)
              .map((e) => e.getBoundingClientRect().top + e.getBoundingClientRect().height / 2);
            const shown = Array.from(n.querySelectorAll('.nav-links a')).map((a) => a.getAttribute('href'));
            const more = Array.from(n.querySelectorAll('.nav-menu a')).map((a) => a.getAttribute('href'));
            return {height: n.getBoundingClientRect().height, spread: Math.max(...middles) - Math.min(...middles), overflow: n.scrollWidth - n.clientWidth,
                    clipped: Array.from(n.querySelectorAll('.nav-links a')).filter((a) => a.getBoundingClientRect().right > n.querySelector('.nav-links').getBoundingClientRect().right + 1).length,
                    shown, more};""")
        check(nav["spread"] <= 4 and nav["height"] < 56 and nav["overflow"] <= 0 and nav["clipped"] == 0, f"the navigation at 800 x 600: {nav}")
        for href in ("/dashboard/", "/maps/", "/my-places/", "/local/", "/emergency-tips/", "/tracks/", "/settings/"):
            check(href in nav["shown"] + nav["more"], f"{href} reachable from the navigation at 800 x 600: {nav}")
        shot(p, args.artefacts, "small-window")
        # Ctrl+K from any page: the map's search box, ready for typing.
        ActionChains(session).key_down(Keys.CONTROL).send_keys("k").key_up(Keys.CONTROL).perform()
        wait_for("the map's search box", lambda: p.js("return location.pathname + location.hash") == "/dashboard/#search"
                 and p.js("return document.activeElement && document.activeElement.id") == "search-input")
        wait_for("the map to draw", lambda: p.js("return document.body.dataset.mapState") == "idle", timeout=90)
        width = lambda: p.js("return Math.round(document.getElementById('map').getBoundingClientRect().width)")
        before = width()
        p.click("#side-toggle", what="Hide panel")
        wait_for("the panel folded", lambda: p.attr(".map-layout > .side", "hidden") is not None and width() > before + 200)
        shot(p, args.artefacts, "small-window-folded")
        p.click("#side-toggle", what="Show panel")
        wait_for("the panel back", lambda: p.attr(".map-layout > .side", "hidden") is None and width() == before)
        # "/" from the page into the search box; Escape closes the "More" menu.
        p.js("document.activeElement.blur()")
        ActionChains(session).send_keys("/").perform()
        wait_for("“/” to reach the search box", lambda: p.js("return document.activeElement.id") == "search-input")
        check(p.js("return document.getElementById('search-input').value") == "", "“/” is not typed into the box")
        p.find("details.nav-more > summary").click()
        wait_for("the menu open", lambda: p.js("return document.querySelector('details.nav-more').open"))
        ActionChains(session).send_keys(Keys.ESCAPE).perform()
        wait_for("Escape to close the menu", lambda: not p.js("return document.querySelector('details.nav-more').open"))
        session.set_window_size(1280, 800)

        step("the street labels, measured in screenshots")
        figures.append(f"labels light {street_label_contrast(p, args.artefacts, 'light'):.1f}:1")
        choose_theme(p, "dark")
        figures.append(f"labels dark {street_label_contrast(p, args.artefacts, 'dark'):.1f}:1")
        print("info: " + "; ".join(figures))
    except BaseException:
        sys.stderr.write(driver.output(last=20000))
        if session is not None:
            try:
                session.save_screenshot(os.path.join(args.artefacts, "info-failure.png"))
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
        return run_outer(__file__, ["--binary", args.binary, "--artefacts", args.artefacts], prefix="tovra-info-",
                         drop=("TOVRA_TEST_SERVICE_ORIGIN", "XDG_DOWNLOAD_DIR"))
    case_info(args)
    print("info: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
