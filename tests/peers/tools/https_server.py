#!/usr/bin/env python3
"""vorn-peer-https: a scripted HTTPS server for the UI's update checks and downloads.

Prints "READY port=N" once it listens, then reads one command per stdin line and answers
each with zero or more data lines and "OK" or "ERR <reason>" (see README.md beside it).
"""

import argparse
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
SCRIPTS = {}  # path -> list of answers; the first is used up, the last one repeats
REQUESTS = []
START = time.monotonic()


class Answer:
    def __init__(self, status):
        self.status = status
        self.headers = []
        self.body = b""
        self.delay_ms = 0       # before the response head
        self.body_delay_ms = 0  # between the head and the body


def parse_answer(words):
    if len(words) < 2:
        raise ValueError("answer PATH STATUS [options] [body=TEXT...]")
    answer = Answer(int(words[1]))
    rest = words[2:]
    for i, word in enumerate(rest):
        key, _, value = word.partition("=")
        if key == "body":
            answer.body = " ".join([value] + rest[i + 1:]).encode()
            break
        if key == "delay":
            answer.delay_ms = int(value)
        elif key == "body-delay":
            answer.body_delay_ms = int(value)
        elif key == "header":
            name, _, header_value = value.partition(":")
            answer.headers.append((name, header_value))
        elif key == "body-file":
            with open(value, "rb") as f:
                answer.body = f.read()
        elif key == "body-hex":
            answer.body = bytes.fromhex(value)
        else:
            raise ValueError("unknown option " + key)
    return words[0], answer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        path, _, query = self.path.partition("?")
        with LOCK:
            REQUESTS.append({
                "method": self.command,
                "path": path,
                "query": query,
                "ms": int((time.monotonic() - START) * 1000),
                "accept": self.headers.get("Accept", ""),
                "connection": self.headers.get("Connection", ""),
            })
            queue = SCRIPTS.get(path)
            answer = None
            if queue:
                answer = queue[0] if len(queue) == 1 else queue.pop(0)
        if answer is None:
            answer = Answer(404)
        time.sleep(answer.delay_ms / 1000)
        self.send_response(answer.status)
        for name, value in answer.headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(answer.body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.flush()
        time.sleep(answer.body_delay_ms / 1000)
        try:
            self.wfile.write(answer.body)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass
        self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True
    tls = None

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a client that stalls it
        # holds up nobody else.
        request = self.tls.wrap_socket(request, server_side=True)
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass  # clients that hang up or refuse our certificate are part of the tests


def command(line):
    words = line.split()
    if not words:
        return []
    name, args = words[0], words[1:]
    if name in ("answer", "answer-then"):
        path, answer = parse_answer(args)
        with LOCK:
            if name == "answer":
                SCRIPTS[path] = [answer]
            else:
                SCRIPTS.setdefault(path, []).append(answer)
        return []
    if name == "clear":
        with LOCK:
            SCRIPTS.clear()
            REQUESTS.clear()
        return []
    if name == "requests":
        with LOCK:
            return ["REQUEST method={method} path={path} ms={ms} accept={accept} connection={connection} "
                    "query={query}".format(**r) for r in REQUESTS]
    raise ValueError("unknown command " + name)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    options = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(options.cert, options.key)
    server = Server((options.address, options.port), Handler)
    server.tls = context
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("READY port=%d" % server.server_address[1], flush=True)

    for line in sys.stdin:
        line = line.strip()
        if line == "quit":
            break
        try:
            for out in command(line):
                print(out)
            print("OK", flush=True)
        except (ValueError, OSError) as error:
            print("ERR %s" % error, flush=True)
    server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
