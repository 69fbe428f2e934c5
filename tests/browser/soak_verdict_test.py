#!/usr/bin/env python3
"""The soak's verdict on each download's end (bench/soak.py), case by case:
where a download ended against where its scenario allows, the user's answer
where asked, and the plan a seed draws."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "bench"))
import soak  # noqa: E402
from soak import B, BY_NAME, NOWHERE, SCENARIOS, T, draw_plan, verdict  # noqa: E402

# scenario, answer, hold, told, whole files in the browser, messages in
# Tarnwick, unfinished in the browser's list -> place, failure
CASES = [
    ("plain", None, False, None, 0, 1, False, T, None),
    ("plain", None, False, None, 1, 0, False, B, "wrong place"),
    ("plain", None, False, None, 0, 0, False, NOWHERE, "lost"),
    ("plain", None, False, None, 1, 1, False, "both", "doubled"),
    ("plain", None, False, None, 0, 2, False, T, "doubled"),
    ("plain", None, False, None, 0, 1, True, "left paused", "left paused"),
    ("qm-absent", None, False, None, 1, 0, False, B, None),
    ("qm-absent", None, False, None, 0, 0, False, NOWHERE, "lost"),
    ("bypass-click", None, False, None, 2, 0, False, B, "doubled"),
    # Its private window closed as it was held: the user's answer cannot
    # bring it back to the browser, and Tarnwick may have had it already.
    ("private-closed", "browser", False, None, 0, 1, False, T, None),
    ("private-closed", "browser", False, None, 0, 0, False, NOWHERE, None),
    ("private-closed", "tarnwick", False, None, 0, 1, False, T, None),
    ("private-closed", "browser", False, None, 1, 1, False, B, None),  # as any download asked about by the way
    ("user-cancels", None, False, None, 0, 0, False, NOWHERE, None),
    ("user-cancels", None, False, None, 0, 1, False, T, None),
    ("user-cancels", None, False, None, 1, 0, False, B, "wrong place"),
    # Resumed while held: in the browser, or erased there where Tarnwick had
    # it first; never both.
    ("user-resumes", None, False, None, 1, 0, False, B, None),
    ("user-resumes", None, False, None, 0, 1, False, T, None),
    ("user-resumes", None, False, None, 1, 1, False, "both", "doubled"),
    ("user-resumes", None, False, None, 0, 0, False, NOWHERE, "lost"),
    ("private-closed", None, False, None, 0, 0, False, NOWHERE, None),
    # The scenario's own question: the queue manager followed the answer.
    ("qm-never-reads", "browser", True, "drop", 1, 0, False, B, None),
    ("qm-never-reads", "tarnwick", True, "read", 0, 1, False, T, None),
    ("qm-never-reads", "browser", True, "drop", 0, 0, False, NOWHERE, "lost"),
    ("qm-never-reads", "tarnwick", True, "read", 1, 1, False, "both", "doubled"),
    ("browser-restart", "tarnwick", True, "read", 1, 0, False, B, "wrong place"),
    # Never asked: the held message was read after all, or dropped.
    ("qm-never-reads", None, True, "read", 1, 1, False, "both", "doubled"),
    ("qm-never-reads", None, True, "read", 0, 1, False, T, None),
    ("qm-never-reads", None, True, "drop", 0, 0, False, NOWHERE, "lost"),
    ("qm-never-reads", None, True, "drop", 1, 0, False, B, None),
    # Asked by the way (another download's restart of the background): the
    # answer is carried out in the browser, whatever Tarnwick read.
    ("plain", "browser", False, None, 1, 1, False, B, None),
    ("plain", "browser", False, None, 0, 1, False, T, "wrong place"),
    ("plain", "tarnwick", False, None, 0, 0, False, NOWHERE, None),
    ("plain", "tarnwick", False, None, 1, 0, False, B, "wrong place"),
]


class TheVerdict(unittest.TestCase):
    def test_each_end_against_its_scenario(self):
        for name, answer, hold, told, browser, tarnwick, running, place, failure in CASES:
            with self.subTest(scenario=name, answer=answer, told=told, browser=browser, tarnwick=tarnwick, running=running):
                got = verdict(BY_NAME[name], answer, hold, told, browser, tarnwick, running)
                self.assertEqual(got[:2], (place, failure))


class ThePlan(unittest.TestCase):
    def test_a_seed_draws_the_same_plan_and_cover_all_has_every_scenario_of_the_browser(self):
        for kind in ("chromium", "firefox"):
            with self.subTest(browser=kind):
                plan = draw_plan(kind, 30, 44, set(), True)
                again = draw_plan(kind, 30, 44, set(), True)
                self.assertEqual([d.scenario.name for d in plan], [d.scenario.name for d in again])
                self.assertEqual(len(plan), 30)
                mine = {s.name for s in SCENARIOS if kind in s.browsers}
                self.assertEqual({d.scenario.name for d in plan}, mine)
                self.assertEqual(len({d.name for d in plan}), len(plan))

    def test_another_seed_draws_another_plan_and_a_filter_keeps_its_scenarios(self):
        a = [d.scenario.name for d in draw_plan("chromium", 200, 1, set(), False)]
        b = [d.scenario.name for d in draw_plan("chromium", 200, 2, set(), False)]
        self.assertNotEqual(a, b)
        only = draw_plan("firefox", 20, 3, {"plain", "background-stopped"}, False)
        self.assertEqual({d.scenario.name for d in only}, {"plain"})  # the background is never stopped in Firefox

    def test_only_a_private_download_chromium_cancelled_itself_after_the_extension_let_it_go_is_the_browsers_end(self):
        left = {"event": "pause-failed", "state": "ended", "end": "browser", "effects": ["release"]}
        cancel = {"cancel": "at eraseFromBrowser"}
        created = {"seen": "created private in_progress from 2026-12-15T01:00:00.000Z"}
        decided = {"event": "decided", "state": "holding", "end": None, "effects": ["write-record"]}
        # browser, scenario, shown cancelled, steps -> the browser's own end
        cases = [
            ("chromium", "private", True, [left], True),
            ("chromium", "private-closed", True, [left], True),
            ("chromium", "private", True, [left, cancel], False),  # the extension asked for a cancel
            ("chromium", "private", False, [left], False),  # the list never showed it cancelled
            ("chromium", "private", True, [], False),  # nothing says the extension let it go
            ("chromium", "private", True, [created], True),  # cancelled before the owner was asked
            ("chromium", "private", True, [created, decided], False),  # the owner had it: where did it go?
            ("chromium", "private", True, [created, cancel], False),
            # the browser reported it cancelled, the list gone with its window
            ("chromium", "private", False, [created, {"seen": 'changed error "USER_CANCELED", state "interrupted"'}, left], True),
            ("chromium", "plain", True, [left], False),  # a normal window's download Chromium keeps
            ("firefox", "private", True, [left], False),
        ]
        for kind, name, shown, steps, expected in cases:
            d = soak.Download(1, BY_NAME[name], kind, 1)
            d.shown_cancelled, d.steps = shown, [{"key": "steps.1.a.1", "steps": steps}]
            self.assertEqual(soak.ended_by_browser_itself(d), expected, (kind, name, shown, steps))

    def test_a_download_the_extension_noted_finished_before_it_was_held_is_the_browsers(self):
        early = {"event": "changed", "state": "ended", "end": "browser", "effects": ["drop-record", "release", "note:whyFinishedEarly"]}
        other = {"event": "decided", "state": "ended", "end": "browser", "effects": ["release", "note:whyNotCaught"]}
        for steps, expected in [([early], True), ([other], False), ([], False)]:
            d = soak.Download(1, BY_NAME["host-late"], "firefox", 1)
            d.steps = [{"key": "steps.1.a.1", "steps": steps}]
            self.assertEqual(soak.finished_before_held(d), expected, steps)

    def test_a_download_given_back_by_the_next_background_before_its_host_was_asked_is_the_browsers(self):
        held = {"event": "decided", "state": "holding", "end": None, "effects": ["write-record"]}
        asked = {"event": "prepared", "state": "asked-the-host", "end": None, "effects": ["ask-host"]}
        back = {"event": "restored", "state": "ended", "end": "browser", "effects": ["drop-record", "release"]}
        asked_back = {"event": "restored", "state": "asked-the-user", "end": None, "effects": ["ask-user"]}
        for steps, expected in [([held, back], True), ([held, asked, back], False), ([held, asked_back], False),
                                ([held], False)]:
            d = soak.Download(1, BY_NAME["plain"], "chromium", 1)
            d.steps = [{"key": "steps.1.a.1", "steps": steps[:1]}, {"key": "steps.1.b.1", "steps": steps[1:]}]
            self.assertEqual(soak.given_back_before_asking(d), expected, steps)

    def test_known_failures_are_read_by_browser_and_scenario(self):
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "soak-known-failures.txt")
        known = soak.known_failures(path)
        self.assertTrue(all(kind in ("*", "chromium", "firefox") and name in BY_NAME for kind, name in known), known)


if __name__ == "__main__":
    unittest.main(verbosity=2)
