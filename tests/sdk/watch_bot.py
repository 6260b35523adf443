"""Logs in and watches a circle bot: exits 0 once the user named on the command line has been
seen at ten different places on its circle of radius 100, 1 if not within 20 s.

    python3 watch_bot.py ADDRESS PORT NAME
"""

import math
import sys
import time

import vlm


def main(address, port, name):
    watcher = vlm.Client(address, int(port), send_limit=2000)
    watcher.login("watcher")
    bot_id = None
    seen = set()
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        for event in watcher.poll(20):
            # A user may be announced before its Join has given its name, which then comes
            # as a change.
            if event.type in (vlm.USER_JOINED, vlm.USER_CHANGED) and event.user.name == name:
                bot_id = event.user.id
            elif event.type == vlm.STATE and event.user_id == bot_id:
                if abs(math.hypot(event.state.a, event.state.b) - 100) > 1.5:
                    print("watch_bot: %s is off its circle at %r" % (name, event.state))
                    return 1
                seen.add((event.state.a, event.state.b))
            elif event.type == vlm.DISCONNECTED:
                print("watch_bot: disconnected:", event.text)
                return 1
        if len(seen) >= 10:
            print("watch_bot: %s moves on its circle: %s" % (name, sorted(seen)[:3]))
            return 0
    print("watch_bot: saw %s at %d places" % (name, len(seen)))
    return 1


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
