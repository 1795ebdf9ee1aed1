#!/usr/bin/env python3
"""How long `kalvorn mcp` stays after its client ends, with a 60 s tool call
under way at the development host: input closed; input closed after a
cancel; input and output closed (the client gone).
Usage: bench/client_end.py DEVHOST KALVORN [BASELINE_KALVORN]"""
import os, subprocess, sys, tempfile, time

devhost, binaries = sys.argv[1], [("this", sys.argv[2])] + ([("baseline", sys.argv[3])] if len(sys.argv) > 3 else [])
home = tempfile.mkdtemp()
host = subprocess.Popen([devhost], env=dict(os.environ, HOME=home), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try:
    for _ in range(100):
        if os.path.exists(home + "/.kalvorn/runtime.json"):
            break
        time.sleep(0.05)
    env = dict(os.environ, HOME=home)
    env.pop("KALVORN_API_PORT", None)
    env.pop("KALVORN_API_TOKEN", None)
    init = b'{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}}\n'
    inited = b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n'
    call = b'{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow","arguments":{"ms":60000}}}\n'
    cancel = b'{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}}\n'
    for name, binary in binaries:
        for case in ["stdin closed", "stdin closed after a cancel", "stdin and stdout closed"]:
            p = subprocess.Popen([binary, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
            p.stdin.write(init); p.stdin.flush(); p.stdout.readline()
            p.stdin.write(inited + call); p.stdin.flush(); time.sleep(0.3)
            if "cancel" in case:
                p.stdin.write(cancel); p.stdin.flush()
            start = time.monotonic()
            if "stdout" in case:
                p.stdout.close()
            p.stdin.close()
            try:
                rc = p.wait(timeout=60)
            except subprocess.TimeoutExpired:
                p.kill(); rc = "killed"
            print(f"{name:8} {case:28} exit {rc} after {time.monotonic() - start:.2f} s")
finally:
    host.terminate(); host.wait()
