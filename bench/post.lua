-- wrk script: POST one JSON request body (BENCH_BODY, default getSupportedVersions) to the URL given
-- on the command line.
wrk.method = "POST"
wrk.body = os.getenv("BENCH_BODY") or '{"apiVersion":"1.0","method":"getSupportedVersions"}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = os.getenv("BENCH_AUTHORIZATION")
