#!/usr/bin/python3
"""A Control API client on python3-websocket (websocket-client) with that library's own
handshake: it sends "Origin: http://<host as in the URL>" unless an Origin is given.

  ws_client_lib.py URL [ORIGIN]  -> one line: "reply TEXT" | "refused STATUS" | "failed REASON"
"""
import sys

import websocket

url = sys.argv[1]
origin = sys.argv[2] if len(sys.argv) > 2 else None
try:
    ws = websocket.create_connection(url, timeout=5, origin=origin)
except websocket.WebSocketBadStatusException as e:
    print(f"refused {e.status_code}")
    sys.exit(0)
except Exception as e:
    print(f"failed {type(e).__name__}")
    sys.exit(0)
ws.send('{"msgID":1,"method":"get","path":"/general/_api_version"}')
print("reply " + ws.recv())
ws.close()
