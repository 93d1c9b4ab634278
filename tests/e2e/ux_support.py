"""What the real-window tests of how the interface reads need: contrast measured in screenshots and
in the page's own computed styles, and following links by clicks, the "More" menu included."""
import io
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "standin"))
from contract_window_test import Page  # noqa: E402  (waits that take a stale element as "not yet")
from harness import check, make_pki, wait_for  # noqa: E402

MAPS_ORIGIN = "https://api.maptiles.example"
CERT_NAMES = ["tovra-maps.example", "*.tovra-maps.example", "api.maptiles.example", "*.tiles.maptiles.example",
              "*.cdn.example", "*.storage.example"]
AA = 4.5


# ---------------------------------------------------------------- contrast (WCAG 2)

def luminance(rgb):
    def lin(v):
        c = v / 255
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = rgb[:3]
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b)


def ratio(a, b):
    hi, lo = sorted((luminance(a), luminance(b)), reverse=True)
    return (hi + 0.05) / (lo + 0.05)


def hex_rgb(text):
    text = text.lstrip("#")
    return tuple(int(text[i:i + 2], 16) for i in (0, 2, 4))


def screenshot(session):
    from PIL import Image
    return Image.open(io.BytesIO(session.get_screenshot_as_png())).convert("RGB")


def rect_of(page, css):
    """The element's box in screenshot pixels."""
    return page.js("const e = document.querySelector(arguments[0]); if (!e) return null;"
                   "const r = e.getBoundingClientRect(), k = window.devicePixelRatio || 1;"
                   "return [r.left * k, r.top * k, r.right * k, r.bottom * k].map(Math.round)", css)


def text_contrast_in(image, box):
    """Contrast of a block of text in a screenshot: its most common colour is the background, the
    pixels farthest from it in luminance (the cores of the glyphs) the text."""
    crop = image.crop(box)
    pixels = list(crop.getdata())
    counts = {}
    for p in pixels:
        counts[p] = counts.get(p, 0) + 1
    background = max(counts, key=counts.get)
    far = sorted(pixels, key=lambda p: abs(luminance(p) - luminance(background)), reverse=True)
    core = far[:max(5, len(far) // 50)]  # the 2 % farthest: glyph cores, not their soft edges
    text = tuple(statistics.median(p[i] for p in core) for i in range(3))
    return ratio(text, background), background, text


def label_contrast(image, box, text_rgb, dark):
    """Contrast of map labels drawn in `text_rgb`: the cores of their glyphs (the pixels of that
    colour or nearest to it; small glyphs are mostly soft edges) against the lightest (dark text) or
    darkest (light text) pixel around each, which is the halo or the ground. Answers (the median
    ratio over the cores, how many label pixels were found)."""
    crop = image.crop(box)
    w, h = crop.size
    data = crop.load()
    distance = lambda p: sum((p[i] - text_rgb[i]) ** 2 for i in range(3)) ** 0.5
    near = [(distance(data[x, y]), x, y) for y in range(3, h - 3) for x in range(3, w - 3) if distance(data[x, y]) <= 60]
    if not near:
        return 0.0, 0
    near.sort()
    cores = near[:max(10, len(near) * 3 // 10)]
    ratios = []
    for _, x, y in cores[::max(1, len(cores) // 1500)]:
        around = [data[x + dx, y + dy] for dx in range(-3, 4) for dy in range(-3, 4)]
        other = (min if dark else max)(around, key=luminance)
        ratios.append(ratio(data[x, y], other))
    return statistics.median(ratios), len(near)


# The page's own view of its texts: every visible element with text of its own, its colour and the
# colour behind it (solid backgrounds of its ancestors laid over each other; for a gradient, its
# worst colour), the opacity of its ancestors applied. Disabled controls are left out, as WCAG does.
AUDIT = r"""
const parse = (t) => {
  const m = /rgba?\(([^)]+)\)/.exec(t || '');
  if (!m) return null;
  const p = m[1].split(/[\s,\/]+/).filter(Boolean).map(Number);
  return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
};
const over = (top, below) => [0, 1, 2].map((i) => top[i] * top[3] + below[i] * (1 - top[3])).concat(1);
const lum = (c) => {
  const f = (v) => { v /= 255; return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
  return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]);
};
const ratio = (a, b) => { const [h, l] = [lum(a), lum(b)].sort((x, y) => y - x); return (h + 0.05) / (l + 0.05); };
function backgrounds(el) {
  const layers = [];
  for (let e = el; e; e = e.parentElement) {
    const s = getComputedStyle(e);
    const image = s.backgroundImage;
    if (image && image !== 'none' && /gradient/.test(image)) {
      const stops = (image.match(/rgba?\([^)]+\)/g) || []).map(parse);
      return stops.map((stop) => layers.reduceRight((acc, l) => over(l, acc), over(stop, [255, 255, 255, 1])));
    }
    const c = parse(s.backgroundColor);
    if (c && c[3] > 0) {
      layers.push(c);
      if (c[3] >= 1) break;
    }
  }
  const base = [255, 255, 255, 1];
  return [layers.reduceRight((acc, l) => over(l, acc), base)];
}
const out = [];
let checked = 0;
for (const el of document.body.querySelectorAll('*')) {
  if (['SCRIPT', 'STYLE', 'OPTION', 'CANVAS', 'svg', 'TITLE'].includes(el.tagName)) continue;
  const own = Array.from(el.childNodes).filter((n) => n.nodeType === 3 && n.textContent.trim()).map((n) => n.textContent.trim()).join(' ');
  if (!own) continue;
  if (el.closest(':disabled, [aria-hidden="true"], [hidden]')) continue;
  const rects = el.getClientRects();
  if (!rects.length || rects[0].width === 0) continue;
  const s = getComputedStyle(el);
  if (s.visibility !== 'visible') continue;
  let alpha = 1;
  for (let e = el; e; e = e.parentElement) alpha *= Number(getComputedStyle(e).opacity);
  if (alpha === 0) continue;
  const fg = parse(s.color);
  checked++;
  for (const bg of backgrounds(el)) {
    const text = over([fg[0], fg[1], fg[2], fg[3] * alpha], bg);
    const r = ratio(text, bg);
    if (r < arguments[0]) {
      out.push({text: own.slice(0, 60), tag: el.tagName, cls: el.className && String(el.className), color: s.color,
                background: 'rgb(' + bg.slice(0, 3).map(Math.round).join(',') + ')', ratio: Math.round(r * 100) / 100});
      break;
    }
  }
}
return {checked, failures: out};
"""


def audit_text_contrast(page, where):
    """Every visible text of the page reads at 4.5:1 or more; answers how many texts were checked."""
    found = wait_for(f"the texts of {where}", lambda: page.js(AUDIT, AA))
    check(not found["failures"], f"{where}: texts below {AA}:1: {found['failures']}")
    return found["checked"]


# ---------------------------------------------------------------- following links by clicks

def click_link(page, href, what=None):
    """Clicks a visible link to `href` (in the navigation, its "More" menu, the page or its footer)."""
    from selenium.common.exceptions import ElementNotInteractableException, NoSuchElementException

    def go():
        state = page.js("""
            const links = Array.from(document.querySelectorAll('a[href="' + arguments[0] + '"]'));
            if (links.find((a) => a.getClientRects().length)) return 'shown';
            const more = document.querySelector('details.nav-more');
            return more && !more.open ? 'closed' : null;""", href)
        if state is None:
            raise NoSuchElementException(f"no link to {href} on {page.js('return location.pathname')}")
        if state == "closed":
            # Not on the page: the "More" menu holds the rest.
            page.find("details.nav-more > summary").click()
            raise NoSuchElementException("the menu is opening")
        links = [e for e in page.s.find_elements("css selector", f"a[href='{href}']") if e.is_displayed()]
        if not links:
            raise NoSuchElementException(f"the link to {href} is not shown yet")
        try:
            links[0].click()
        except ElementNotInteractableException:
            # WebKitWebDriver may call a freshly laid out link not interactable; the click is the page's.
            page.s.execute_script("arguments[0].scrollIntoView({block: 'center'}); arguments[0].click()", links[0])
        return True

    wait_for(what or f"to click the link to {href}", lambda: page._try(go), timeout=60)
    wait_for(f"the page {href}", lambda: page.js("return location.pathname") == href.split("?")[0].split("#")[0]
             and page.js("return document.readyState") == "complete" and page.text("nav.app-nav"))


def settle(page):
    """Two animation frames, so that what the page changed last is painted."""
    page.js("const done = arguments[arguments.length - 1];"
            "requestAnimationFrame(() => requestAnimationFrame(() => done(true)))", asynchronous=True)


def choose_theme(page, theme):
    """Picks the colours in the settings by clicks and waits until they are saved and applied."""
    click_link(page, "/settings/")
    wait_for("the preferences", lambda: page.attr("#pref-fields", "disabled") is None)
    page.arm("#pref-message")
    page.choose("#pref-theme", theme)
    page.done("#pref-message", f"saving the {theme} theme")
    wanted = theme if theme != "system" else None
    wait_for(f"the {theme} colours", lambda: wanted is None or page.js("return document.documentElement.dataset.theme") == wanted)


def install_region(page, code, name, timeout=300):
    """Downloads a region from the catalogue by its button; answers (kind, text) of the message."""
    page.arm("#work-message")
    page.click(f"#catalogue tr[data-code='{code}'] button[data-action='install']", what=f"the download button of {name}")
    return page.message("#work-message", timeout=timeout)


def answer_save_dialog(title, timeout=60):
    """Accepts the system's save dialog as it opened (its folder and file name) with Return."""
    def windows():
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"], capture_output=True, text=True)
        return found.stdout.split()

    wait_for(f"the dialog “{title}”", windows, timeout=timeout)
    end = time.monotonic() + timeout
    while windows():
        check(time.monotonic() < end, f"the dialog “{title}” did not close")
        subprocess.run(["xdotool", "windowfocus", "--sync", windows()[0]], capture_output=True)
        time.sleep(0.3)
        subprocess.run(["xdotool", "key", "--clearmodifiers", "Return"], capture_output=True)
        gone = time.monotonic() + 5
        while windows() and time.monotonic() < gone:
            time.sleep(0.2)


def start(args, second_region=False):
    """The stand-in over plain http and https, the driver with its settings; answers both."""
    from harness import Driver
    from server import StandIn

    standin = StandIn(tempfile.mkdtemp(prefix="tovra-standin-"), second_region=second_region).start()
    ca, cert, key = make_pki(tempfile.mkdtemp(prefix="tovra-pki-"), CERT_NAMES)
    tls_port = standin.serve_https(cert, key)
    downloads = os.path.join(tempfile.mkdtemp(prefix="tovra-home-"), "Downloads")
    os.makedirs(downloads)
    driver = Driver(args.binary, env={"TOVRA_TEST_HTTP_CONNECT_TO": f"::127.0.0.1:{tls_port}",
                                      "TOVRA_TEST_HTTP_CA_FILE": ca,
                                      "TOVRA_TEST_SERVICE_ORIGIN": standin.base,
                                      "XDG_DOWNLOAD_DIR": downloads})
    return standin, driver, downloads


def point_at_standin(session, standin):
    session.execute_script("localStorage.setItem('tovra.serviceBase', arguments[0]);"
                           "localStorage.setItem('tovra.dataBase', arguments[1])", MAPS_ORIGIN, standin.base)
