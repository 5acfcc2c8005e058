#!/usr/bin/python3
"""A model hub on 127.0.0.1 that answers as public hubs do, for the set-up tests.

  redirecting_hub.py ROOT PORTFILE [--token T --gated OWNER ...]

ROOT holds one folder per repository (ROOT/owner/name/...). The hub answers the revision listing,
and HEAD and GET on /owner/name/resolve/main/<file>: small files directly, large ones (1 MiB and
more) with a 302 to a second "storage" server on another port, the file's metadata riding on the
hub's redirect answer. A repository's commit is a digest of its files, so a change of them is a new
revision, as on a public hub. Repositories of a gated owner answer 401 to file requests without the token.
The storage server refuses any request that carries an Authorization header: a token must never
leave the hub. PORTFILE receives the hub's port once both servers listen.
"""
import argparse
import hashlib
import json
import os
import re
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote, urlparse

LARGE = 1 << 20


def files_of(root, repo):
    base = os.path.join(root, repo)
    out = []
    for folder, _, names in os.walk(base):
        for n in names:
            out.append(os.path.relpath(os.path.join(folder, n), base))
    return sorted(out)


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


_digests = {}


def commit_of(root, repo):
    # The names and contents of the repository's files; contents cached by size and modification time.
    h = hashlib.sha1()
    for name in files_of(root, repo):
        path = os.path.join(root, repo, name)
        st = os.stat(path)
        key = (path, st.st_size, st.st_mtime_ns)
        if key not in _digests:
            _digests[key] = sha256(path)
        h.update(("%s\0%s\0" % (name, _digests[key])).encode())
    return h.hexdigest()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("root")
    ap.add_argument("portfile")
    ap.add_argument("--token")
    ap.add_argument("--gated", action="append", default=[])
    args = ap.parse_args()
    root = os.path.abspath(args.root)
    blobs = {}
    lock = threading.Lock()

    class Storage(BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def do_GET(self):
            if self.headers.get("Authorization"):
                self.send_error(400, "a token reached the storage host")
                return
            digest = urlparse(self.path).path.rsplit("/", 1)[-1]
            with lock:
                path = blobs.get(digest)
            if not path:
                self.send_error(404)
                return
            size = os.path.getsize(path)
            start = 0
            m = re.match(r"bytes=(\d+)-$", self.headers.get("Range", ""))
            if m:
                start = int(m.group(1))
                if start >= size:
                    self.send_error(416)
                    return
                self.send_response(206)
                self.send_header("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size))
            else:
                self.send_response(200)
            self.send_header("Content-Length", str(size - start))
            self.end_headers()
            with open(path, "rb") as f:
                f.seek(start)
                for block in iter(lambda: f.read(1 << 20), b""):
                    self.wfile.write(block)

    storage = ThreadingHTTPServer(("127.0.0.1", 0), Storage)

    class Hub(BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def authorised(self, repo):
            if repo.split("/")[0] not in args.gated:
                return True
            return args.token and self.headers.get("Authorization") == "Bearer " + args.token

        def answer(self, head):
            path = unquote(urlparse(self.path).path)
            m = re.match(r"^/api/models/([^/]+/[^/]+)/revision/[^/]+$", path)
            if m and not head:
                repo = m.group(1)
                if not os.path.isdir(os.path.join(root, repo)):
                    self.send_error(404)
                    return
                with lock:
                    commit = commit_of(root, repo)
                body = json.dumps({"id": repo, "sha": commit,
                                   "siblings": [{"rfilename": f} for f in files_of(root, repo)]}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                return
            m = re.match(r"^/([^/]+/[^/]+)/resolve/[^/]+/(.+)$", path)
            if not m:
                self.send_error(404)
                return
            repo, name = m.group(1), m.group(2)
            file = os.path.join(root, repo, name)
            if ".." in name.split("/") or not os.path.isfile(file):
                self.send_error(404)
                return
            if not self.authorised(repo):
                self.send_error(401)
                return
            size = os.path.getsize(file)
            with lock:
                commit = commit_of(root, repo)
            if size >= LARGE:
                digest = sha256(file)
                with lock:
                    blobs[digest] = file
                self.send_response(302)
                self.send_header("X-Repo-Commit", commit)
                self.send_header("X-Linked-Etag", '"%s"' % digest)
                self.send_header("X-Linked-Size", str(size))
                self.send_header("Location", "http://127.0.0.1:%d/blobs/%s" % (storage.server_port, digest))
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_response(200)
            self.send_header("X-Repo-Commit", commit)
            self.send_header("ETag", '"%s"' % hashlib.sha1(open(file, "rb").read()).hexdigest())
            self.send_header("Content-Length", str(size))
            self.end_headers()
            if not head:
                with open(file, "rb") as f:
                    self.wfile.write(f.read())

        def do_GET(self):
            self.answer(False)

        def do_HEAD(self):
            self.answer(True)

    hub = ThreadingHTTPServer(("127.0.0.1", 0), Hub)
    threading.Thread(target=storage.serve_forever, daemon=True).start()
    with open(args.portfile + ".tmp", "w") as f:
        f.write(str(hub.server_port))
    os.rename(args.portfile + ".tmp", args.portfile)
    hub.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
