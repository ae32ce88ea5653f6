"""A transcript client that follows `next` on the running agent gets every
entry of a growing claude session once, in order: through a cut first window,
a line still being written, and answers large enough to be written a window
at a time, for the owner and for a read-only member alike."""

import http.client
import json
import os
import unittest

from agent_harness import HOST_PORT
from test_session_routes import SessionStack

SID = "7e2d9c41-5b3a-4f60-8d2e-1c0b9a8f7e6d"


def line_of(number, items):
    """An assistant line whose items are the entries l<number>i<k>."""
    content = [{"type": "text", "text": f"l{number}i{k}"} for k in range(items)]
    return json.dumps({"type": "assistant", "timestamp": f"2026-01-02T03:04:{number % 60:02d}Z",
                       "message": {"id": f"msg_{number}", "content": content}}) + "\n"


def entries_page(credential, since=None):
    """(the answer read as JSON, its Content-Length, the bytes' length)."""
    route = f"/agent/devices/local/discovered/{SID}/entries"
    if since is not None:
        route += f"?since={since}"
    connection = http.client.HTTPConnection("127.0.0.1", HOST_PORT, timeout=60)
    try:
        connection.request("GET", route, headers={"x-telvoro-account": credential})
        response = connection.getresponse()
        body = response.read()
        assert response.status == 200, (response.status, body[:200])
        return json.loads(body), int(response.getheader("content-length")), len(body)
    finally:
        connection.close()


class TranscriptFollow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.agent = SessionStack("telvoro-e2e-follow-")

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()

    def follow(self, credential, file):
        """Writes the session in rounds while following `next`; the texts
        got, and the texts written from the first answer's first line on."""
        written = []  # (line number, texts) in file order
        number = 0

        def append(text_lines, partial=""):
            with open(file, "a") as f:
                f.write("".join(text_lines) + partial)

        def add_lines(count, items):
            nonlocal number
            made = []
            for _ in range(count):
                made.append(line_of(number, items))
                written.append((number, [f"l{number}i{k}" for k in range(items)]))
                number += 1
            return made

        # A history larger than the first window, so the first answer is cut.
        append(add_lines(400, 40))
        got = []
        page, length, size = entries_page(credential)
        self.assertEqual(length, size)
        self.assertTrue(page["truncatedBefore"])
        got += [entry["text"] for entry in page["entries"]]
        first_line = int(got[0][1:].split("i")[0])
        since = page["next"]

        rounds = [
            (3, 5, ""),        # a few short lines
            (1, 30000, ""),    # one line whose entries make a streamed answer
            (2, 5, "partial"), # a line still being written...
            (0, 0, None),      # ...completed in the next round
            (4, 20000, ""),    # several large lines at once
        ]
        pending = ""
        for count, items, partial in rounds:
            text_lines = add_lines(count, items)
            if partial is None:
                # The partial line's rest: it is one more complete line.
                rest = line_of(number, 3)
                append([rest[len(pending):]])
                written.append((number, [f"l{number}i{k}" for k in range(3)]))
                number += 1
                pending = ""
            elif partial:
                pending = line_of(number, 3)[:20]
                append(text_lines, pending)
            else:
                append(text_lines)
            page, length, size = entries_page(credential, since)
            self.assertEqual(length, size)
            self.assertFalse(page["truncatedBefore"])
            got += [entry["text"] for entry in page["entries"]]
            self.assertLessEqual(page["next"], os.path.getsize(file))
            since = page["next"]
        expected = [text for line, texts in written if line >= first_line for text in texts]
        return got, expected

    def test_every_entry_comes_once_in_order(self):
        project = os.path.join(self.agent.home, ".claude", "projects", "-home-e2e")
        os.makedirs(project, exist_ok=True)
        for credential in ("tvdt_owner", "tvdt_watcher"):
            with self.subTest(credential=credential):
                file = os.path.join(project, SID + ".jsonl")
                if os.path.exists(file):
                    os.unlink(file)
                got, expected = self.follow(credential, file)
                self.assertEqual(len(got), len(expected))
                self.assertEqual(got, expected)


if __name__ == "__main__":
    unittest.main()
