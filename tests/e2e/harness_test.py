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


if __name__ == "__main__":
    unittest.main()
