#!/usr/bin/env python3
"""Every page, reached by clicks from the start page, in the light and the dark theme, in the real
main window (WebKitWebDriver under its own Xvfb and D-Bus): a screenshot of each is kept as
build/e2e-artefacts/page-<name>-<theme>.png, every visible text on it reads at 4.5:1 or more
against what lies behind it, and at 800 x 600 its navigation stays on one line.

The map page is also seen in use in each theme: the popup of a clicked point, a pin and an emergency
destination saved at clicked points, the popup of the pin, a route to it with its start and arrival
marked and its turn list, and the popup of a step (map-<view>-<theme>.png, every text checked alike).

The not-found pages have no link: they are what an unknown address shows, so they are opened by
address. The shared-place pages open from a code pasted on the QR page, as a person receives one.
"""
import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from harness import check, quit_quietly, run_outer, wait_for  # noqa: E402
from map_window_test import SHELTER, SQUARE, START, TANK, WELL, MapPage  # noqa: E402
from ux_support import (Page, audit_text_contrast, choose_theme, click_link, install_region, point_at_standin,  # noqa: E402
                        settle, start)

STARTED = time.monotonic()

PIN_CODE = "tovra-maps:pin?v=1&name=Meeting+point&lat=38.900000&lon=-77.030000&category=CUSTOM"
DESTINATION_CODE = "tovra-maps:destination?v=1&name=Grid+Pond+shelter&lat=38.894800&lon=-77.023500&category=shelter"

# name, how to reach it (a link's address from the page before, or an action), what shows it is ready.
PAGES = [
    ("start", None, "#app-version:not(:empty)"),
    ("map", "/dashboard/", None),
    ("regions", "/maps/", "#catalogue tbody tr"),
    ("regions-manage", "/maps/manage/", "#active tbody tr"),
    ("regions-updates", ("via", "/maps/", "/maps/updates/"), "#updates tbody tr"),
    ("my-places", "/my-places/", None),
    ("pins", "/pins/", None),
    ("favourites", "/favorites/", None),
    ("markers", "/markers/", None),
    ("my-area", "/local/", "#events li"),
    ("emergency-tips", "/emergency-tips/", None),
    ("tracks", "/tracks/", None),
    ("settings", "/settings/", "#pref-fields:not([disabled])"),
    ("import-export", "/import-export/", None),
    ("qr-codes", "/qr-demo/", None),
    ("shared-pin", ("paste", PIN_CODE, "/shared/pin/"), None),
    ("shared-destination", ("paste", DESTINATION_CODE, "/shared/destination/"), None),
    ("first-steps", "/onboarding/", None),
    ("help", "/help/", None),
    ("questions", "/faq/", None),
    ("status", "/status/", "#status-regions tbody tr"),
    ("data-sources", "/data-sources/", None),
    ("changes", "/changelog/", None),
    ("about", "/about/", "#app-version:not(:empty)"),
    ("privacy", "/privacy/", None),
    ("not-found", ("address", "/404/"), None),
    ("unknown-address", ("address", "/no-such-page/"), None),
]


def step(text):
    print(f"[{time.monotonic() - STARTED:6.1f}s] {text}", flush=True)


def settled_messages(page):
    """No message of the page is still "busy" (a page that is still asking shows its answer next)."""
    return page.js("return !document.querySelector('.message[data-kind=\"busy\"]:not([hidden])')")


def visit(page, name, how, ready):
    if how is None:
        click_link(page, "/")
    elif isinstance(how, str):
        click_link(page, how)
    elif how[0] == "via":
        click_link(page, how[1])
        click_link(page, how[2])
    elif how[0] == "paste":
        click_link(page, "/qr-demo/")
        page.type("#qr-paste", how[1])
        page.button("Open")
        wait_for(f"the page {how[2]}", lambda: page.js("return location.pathname") == how[2] and page.text("nav.app-nav"))
    else:
        page.s.get(page.origin + how[1])
        wait_for(f"the page {how[1]}", lambda: page.text("h1") == "Page not found")
    if name == "map":
        wait_for("the map to draw", lambda: page.js("return document.body.dataset.mapState") == "idle", timeout=90)
    if ready:
        wait_for(f"{name} ready ({ready})", lambda: page.js("return !!document.querySelector(arguments[0])", ready), timeout=90)
    wait_for(f"{name}: its messages settled", lambda: settled_messages(page), timeout=90)


# Where each theme's pin and emergency destination are saved (grid crossings of the stand-in's region).
SPOTS = {"light": (TANK, SHELTER), "dark": (WELL, SQUARE)}


def map_in_use(p, m, theme, saved):
    """The map page's own pieces in one theme: popups, pin and destination marks, the route panel."""
    views = 0

    def view(name):
        nonlocal views
        settle(p)
        path = os.path.join(p.artefacts, f"map-{name}-{theme}.png")
        p.s.save_screenshot(path)
        saved.append(os.path.basename(path))
        views += audit_text_contrast(p, f"the map's {name} ({theme})")

    click_link(p, "/dashboard/")
    m.settled(timeout=180)
    m.jump(-77.0300, 38.8990, 14.6)
    pin, shelter = f"Water tank {theme}", f"School shelter {theme}"
    # Each theme its own free spots: a click on the other theme's pin would open the pin's popup.
    pin_at, shelter_at = SPOTS[theme]

    m.click_map(*pin_at)
    m.popup("point")
    view("point-popup")
    m.popup_button("point", "save-pin")
    form = m.popup("point") + " form[data-save='pin']"
    m.type(f"{form} input", pin)
    view("save-pin")
    m.click(f"{form} button[type=submit]", what="Save pin")
    marker = f".maplibregl-marker[data-pin='{pin}']"
    wait_for(f"the pin {pin}", lambda: m.text(f"#pin-list li[data-pin='{pin}']") and m.js("return !!document.querySelector(arguments[0])", marker))

    m.point_action(*shelter_at, "save-destination")
    form = m.popup("point") + " form[data-save='destination']"
    m.type(f"{form} input", shelter)
    m.choose(f"{form} select", "shelter")
    m.click(f"{form} button[type=submit]", what="Save destination")
    wait_for("the destination's symbol", lambda: m.js("return !!document.querySelector(arguments[0])",
                                                      f".destination-symbol[data-destination='{shelter}']"))

    m.point_action(*START, "from")
    m.marker_popup(marker, "pin")
    view("pin-popup")
    m.popup_button("pin", "to")
    summary, message = m.route()
    check(summary, f"a route to the pin ({theme}): {message}")
    wait_for("the route's ends marked", lambda: m.js("return document.querySelectorAll('.route-end-marker').length") == 2)
    m.settled()
    view("route")
    m.click("#route-maneuvers li[data-step='1']", what="the second step")
    m.popup("step")
    m.settled()
    view("step-popup")
    return views


def case_pages(args):
    os.makedirs(args.artefacts, exist_ok=True)
    for old in os.listdir(args.artefacts):
        if old.startswith(("page-", "map-")) and old.endswith(("-light.png", "-dark.png")):
            os.remove(os.path.join(args.artefacts, old))
    standin, driver, _ = start(args)
    session = None
    saved = []
    try:
        session = driver.open_session(script_timeout=60)
        origin = session.current_url.rsplit("/", 1)[0]
        p = Page(session, origin, args.artefacts)
        session.set_window_size(1280, 800)
        wait_for("the navigation", lambda: p.text("nav.app-nav"))
        point_at_standin(session, standin)
        step("a region, so that the map and the region pages have something to show")
        click_link(p, "/maps/")
        kind, text = install_region(p, "gridton", "Gridton (test region)")
        check(kind == "done", f"installing the region: {text}")

        checked = 0
        for theme in ("light", "dark"):
            step(f"every page in the {theme} theme")
            choose_theme(p, theme)
            for name, how, ready in PAGES:
                visit(p, name, how, ready)
                check(p.js("return document.documentElement.dataset.theme") == theme, f"{name} in the {theme} theme")
                settle(p)
                path = os.path.join(args.artefacts, f"page-{name}-{theme}.png")
                session.save_screenshot(path)
                saved.append(os.path.basename(path))
                checked += audit_text_contrast(p, f"{name} ({theme})")
            step(f"the map in use in the {theme} theme")
            checked += map_in_use(p, MapPage(session, origin, args.artefacts), theme, saved)

        step("every page's navigation on one line at 800 x 600")
        session.set_window_size(800, 600)
        wait_for("the small window", lambda: p.js("return window.innerWidth") <= 800)
        for name, how, ready in PAGES:
            visit(p, name, how, ready)
            nav = wait_for(f"{name}: the navigation fitted", lambda: p.js("""
                const n = document.querySelector('nav.app-nav');
                if (!n || n.dataset.fitted === undefined) return null;
                const middles = Array.from(n.querySelectorAll(':scope > *, .nav-links a')).filter((e) => e.getClientRects().length)
                  .map((e) => e.getBoundingClientRect().top + e.getBoundingClientRect().height / 2);
                return {spread: Math.max(...middles) - Math.min(...middles), height: n.getBoundingClientRect().height,
                        overflow: n.scrollWidth - n.clientWidth};"""))
            check(nav["spread"] <= 4 and nav["height"] < 56 and nav["overflow"] <= 0, f"{name}: the navigation at 800 x 600: {nav}")
        print(f"pages: {len(saved)} screenshots, {checked} texts checked for contrast: " + ", ".join(saved))
    except BaseException:
        sys.stderr.write(driver.output(last=20000))
        if session is not None:
            try:
                session.save_screenshot(os.path.join(args.artefacts, "pages-failure.png"))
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
        return run_outer(__file__, ["--binary", args.binary, "--artefacts", args.artefacts], prefix="tovra-pages-",
                         drop=("TOVRA_TEST_SERVICE_ORIGIN", "XDG_DOWNLOAD_DIR"))
    case_pages(args)
    print("pages: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
