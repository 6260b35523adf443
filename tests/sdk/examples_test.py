"""The circle bots of examples/, in C and in Python, against the real server: an observer logs
in, sees the bot move on its circle at its rate, chats with it and sees it leave at the end of
its run.

Run with VLM_SERVER, VLM_CLIENT_LIBRARY, PYTHONPATH (the binding) and VLM_CIRCLE_BOT (the
built C bot); CTest sets them.
"""

import math
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import python_binding_test as support  # noqa: E402  (its server and helpers)
import vlm  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LIMIT = 2000
RUN_SECONDS = 8


class CircleBotTest(unittest.TestCase):
    def setUp(self):
        self.server = support.Server(limits=(LIMIT, 2 * LIMIT))
        self.addCleanup(self.server.stop)

    def check_bot(self, command, name):
        observer = support.logged_in("observer", self.server.port, send_limit=LIMIT)
        bot = subprocess.Popen(command + ["-n", name, "-l", str(LIMIT), "-t", str(RUN_SECONDS),
                                          "127.0.0.1", str(self.server.port)],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: bot.poll() is None and (bot.kill(), bot.wait()))
        # The bot may be announced before its Join has given its name, which then comes as
        # a change.
        joined = support.wait_for(observer, lambda e: e.type in (vlm.USER_JOINED,
                                                                  vlm.USER_CHANGED)
                                  and e.user.name == name)
        bot_id = joined.user.id

        # A second of its states: on the circle of radius 100, moving, about 30 a second.
        states = []
        support.wait_for(observer, lambda e: e.type == vlm.STATE and e.user_id == bot_id)
        start = time.monotonic()
        while time.monotonic() - start < 1.0:
            states += [e.state for e in observer.poll(10)
                       if e.type == vlm.STATE and e.user_id == bot_id]
        for state in states:
            self.assertAlmostEqual(math.hypot(state.a, state.b), 100, delta=1.5, msg=state)
        self.assertGreater(len({(s.a, s.b) for s in states}), 10)
        self.assertGreater(len(states), 15, "far fewer than 30 updates a second")

        observer.send_json({"text": "hello bot"})
        answer = support.wait_for(observer, lambda e: e.type == vlm.JSON and e.user_id == bot_id)
        self.assertEqual(answer.json(), {"text": "circle_bot heard: hello bot", "bot": True,
                                         "private": [observer.user_id]})

        support.wait_for(observer, lambda e: e.type == vlm.USER_LEFT and e.user.id == bot_id,
                         timeout=RUN_SECONDS + 10)
        output, _ = bot.communicate(timeout=10)
        self.assertEqual(bot.returncode, 0, output.decode(errors="replace"))
        self.assertIn(b"logged in as user %d" % bot_id, output)

    def test_the_c_bot(self):
        self.check_bot([os.environ["VLM_CIRCLE_BOT"]], "cbot")

    def test_the_python_bot(self):
        self.check_bot([sys.executable, os.path.join(SOURCE, "examples/python/circle_bot.py")],
                       "pybot")


if __name__ == "__main__":
    unittest.main()
