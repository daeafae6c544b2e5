#!/usr/bin/python3
"""/metrics of a real tuvo-service, read by Prometheus' own text parser (prometheus_client).

Starts the service with --metrics-listen on loopback, sends requests the metrics must count
(pages, an unknown path, wrong passwords up to the throttle, a store), scrapes, parses every
line with prometheus_client.parser and checks the values; the members' port must not serve
/metrics and the metrics port nothing else.
usage: metrics_scrape.py PATH/TO/tuvo-service
"""
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request

from prometheus_client.parser import text_string_to_metric_families


def get(port, target):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{target}", timeout=10) as reply:
            return reply.status, reply.read().decode("utf-8", "replace")
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode("utf-8", "replace")


def post(port, target, body):
    request = urllib.request.Request(f"http://127.0.0.1:{port}{target}", data=body.encode(),
                                     headers={"Content-Type": "application/x-www-form-urlencoded"})
    try:
        with urllib.request.urlopen(request, timeout=10) as reply:
            return reply.status, reply.read().decode("utf-8", "replace")
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode("utf-8", "replace")


def samples(text):
    out = {}
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            out[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return out


def main():
    binary = sys.argv[1]
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    with tempfile.TemporaryDirectory() as folder:
        service = subprocess.Popen(
            [binary, "--listen", "127.0.0.1:0", "--metrics-listen", "127.0.0.1:0", "--db", folder + "/m.db"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            metrics_port = port = None
            for line in service.stdout:
                if line.startswith("metrics on "):
                    metrics_port = int(line.split(":")[-1].split("/")[0])
                if line.startswith("listening on "):
                    port = int(line.rsplit(":", 1)[1])
                    break
            assert port and metrics_port and port != metrics_port, "no ports printed"

            assert get(port, "/login/join.htm")[0] == 200
            assert get(port, "/login/join.htm")[0] == 200
            assert get(port, "/no/such/page-12345")[0] == 404
            assert post(port, "/login/join.php", "ID=kim&PW=secret-pw&PW2=secret-pw")[0] == 200
            # Six wrong passwords: five are checked and counted, the sixth comes within the throttle's delay.
            for _ in range(6):
                status, body = get(port, "/tuvo/module-login.php?CHKID=kim&CHKPASS=wrong-pw")
                assert status == 200 and "AUTH[NO]" in body, body

            check(get(port, "/metrics")[0] == 404, "the members' port serves /metrics")
            check(get(metrics_port, "/login/join.htm")[0] == 404, "the metrics port serves a member's page")

            status, text = get(metrics_port, "/metrics")
            check(status == 200, f"/metrics answered {status}")
            values = samples(text)  # raises on any line the parser cannot read

            def value(name, **labels):
                return values.get((name, tuple(sorted(labels.items()))))

            check(value("tuvo_http_requests_total", route="/login/join.htm", status="200") == 2,
                  "two join pages counted")
            check(value("tuvo_http_requests_total", route="other", status="404") == 2,
                  "unknown paths counted as route other (the members' /metrics and the made-up page)")
            check(not any("page-12345" in str(k) for k in values), "a made-up path became a label")
            check(value("tuvo_http_requests_total", route="/tuvo/module-login.php", status="200") == 6,
                  "six logins counted")
            check(value("tuvo_http_request_duration_seconds_count", route="/tuvo/module-login.php") == 6,
                  "latency histogram count")
            check(value("tuvo_http_request_duration_seconds_bucket", route="/tuvo/module-login.php", le="+Inf") == 6,
                  "latency histogram +Inf bucket")
            # An Argon2 login takes milliseconds: not all within the first bucket.
            check((value("tuvo_http_request_duration_seconds_bucket", route="/tuvo/module-login.php",
                         le="0.0005") or 0) < 6, "latency buckets")
            # A reply may run to the write timeout (30 s by default) and a long list past it: the
            # buckets reach that far, so such replies are not all lumped into +Inf.
            bounds = [float(dict(labels)["le"]) for name, labels in values
                      if name == "tuvo_http_request_duration_seconds_bucket"
                      and dict(labels).get("route") == "/tuvo/module-login.php" and dict(labels)["le"] != "+Inf"]
            check(bounds and max(bounds) >= 30, "the top latency bucket %s is below the 30 s write timeout"
                  % (max(bounds) if bounds else None))
            check(value("tuvo_logins_failed_total") == 5, f"failed logins {value('tuvo_logins_failed_total')}")
            check(value("tuvo_logins_throttled_total") == 1,
                  f"throttled logins {value('tuvo_logins_throttled_total')}")
            check(value("tuvo_http_open_connections") is not None, "open connections")
            check(value("tuvo_http_streams_in_use") == 0, "streams in use")
            for name in ("tuvo_db_waits_total", "tuvo_db_wait_seconds_total", "tuvo_db_errors_total"):
                check(value(name) is not None, name)
            check(value("tuvo_db_errors_total") == 0, "database errors on a healthy database")
            check(any(k[0] == "tuvo_build_info" and ("version", "") not in k[1] for k in values)
                  and list(v for k, v in values.items() if k[0] == "tuvo_build_info") == [1.0], "build info")

            # Counters only grow between scrapes.
            again = samples(get(metrics_port, "/metrics")[1])
            check(again.get(("tuvo_logins_failed_total", ())) == 5, "a second scrape counts nothing twice")
        finally:
            service.terminate()
            service.wait(timeout=20)

    for f in failures:
        print("FAILED:", f)
    print("metrics: %d checks failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
