# SPDX-License-Identifier: Apache-2.0
"""The request log: one JSON object per line, written and flushed as each request is answered,
and kept in memory for the control interface. Never holds a password or an Authorization
header: callers pass only the fields listed in README.md."""

import json
import threading
import time

MEMORY_LIMIT = 200000   # entries kept for GET /log; the file keeps everything


class RequestLog:
    def __init__(self, path=None):
        self._lock = threading.Lock()
        self._path = path
        self._file = open(path, "a", encoding="utf-8") if path else None
        self._entries = []
        self._seq = 0

    def write(self, entry):
        with self._lock:
            self._seq += 1
            entry = dict(entry)
            entry["seq"] = self._seq
            entry.setdefault("time", round(time.time(), 6))
            line = json.dumps(entry, separators=(",", ":"), default=str)
            if self._file:
                self._file.write(line + "\n")
                self._file.flush()
            self._entries.append(entry)
            if len(self._entries) > MEMORY_LIMIT:
                del self._entries[:len(self._entries) - MEMORY_LIMIT]

    def entries(self, since=0):
        with self._lock:
            return [e for e in self._entries if e["seq"] > since]

    def clear(self):
        """Empties the file and the memory copy; sequence numbers go on."""
        with self._lock:
            self._entries = []
            if self._file:
                self._file.seek(0)
                self._file.truncate()
                self._file.flush()

    def close(self):
        with self._lock:
            if self._file:
                self._file.close()
                self._file = None
