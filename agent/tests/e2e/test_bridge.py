"""The control session of `telvoro-agent run` against the stand-in service: the
welcome, the pushed requests and their answers, and the refusals with the
connection states they lead to."""

import json
import socket
import time
import unittest

from agent_harness import API_KEY, DEVICE_ID, USER_ID, Stack, wait_for

X_TEL_HEADERS = ["X-Tel-Auth", "X-Tel-Userid", "X-Tel-Sessionid", "X-Tel-Sessionhash",
                 "X-Tel-Deviceid"]
CAPABILITY_MEMBERS = {"screenAvailable", "screenPort", "agentCliAvailable", "agentCliPort",
                      "agentCliSessions"}
SCREEN_PORT = 5900


def compact(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def port_answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def closed_port():
    """A loopback port that nothing listens on (just released)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wake(request_id, kind, **extra):
    return {"send": {"type": "wake", "kind": kind, "requestId": request_id, **extra}}


class ControlSession(unittest.TestCase):
    def start(self, scenario):
        stack = Stack(scenario=scenario, prefix="telvoro-e2e-bridge-")
        self.addCleanup(stack.close)
        # The control session needs no host port; a busy 1177 only costs a log line.
        stack.start_agent(listens=False)
        return stack

    def test_welcome_makes_it_active_and_pushed_requests_are_answered(self):
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        open_port = listener.getsockname()[1]
        shut_port = closed_port()
        screen_on = port_answers(SCREEN_PORT)

        stack = self.start({"deviceControl": {"actions": [
            wake("r-screen", "screen"),
            wake("r-port", "port", targetPort=22),
            wake("r-noport", "port"),
            wake("r-other", "teleport"),
            wake("r-lumo", "lumoOut", target="device-1"),
            {"send": {"type": "helloProbe", "probeId": "p-open", "port": open_port}},
            {"send": {"type": "helloProbe", "probeId": "p-shut", "port": shut_port}},
            {"send": {"type": "helloProbe", "probeId": "p-none"}},
        ]}})
        fake = stack.fake
        status = stack.wait_for_state("active")
        self.assertIsNone(status["reason"])
        self.assertEqual(status["display"], "active")
        self.assertEqual(status["session"], "session-1")
        self.assertEqual(status["install_id"], DEVICE_ID)
        self.assertEqual((status["duties"]["bridge"], status["duties"]["host"]), ("connected", "on"))
        stack.wait_for_log("state: registering(start) -> active [registered]")

        # What the stand-in checked: the signed session fetch, then one upgrade.
        session = fake.requests("/api/user_getsession")
        self.assertEqual(len(session), 1)
        self.assertEqual(session[0]["problems"], [])
        upgrades = fake.requests("/bridge/deviceControl")
        self.assertEqual(len(upgrades), 1)
        self.assertEqual(upgrades[0]["query"], "closecodes=1")
        ours = [h for h in upgrades[0]["header_order"] if h.lower().startswith("x-tel-")]
        self.assertEqual(ours, X_TEL_HEADERS)
        self.assertEqual([upgrades[0]["headers"][h] for h in X_TEL_HEADERS],
                         [API_KEY, USER_ID, "session-1", "hash-1", DEVICE_ID])
        registration = json.loads(fake.requests("/bridge/registerPelworthWakeTarget")[0]["body"])
        self.assertEqual(
            {k: registration[k] for k in ("auth", "userid", "sessionid", "sessionhash", "deviceid",
                                           "platform")},
            {"auth": API_KEY, "userid": USER_ID, "sessionid": "session-1",
             "sessionhash": "hash-1", "deviceid": DEVICE_ID, "platform": "linux"})

        # hello comes first, compact with sorted keys, with the capability members only.
        hello_text = fake.frames()[0]
        hello = json.loads(hello_text)
        self.assertEqual(compact(hello), hello_text)
        self.assertEqual((hello["type"], hello["version"]), ("hello", "1.2.54"))
        capability = hello["capability"]
        self.assertLessEqual(set(capability), CAPABILITY_MEMBERS)
        self.assertEqual(capability.get("screenAvailable"), screen_on)
        self.assertEqual(capability.get("screenPort"), SCREEN_PORT if screen_on else None)

        # Every wake is answered "starting", then its outcome; a Lumo-out only with its failure.
        expected = {
            "r-screen": ["starting", "started" if screen_on
                         else "failed:Screen sharing is not switched on on this device"],
            "r-port": ["starting", "failed:Port 22 could not be reached on this device "
                                   "(tel-vipd is not supervised on this device right now)"],
            "r-noport": ["starting", "failed:The wake asked for a port and carried none"],
            "r-other": ["starting", "failed:This device cannot start a 'teleport' connection"],
            "r-lumo": ["failed:host_not_supported: this device does not start Lumo outs"],
        }

        def results():
            found = {}
            for message in fake.messages("wakeResult"):
                found.setdefault(message["requestId"], []).append(message["status"])
            return found if sum(map(len, found.values())) >= 9 else None

        self.assertEqual(wait_for(results, what="the wake results"), expected)
        for text in fake.frames():
            message = json.loads(text) if text.startswith("{") else None
            if message and message.get("type") == "wakeResult":
                self.assertEqual(set(message), {"requestId", "status", "type"})
                self.assertEqual(compact(message), text)

        acks = wait_for(lambda: (a := fake.messages("helloAck")) and len(a) == 3 and a,
                        what="the probe answers")
        by_probe = {a["probeId"]: a for a in acks}
        self.assertEqual((by_probe["p-open"]["portChecked"], by_probe["p-open"]["portOpen"]),
                         (open_port, True))
        self.assertEqual((by_probe["p-shut"]["portChecked"], by_probe["p-shut"]["portOpen"]),
                         (shut_port, False))
        self.assertNotIn("portChecked", by_probe["p-none"])
        self.assertNotIn("portOpen", by_probe["p-none"])
        self.assertEqual(by_probe["p-none"].get("screenAvailable"), screen_on)

        # Each wake registers the device again and passes through registering(wake).
        wait_for(lambda: len(fake.requests("/bridge/registerPelworthWakeTarget")) == 5,
                 what="one registration per wake")
        log = stack.log_text()
        self.assertIn("wake r-screen (screen) pushed by the bridge", log)
        self.assertIn("lumo out r-lumo pushed by the bridge (MCP connect)", log)
        self.assertIn("wake r-port failed: Port 22 could not be reached on this device "
                      "(tel-vipd is not supervised on this device right now)", log)
        self.assertIn("state: active -> registering(wake) [wake]", log)
        status = stack.wait_for_state("active")
        self.assertEqual(status["last_transition"]["from"], "registering(wake)")

        # A stopping agent closes its control socket normally.
        self.assertEqual(stack.stop_agent(), 0)
        wait_for(lambda: fake.close_codes() == [1000], limit=5, what="the close frame")
        self.assertEqual(stack.status()["process"], "stopped")

    def test_refusals_lead_to_their_states(self):
        def close(code, reason="", welcome=True):
            return {"deviceControl": {"welcome": welcome,
                                      "actions": [{"close": code, "reason": reason}]}}

        def refuse(status, **answer):
            return {"deviceControl": {"refuse": {"status": status, **answer}}}

        # scenario, state, reason, retry_after, delay to next_retry_at, upgrades, log lines
        cases = [
            (close(4409, '{"reason":"replaced"}'), "refused", "replaced", None, 1800, 1, [
                'deviceControl closed by the bridge: 4409 {"reason":"replaced"}',
                "another process or machine holds this device's control socket (4409): "
                "not reconnecting until the slow retry (30 min)",
                "state: active -> refused(replaced) [failed] - cannot heal by itself; "
                "one try every 30 min"]),
            (close(4503, '{"reason":"busy","retry_after":120}'), "offline", "retry_later", 120,
             120, 1, ["state: active -> offline(retry_later) [failed]"]),
            # A plain-text reason, before any welcome (which would forgive the earlier ones):
            # every attempt fetches a new session, the third gives up.
            (close(4403, "key_retired", welcome=False), "refused", "key_retired", None, 30, 3, [
                "the bridge says the public key is retired: re-reading the config",
                "state: registering(start) -> registering(key_retired) [failed]",
                "state: registering(key_retired) -> refused(key_retired) [failed] - retry 1 in "
                "30 s (re-reading the identity)"]),
            (refuse(401, json={"error": "unauthorized"}), "refused", "credential_invalid", None,
             30, 3, [
                 "deviceControl upgrade refused: HTTP 401",
                 "state: registering(start) -> registering(auth_refused) [failed]",
                 "state: registering(auth_refused) -> refused(credential_invalid) [failed] - "
                 "retry 1 in 30 s (re-reading the identity)"]),
            (refuse(503, body="later", headers={"Retry-After": "120"}), "offline", "server_error",
             120, 120, 1, ["deviceControl upgrade refused: HTTP 503",
                           "state: registering(start) -> offline(server_error) [failed]"]),
        ]
        for scenario, state, reason, retry_after, delay, upgrades, lines in cases:
            with self.subTest(state=state, reason=reason):
                stack = self.start(scenario)
                status = stack.wait_for_state(state, reason)
                self.assertEqual(status["display"], f"{state}({reason})")
                self.assertEqual(status["retry_after"], retry_after)
                self.assertEqual(status["next_retry_at"], status["since"] + delay)
                self.assertEqual(status["counters"].get(reason), 1)
                self.assertEqual(status["duties"]["bridge"],
                                 "retry_hourly" if state == "refused" else "retry_backoff")
                for line in lines:
                    self.assertIn(line, stack.log_text())
                # The bridge waits now: no further attempt within the next moments.
                time.sleep(1.5)
                self.assertEqual(len(stack.fake.requests("/bridge/deviceControl")), upgrades)
                self.assertEqual(len(stack.fake.requests("/api/user_getsession")), upgrades)
                self.assertEqual(stack.status()["state"], state)
                self.assertEqual(stack.stop_agent(), 0)

    def test_reconnects_with_a_new_or_the_kept_session(self):
        sessions = {"user_getsession": [
            {"json": {"sessionid": "session-1", "sessionhash": "hash-1"}},
            {"json": {"sessionid": "session-2", "sessionhash": "hash-2"}},
        ]}
        # first close code, the session of the second socket, the transition logged
        cases = [
            (4401, "session-2", "state: active -> registering(session_invalid) [failed]"),
            (1000, "session-1", "state: active -> offline(connection_lost) [failed]"),
        ]
        for code, session, line in cases:
            with self.subTest(code=code):
                stack = self.start({**sessions, "deviceControl": [
                    {"actions": [{"close": code}]}, {}]})
                fake = stack.fake
                wait_for(lambda: len(fake.requests("/bridge/deviceControl")) == 2,
                         what="the second socket")
                status = stack.wait_for_state("active")
                self.assertEqual(status["session"], session)
                self.assertIn(line, stack.log_text())
                second = fake.requests("/bridge/deviceControl")[1]["headers"]
                self.assertEqual(second["X-Tel-Sessionid"], session)
                # A new session is registered again; a kept one is not.
                fetched = 2 if session == "session-2" else 1
                self.assertEqual(len(fake.requests("/api/user_getsession")), fetched)
                self.assertEqual(len(fake.requests("/bridge/registerPelworthWakeTarget")), fetched)
                self.assertEqual(len(fake.messages("hello")), 2)
                self.assertEqual(stack.stop_agent(), 0)


if __name__ == "__main__":
    unittest.main()
