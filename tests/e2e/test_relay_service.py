"""A group's own relay as its admin runs it: a certificate from the group's own authority, named
in the released plug-in's relay_ca setting; accounts and certificates reloaded with SIGHUP while
pilots fly; /healthz and /metrics (read with the Prometheus text parser); a clean stop."""

import hashlib
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from prometheus_client.parser import text_string_to_metric_families

from simrun import BUILD, PLUGIN_DIR, Relay, Runner, TestPki, panel_titles, version_of

NEXT_PLUGIN = os.path.join(BUILD, "test-next", "XP Corvane", "64", "lin.xpl")
KEYS = {"ORB-ALFA-0000-0001": "ALFA", "ORB-BRAV-0000-0002": "BRAVO"}
LATE = ("ORB-CHAR-0000-0003", "CHARLIE")  # an account that joins while the others fly
ACF = "Aircraft/Laminar Research/Cessna 172 SP/Cessna_172SP.acf"
FIRST_CHECK = 20.0  # s after start: the plug-in's first update check


def via_relay(callsign):
    return f"{callsign} connected via the relay 127.0.0.1 (X-Plane build 121100, {ACF})"


def issue_certificate(pki, folder, name):
    """A new server certificate for 127.0.0.1 from the test authority, as a renewal gives."""
    key, cert, csr = (os.path.join(folder, f"{name}.{ext}") for ext in ("key", "pem", "csr"))
    run = lambda *args: subprocess.run(["openssl", *args], check=True, capture_output=True)
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1 renewed")
    run("x509", "-req", "-in", csr, "-CA", pki.ca_cert, "-CAkey", os.path.join(folder, "ca-key.pem"),
        "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", os.path.join(folder, "ext.cnf"))
    return key, cert


def der_of(pem_file):
    with open(pem_file, encoding="ascii") as f:
        return ssl.PEM_cert_to_DER_cert(f.read())


class Admin:
    """What the group's admin reaches over HTTPS, trusting only the group's authority."""

    def __init__(self, relay, ca_cert):
        self.relay = relay
        self.context = ssl.create_default_context(cafile=ca_cert)

    def get(self, path):
        """(status, body) of a GET."""
        url = f"https://127.0.0.1:{self.relay.port}{path}"
        try:
            with urllib.request.urlopen(url, context=self.context, timeout=5) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def metrics(self):
        """{(name, labels): value} of every sample, read with the Prometheus text parser."""
        status, body = self.get("/metrics")
        assert status == 200, status
        return {(s.name, tuple(sorted(s.labels.items()))): s.value
                for family in text_string_to_metric_families(body) for s in family.samples}

    def served_certificate(self):
        """The DER certificate a new connection is shown."""
        with socket.create_connection(("127.0.0.1", self.relay.port), timeout=5) as raw:
            with self.context.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
                return tls.getpeercert(binary_form=True)


def metric(m, name, **labels):
    return m.get((name, tuple(sorted(labels.items()))))


class OwnRelay(unittest.TestCase):
    """One relay and its pilots for the whole class: each test reads one part of what happened."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="corvane-own-ca-")
        pki = cls.pki = TestPki(cls.folder)
        with Runner("--no-widgets", "--duration", "0.2", plugin_dir=os.path.dirname(os.path.dirname(NEXT_PLUGIN))) as r:
            r.finish()
            cls.next_version = version_of(r)
        # The certificate files the relay rereads: copies, so that a renewal can replace them.
        cls.cert, cls.key = os.path.join(cls.folder, "live.pem"), os.path.join(cls.folder, "live.key")
        shutil.copy(pki.server_cert, cls.cert)
        shutil.copy(pki.server_key, cls.key)
        tls = type("Files", (), {"server_cert": cls.cert, "server_key": cls.key})
        relay = cls.relay = Relay(KEYS, tls=tls, args=["--drain-ms", "1500"])
        admin = cls.admin = Admin(relay, pki.ca_cert)
        plugin_folder = os.path.join(relay.dir.name, "plugin")
        os.makedirs(plugin_folder)
        with open(NEXT_PLUGIN, "rb") as f:
            cls.new_plugin = f.read()
        with open(os.path.join(plugin_folder, "latest.txt"), "w", encoding="utf-8") as f:
            f.write(f"version {cls.next_version}\nlin /plugin/lin-next.xpl {len(cls.new_plugin)} "
                    f"{hashlib.sha256(cls.new_plugin).hexdigest()}\n")
        with open(os.path.join(plugin_folder, "lin-next.xpl"), "wb") as f:
            f.write(cls.new_plugin)

        def pilot(key, lat, duration, ca=pki.ca_cert, update="off", sim_root=None, at=()):
            # The released plug-in, as pilots install it, told of the group's authority.
            ini = ["port = 0", "online = 1", "map_public = 1", "map_port = 0", f"key = {key}",
                   f"relay = {relay.url}", f"relay_ca = {ca}", f"update = {update}"]
            args = (["--sim-root", sim_root] if sim_root else []) + [a for t in at for a in ("--at", t)]
            return Runner("--no-widgets", "--duration", str(duration), "--fps", "30", "--path", "straight",
                          "--lat", str(lat), "--lon", "8.0", "--alt-ft", "3000", "--heading", "90", "--speed-kt", "150",
                          "--draw-interval", "0.5", *args, ini_lines=ini, plugin_dir=PLUGIN_DIR)

        cls.sim_root = tempfile.mkdtemp(prefix="corvane-own-ca-sim-")
        cls.late = None
        keys = list(KEYS)
        cls.metrics_before = admin.metrics()
        cls.health_serving = admin.get("/healthz")
        cls.a = pilot(keys[0], 47.0, FIRST_CHECK + 40, update="auto", sim_root=cls.sim_root)
        cls.b = pilot(keys[1], 47.1, FIRST_CHECK + 40)
        cls.refused = pilot(LATE[0], 47.2, 4)
        # Flying with everyone off and on again starts the relay connection twice more; the menu
        # item names the group's relay.
        cls.no_ca = pilot("ORB-NOCA-0000-0004", 47.3, 4, ca=os.path.join(cls.folder, "missing.pem"),
                          at=["1.0:menu=Fly with everyone (127.0.0.1)", "1.5:menu=Fly with everyone (127.0.0.1)"])
        try:
            cls.fly(pilot)
        finally:
            for r in (cls.a, cls.b, cls.refused, cls.no_ca, cls.late):
                if r is not None:
                    r.kill()
            cls.stop_seen = relay.wait_log(" stopping", 15)
            relay.close()

    @classmethod
    def fly(cls, pilot):
        relay, admin, a = cls.relay, cls.admin, cls.a
        assert a.wait_log(via_relay("BRAVO"), 15), a.logs()
        cls.refused.finish()
        cls.no_ca.finish()
        # The admin adds an account and reloads: the new pilot flies, the others stay.
        relay.write_keys({**KEYS, LATE[0]: LATE[1]})
        relay.signal(signal.SIGHUP)
        cls.keys_reloaded = relay.wait_log("reload: 3 keys", 15)
        cls.late = pilot(LATE[0], 47.2, 15)
        assert cls.late.wait_log(via_relay("ALFA"), 15), cls.late.logs()
        cls.metrics_flying = admin.metrics()
        # The certificate is renewed and reloaded: new connections see the new one.
        cls.old_certificate = admin.served_certificate()
        key, cert = issue_certificate(cls.pki, cls.folder, "renewed")
        shutil.copy(cert, cls.cert)
        shutil.copy(key, cls.key)
        cls.renewed = der_of(cert)
        relay.signal(signal.SIGHUP)
        cls.cert_reloaded = relay.wait_log("reload: TLS certificate /CN=127.0.0.1 renewed", 15)
        cls.new_certificate = admin.served_certificate()
        # A broken renewal keeps the certificate in use.
        with open(cls.cert, "w", encoding="ascii") as f:
            f.write("not a certificate\n")
        relay.signal(signal.SIGHUP)
        cls.bad_reload = relay.wait_log("keeping the certificate loaded before", 15)
        cls.after_bad_reload = admin.served_certificate()
        # The pilots fly on until the first update check installs the new version.
        cls.installed = a.wait_log(f"XP Corvane {cls.next_version} installed - restart X-Plane to use it",
                                   FIRST_CHECK + 30)
        cls.late.finish()
        cls.metrics_after = admin.metrics()
        cls.logs_before_stop = {"ALFA": a.logs(), "BRAVO": cls.b.logs()}
        # Stopping: /healthz says so at once, and the relay ends by itself after the drain time.
        relay.signal(signal.SIGTERM)
        relay.wait_log(" stopping", 10)
        cls.health_stopping = admin.get("/healthz")
        cls.exit_code = relay.proc.wait(timeout=10)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)
        shutil.rmtree(cls.sim_root, ignore_errors=True)

    def test_the_released_plugin_flies_through_the_groups_own_authority(self):
        url = self.relay.url
        for name, other in (("ALFA", "BRAVO"), ("BRAVO", "ALFA")):
            logs = self.logs_before_stop[name]
            self.assertIn(via_relay(other), logs)
            # No reconnection through the three reloads: one connection until the relay stopped.
            self.assertEqual(logs.count("online: connected to " + url), 1, logs)
            self.assertFalse([l for l in logs if "retrying" in l], logs)
        self.assertIn(via_relay("CHARLIE"), self.a.logs())

    def test_an_account_added_while_flying_comes_in_after_a_reload(self):
        # A group's pilot is sent to the group's admin, not to the service's account page.
        self.assertIn("Pilot key not valid on the relay 127.0.0.1 - ask your group's admin, then Plugins > XP Corvane "
                      "> Pilot key", " ".join(panel_titles(self.refused)))
        self.assertTrue(self.relay.wait_log("relay refused from 127.0.0.1: unknown key", 0))
        self.assertIsNotNone(self.keys_reloaded)
        self.assertIn("1 new, 0 gone", self.keys_reloaded)
        self.assertIn("online: connected to " + self.relay.url, self.late.logs())

    def test_a_renewed_certificate_serves_new_connections_and_a_bad_one_is_kept_out(self):
        self.assertIsNotNone(self.cert_reloaded)
        self.assertNotEqual(self.old_certificate, self.renewed)
        self.assertEqual(self.new_certificate, self.renewed)
        self.assertIsNotNone(self.bad_reload)
        self.assertIn("live.pem does not read as a PEM certificate chain", self.bad_reload)
        self.assertEqual(self.after_bad_reload, self.renewed)

    def test_an_update_installs_through_the_groups_relay(self):
        self.assertTrue(self.installed, self.a.logs())
        plugin = os.path.join(self.sim_root, "Resources", "plugins", "XP Corvane", "64", "lin.xpl")
        with open(plugin, "rb") as f:
            self.assertEqual(f.read(), self.new_plugin)

    def test_a_missing_authority_file_is_one_clear_line_and_no_connection(self):
        missing = os.path.join(self.folder, "missing.pem")
        logs = self.no_ca.logs()
        # Once, however often the relay connection starts again, until the settings are reloaded.
        self.assertEqual([l for l in logs if f"relay_ca: {missing}" in l],
                         [f"relay_ca: {missing}: No such file or directory - no connection to 127.0.0.1"])
        self.assertFalse([l for l in logs if l.startswith("online: connected")], logs)

    def test_metrics_move_as_pilots_fly(self):
        before, flying, after = self.metrics_before, self.metrics_flying, self.metrics_after
        self.assertEqual(metric(flying, "corvane_relay_pilots", node="this"), 3)
        self.assertEqual(metric(after, "corvane_relay_pilots", node="this"), 2)  # CHARLIE landed
        for name, labels in (("corvane_relay_messages_received_total", {"kind": "packet"}),
                             ("corvane_relay_deliveries_total", {}),
                             ("corvane_relay_messages_sent_total", {}),
                             ("corvane_relay_sent_bytes_total", {})):
            self.assertLess(metric(before, name, **labels), metric(flying, name, **labels), name)
            self.assertLess(metric(flying, name, **labels), metric(after, name, **labels), name)
        self.assertGreaterEqual(metric(after, "corvane_relay_refused_upgrades_total", cause="unknown_key"), 1)
        self.assertEqual(metric(after, "corvane_relay_reloads_total", result="done"), 2)
        self.assertEqual(metric(after, "corvane_relay_reloads_total", result="failed"), 1)
        self.assertEqual(metric(after, "corvane_relay_accounts"), 3)
        self.assertGreater(metric(after, "corvane_relay_tls_certificate_expiry_timestamp_seconds"), time.time())
        self.assertGreater(metric(after, "process_resident_memory_bytes"), 1 << 20)
        self.assertGreater(metric(after, "process_cpu_seconds_total"), 0)

    def test_health_and_a_clean_stop(self):
        self.assertEqual(self.health_serving, (200, "serving\n"))
        self.assertEqual(self.health_stopping, (503, "stopping\n"))
        self.assertIsNotNone(self.stop_seen)
        self.assertEqual(self.exit_code, 0)


if __name__ == "__main__":
    unittest.main()
