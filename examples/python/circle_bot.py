#!/usr/bin/env python3
"""circle_bot.py: the C example's bot in Python. Logs in, moves in a circle at 30 Hz and
answers chat.

    python3 circle_bot.py [-n NAME] [-l SEND_LIMIT] [-t SECONDS] [-e] ADDRESS [PORT]

State: a = x, b = y (radius 100 around 0,0), c = heading in degrees. A JSON message
{"text": ...} from someone else is answered privately with {"text": "circle_bot heard: ...",
"bot": true}; messages that carry "bot" are never answered, so two bots do not talk for ever.
30 updates a second need a server whose receive_limit_1 allows them and -l with that limit.
"""

import argparse
import math
import signal
import time

import vlm

TICKS_PER_SECOND = 30
RADIUS = 100


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-n", "--name", default="circle_bot")
    parser.add_argument("-l", "--send-limit", type=int)
    parser.add_argument("-t", "--seconds", type=float, default=0, help="0: until interrupted")
    parser.add_argument("-e", "--encrypted", action="store_true")
    parser.add_argument("address")
    parser.add_argument("port", type=int, nargs="?", default=vlm.DEFAULT_PORT)
    options = parser.parse_args()

    stop = []
    signal.signal(signal.SIGINT, lambda *_: stop.append(True))
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))

    # Key generation and name resolution may block: both happen here, before the loop.
    client = vlm.Client(options.address, options.port, options.encrypted,
                        key=vlm.Key.generate(), send_limit=options.send_limit)
    client.login(options.name)

    start = time.monotonic()
    next_tick = start
    tick = 0
    logged_in = closing = False
    while True:
        now = time.monotonic()
        if not closing and (stop or (options.seconds and now - start >= options.seconds)):
            closing = True
            client.close()
        # One poll per frame: it waits at most until the next tick.
        for event in client.poll(max(0, int((next_tick - now) * 1000))):
            if event.type == vlm.LOGGED_IN:
                logged_in = True
                print("logged in as user", event.user_id, flush=True)
            elif event.type == vlm.JSON and event.user_id != client.user_id:
                answer(client, event)
            elif event.type == vlm.USER_JOINED and not event.user.is_self:
                print(event.user.name, "joined", flush=True)
            elif event.type == vlm.DISCONNECTED:
                print("disconnected:", event.text, flush=True)
                return 0 if event.reason is None else 1
        now = time.monotonic()
        if logged_in and not closing and now >= next_tick:
            angle = 2 * math.pi * (tick % (TICKS_PER_SECOND * 4)) / (TICKS_PER_SECOND * 4)
            client.send_state(round(RADIUS * math.cos(angle)), round(RADIUS * math.sin(angle)),
                              round(math.degrees(angle)))
            tick += 1
            next_tick = max(next_tick + 1 / TICKS_PER_SECOND, now)


def answer(client, event):
    try:
        message = event.json()
    except ValueError:
        return
    if not isinstance(message, dict) or "bot" in message or not isinstance(message.get("text"), str):
        return
    client.send_json({"text": "circle_bot heard: " + message["text"], "bot": True},
                     to=[event.user_id])


if __name__ == "__main__":
    raise SystemExit(main())
