"""The Python binding against the real server, with Debian's plain python3.

Run with VLM_SERVER naming vlm-server, VLM_CLIENT_LIBRARY the library and PYTHONPATH the
binding (CTest sets all three).
"""

import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import vlm

SERVER = os.environ["VLM_SERVER"]
EVENT_TIMEOUT = 10.0


def free_port():
    # Free on TCP at 127.0.0.1 and on UDP, as the server binds both.
    for _ in range(50):
        with socket.socket() as tcp, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
            tcp.bind(("127.0.0.1", 0))
            port = tcp.getsockname()[1]
            try:
                udp.bind(("0.0.0.0", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port")


class Server:
    def __init__(self, limits=(100000000, 200000000)):
        self.dir = tempfile.TemporaryDirectory()
        said = ""
        # A free port can be taken (by another test's outgoing connection, say) before the
        # server binds it; the server then exits at once, and another port is tried.
        for _ in range(3):
            self.port = free_port()
            with open(os.path.join(self.dir.name, "config.json"), "w") as config:
                json.dump({"port": self.port, "server_name": "python test", "stage": "stage:py",
                           "receive_limit_1": limits[0], "receive_limit_2": limits[1]}, config)
            console_path = os.path.join(self.dir.name, "console.txt")
            with open(console_path, "wb") as console:
                self.process = subprocess.Popen([SERVER, "-C", self.dir.name], stdout=console,
                                                stderr=subprocess.STDOUT)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and self.process.poll() is None:
                if vlm.query_status("127.0.0.1", self.port, 100):
                    return
            with open(console_path, "rb") as console:
                said = console.read().decode(errors="replace")
            if self.process.poll() is None:
                break
        self.stop()
        raise RuntimeError("vlm-server did not start on port %d:\n%s" % (self.port, said))

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.dir.cleanup()


KEY = vlm.Key.generate(1024)


def wait_for(client, match, timeout=EVENT_TIMEOUT):
    """Polls until an event matches; returns it, or fails."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for event in client.poll(20):
            if match(event):
                return event
    raise AssertionError("no matching event within %.0f s" % timeout)


def logged_in(name, port, encrypted=True, host="127.0.0.1", **options):
    client = vlm.Client(host, port, encrypted, key=KEY, **options)
    client.login(name)
    wait_for(client, lambda e: e.type == vlm.LOGGED_IN)
    return client


class BindingTest(unittest.TestCase):
    def setUp(self):
        self.server = Server()
        self.addCleanup(self.server.stop)

    def test_chat_state_and_roster_between_two_clients(self):
        a = logged_in("alice", self.server.port)
        b = logged_in("bob", self.server.port, encrypted=False, udp_port=5000)
        joined = wait_for(a, lambda e: e.type == vlm.USER_JOINED and e.user.id == b.user_id)
        self.assertEqual(joined.user.name, "bob")
        self.assertEqual(joined.user.address, "127.0.0.1")
        self.assertEqual(joined.user.udp_port, 5000)
        self.assertEqual(sorted(u.id for u in a.users()), sorted([a.user_id, b.user_id]))
        self.assertTrue(a.find_user(a.user_id).is_self)
        self.assertIsNone(a.find_user(b.user_id + 100))

        a.send_json({"text": "h\u00e9llo"})
        for client in (a, b):
            message = wait_for(client, lambda e: e.type == vlm.JSON)
            self.assertEqual(message.json(), {"text": "h\u00e9llo"})
            self.assertEqual(message.user_id, a.user_id)
        a.send_json('{"text":"only bob"}', to=[b.user_id])
        self.assertEqual(wait_for(b, lambda e: e.type == vlm.JSON).json()["private"],
                         [b.user_id])

        a.send_state(vlm.State(1, -2, 3, 4, 255))
        notice = wait_for(b, lambda e: e.type == vlm.STATE)
        self.assertEqual(notice.state, vlm.State(1, -2, 3, 4, 255))
        self.assertEqual(notice.user_id, a.user_id)

        b.set_name("robert")
        changed = wait_for(a, lambda e: e.type == vlm.USER_CHANGED)
        self.assertEqual(changed.user.name, "robert")
        self.assertEqual(changed.changed, vlm.Changed.NAME)

        b_id = b.user_id
        b.close()
        self.assertIsNone(wait_for(b, lambda e: e.type == vlm.DISCONNECTED).reason)
        self.assertEqual(b.user_id, 0)
        self.assertEqual(wait_for(a, lambda e: e.type == vlm.USER_LEFT).user.id, b_id)

    def test_refused_calls_raise_error_with_the_code(self):
        client = vlm.Client()
        with self.assertRaises(vlm.Error) as raised:
            client.send_state(1, 2, 3)
        self.assertEqual(raised.exception.name, "VLM_E_STATE")
        client.connect("127.0.0.1", self.server.port)
        with self.assertRaises(vlm.Error) as raised:
            client.login("n" * 33, key=KEY)
        self.assertEqual(raised.exception.name, "VLM_E_ARGUMENT")
        self.assertIn("32", str(raised.exception))

    def test_a_stopped_server_ends_the_connection(self):
        client = logged_in("a", self.server.port)
        self.server.process.send_signal(signal.SIGTERM)
        ended = wait_for(client, lambda e: e.type == vlm.DISCONNECTED)
        self.assertEqual(ended.reason, "VLM_E_CLOSED")
        self.assertEqual(client.state, vlm.ConnectionState.IDLE)

    def test_status_query_and_a_host_name(self):
        reply = vlm.query_status("localhost", self.server.port, 5000)
        self.assertIsNotNone(reply)
        self.assertEqual(reply.name, "python test")
        self.assertEqual(reply.stage, b"stage:py")
        self.assertEqual(reply.version.count("."), 2)
        client = logged_in("by name", self.server.port, host="localhost")
        self.assertGreater(client.user_id, 0)

    def test_key_round_trip(self):
        pem = KEY.to_pem()
        self.assertTrue(pem.startswith("-----BEGIN PRIVATE KEY-----"))
        again = vlm.Key.from_pem(pem)
        client = vlm.Client("127.0.0.1", self.server.port, key=again)
        client.login("from pem")
        wait_for(client, lambda e: e.type == vlm.LOGGED_IN)


if __name__ == "__main__":
    print("libvlm-client", vlm.library_version(), "python", sys.version.split()[0])
    unittest.main()
