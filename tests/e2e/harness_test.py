#!/usr/bin/env python3
"""The real-window tests' waiting helpers on a page that changes under them: an element that went
stale or is not there yet is "not yet", never a failure; anything else still fails at once; and a
wait that never comes true ends at its deadline with what it saw last."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import wait_for  # noqa: E402
from selenium.common.exceptions import (ElementNotInteractableException, NoSuchElementException,  # noqa: E402
                                        StaleElementReferenceException)


def flaky(*outcomes):
    """A predicate that raises or answers each outcome in turn, then keeps answering the last."""
    seen = list(outcomes)

    def next_outcome():
        outcome = seen.pop(0) if len(seen) > 1 else seen[0]
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome
    return next_outcome


class Waits(unittest.TestCase):
    def test_a_page_still_changing_is_not_yet(self):
        cases = [StaleElementReferenceException("stale element reference: the row was redrawn"),
                 NoSuchElementException("no such element"),
                 ElementNotInteractableException("not interactable")]
        for error in cases:
            with self.subTest(type(error).__name__):
                self.assertEqual(wait_for("the row", flaky(error, None, error, "found"), timeout=5, interval=0.01), "found")

    def test_other_errors_fail_at_once(self):
        with self.assertRaises(ZeroDivisionError):
            wait_for("a sum", flaky(ZeroDivisionError()), timeout=5, interval=0.01)

    def test_the_deadline_names_what_was_seen_last(self):
        with self.assertRaises(AssertionError) as caught:
            wait_for("the row", flaky(StaleElementReferenceException("stale")), timeout=0.2, interval=0.01)
        self.assertIn("timed out waiting for the row", str(caught.exception))
        self.assertIn("StaleElementReferenceException", str(caught.exception))

    def test_an_action_is_tried_again_until_it_goes_through(self):
        clicks = []

        def click():
            if len(clicks) < 2:
                clicks.append("stale")
                raise StaleElementReferenceException("stale")
            clicks.append("clicked")
        harness.act("the button", click, timeout=5, interval=0.01)
        self.assertEqual(clicks, ["stale", "stale", "clicked"])


class RendererCrashes(unittest.TestCase):
    """Only a new crash of the software renderer counts; older lines, other crashes and an
    unreadable log do not."""

    OLD = "[11697.587995] eadedCompositor[28339]: segfault at 563090c6df50 ip 00007fb662ae01fc sp 00007fb600ff81f8 " \
          "error 4 in swrast_dri.so[6e01fc,7fb662490000+104a000] likely on CPU 0 (core 0, socket 0)"
    NEW = "[25374.534820] eadedCompositor[9508]: segfault at 55ede6f06960 ip 00007f96292e01fc sp 00007f9603ffe1f8 " \
          "error 4 in swrast_dri.so[6e01fc,7f9628c90000+104a000] likely on CPU 3 (core 3, socket 0)"
    OTHER = "[25380.100000] WebKitWebProces[9600]: segfault at 0 ip 00007f0000001000 sp 00007ffd00000000 error 4 " \
            "in libwebkit2gtk-4.1.so.0[1000,7f0000000000+2000000]"
    # The same crash as the kernel also logs it: as a protection fault, and without the library.
    PROTECTION = "[40835.616058] traps: SkiaGPUWorker[27426] general protection fault ip:7feb14ae01fc " \
                 "sp:7fe9817f7738 error:0 in swrast_dri.so[6e01fc,7feb14490000+104a000]"
    UNNAMED = "[44898.043553] eadedCompositor[23786]: segfault at 55b4e2b33c90 ip 00007fe2b2ae01fc " \
              "sp 00007fe278ff81f8 error 4 likely on CPU 4 (core 4, socket 0)"
    OTHER_NAME = "[41872.129127] eadedCompositor[20196]: segfault at 55a4315ea0a0 ip 00007f393488f1fc " \
                 "sp 00007f37d77fd1f8 error 4 in crocus_dri.so[6e01fc,7f393423f000+104a000] likely on CPU 6"
    # The compositor thread crashing in WebKit's own code is another failure.
    COMPOSITOR_OTHER = "[44900.0] eadedCompositor[23800]: segfault at 0 ip 00007f0000001000 sp 00007ffd00000000 " \
                       "error 4 in libwebkit2gtk-4.1.so.0[1000,7f0000000000+2000000]"

    def test_cases(self):
        cases = [
            ([self.OLD], [self.OLD, self.NEW], [self.NEW]),
            ([self.OLD], [self.OLD], []),
            ([], [self.OTHER], []),
            ([self.OLD], [self.OLD, "[25375.0] usb 1-1: new device"], []),
            (None, [self.NEW], []),
            ([], None, []),
            ([self.OLD], [self.OLD, self.PROTECTION], [self.PROTECTION]),
            ([], [self.UNNAMED], [self.UNNAMED]),
            ([], [self.OTHER_NAME], [self.OTHER_NAME]),
            ([], [self.COMPOSITOR_OTHER], []),
        ]
        for before, after, expected in cases:
            self.assertEqual(harness.renderer_crashes(before, after), expected, (before, after))


if __name__ == "__main__":
    unittest.main()
