#!/usr/bin/env python3
"""When `kalvorn mcp` answers three pings sent one after another to a host
that is not running. Usage: bench/host_down.py KALVORN [BASELINE_KALVORN]"""
import os, socket, subprocess, sys, time

def unused_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close(); return port

for name, binary in [("this", sys.argv[1])] + ([("baseline", sys.argv[2])] if len(sys.argv) > 2 else []):
    env = dict(os.environ, KALVORN_API_PORT=str(unused_port()), KALVORN_API_TOKEN="t", HOME="/nonexistent")
    p = subprocess.Popen([binary, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    start, times = time.monotonic(), []
    for i in range(1, 4):
        p.stdin.write(b'{"jsonrpc":"2.0","id":%d,"method":"ping"}\n' % i); p.stdin.flush()
        p.stdout.readline(); times.append(time.monotonic() - start)
    p.stdin.close(); p.wait()
    print(name, "answers at", ", ".join("%.2f s" % t for t in times))
