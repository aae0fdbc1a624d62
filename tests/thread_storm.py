"""A storm of threads on tensors, for a fixed count of operations; run as a
child interpreter by test_threads.py (and under ThreadSanitizer by hand):

    python thread_storm.py FOLDER THREADS ROUNDS [STREAMS]

Private threads each map their own tensor between two files of their own and
print it. Shared threads take one tensor per round from a queue and all map it
over the same few files (and their own), print it, and drop it: the last one
to drop it deallocates it, in whichever thread that is. Handover threads map a
fresh tensor and pass it to their neighbour, which maps it once more and drops
the last reference. Each thread checks now and then that its private files
are mapped exactly as its tensor's last map left them.

Only the module writes to stdout, so the report lines can be checked as bytes.
With STREAMS "closed-before-import" or "closed-after-import", descriptors 0, 1
and 2 are closed then, as a daemon's are: the reports are then dropped. A
printing thread that maps nothing then runs beside the others, from before the
first open fills the numbers.
FOLDER/summary.json receives, as JSON: the count of each kind of call, the
private files' maps, the maps the checks saw wrongly, and what the process
still held of FOLDER's files once every tensor was gone.
"""

import json
import os
import queue
import sys
import threading

STREAMS = sys.argv[4] if len(sys.argv) > 4 else "open"


def close_standard_descriptors(when):
    if "closed-" + when == STREAMS:
        for standard in (0, 1, 2):
            os.close(standard)


close_standard_descriptors("before-import")
from marrowgale_cpps import Tensor  # noqa: E402
from proc_probe import descriptor_targets, mapped_paths  # noqa: E402

WAIT = 60  # seconds; a wait that outlasts it ends the storm as a failure
SHARED_FILES = 3
PRIVATE_SHAPE = [1024]  # 4096 bytes: every tensor that maps a private file has it
SHARED_SHAPE = [3, 5]  # 60 bytes, not a whole page: the shared files' tensors


class Storm:
    def __init__(self, folder, threads, rounds):
        self.folder = folder
        self.threads = threads
        self.rounds = rounds
        self.lock = threading.Lock()
        self.counts = {"print": 0, "map": 0, "private_map": 0}
        self.wrong_holds = []
        self.shared_files = [self.path(f"shared{i}") for i in range(SHARED_FILES)]
        self.rounds_of_shared = [queue.Queue() for _ in range(threads)]
        self.handovers = [queue.Queue() for _ in range(threads)]

    def path(self, name):
        return os.path.join(self.folder, name)

    def count(self, kind, n=1):
        with self.lock:
            self.counts[kind] += n

    def private(self, k):
        t = Tensor(PRIVATE_SHAPE, f"private{k}")
        mine = [self.path(f"private{k}a"), self.path(f"private{k}b")]
        for i in range(self.rounds):
            t.memory_tensor(mine[i % 2])
            t.print()
            # The other file was released before this one was opened. Only
            # the maps are read meanwhile: reading a descriptor's link in
            # /proc takes a reference to its open file for a moment, which
            # would keep another thread's lock past that thread's release.
            if i % 16 == 0:
                maps = mapped_paths()
                seen = (mine[i % 2] in maps, mine[1 - i % 2] in maps)
                if seen != (True, False):
                    with self.lock:
                        self.wrong_holds.append([mine[i % 2], seen])
        self.count("private_map", self.rounds)
        self.count("map", self.rounds)
        self.count("print", self.rounds)

    def shared(self, k):
        own = self.path(f"shared_own{k}")
        for i in range(self.rounds // 8):
            t = self.rounds_of_shared[k].get(timeout=WAIT)
            for j in range(8):
                t.memory_tensor(self.shared_files[(i + j + k) % SHARED_FILES] if j % 3 else own)
                t.print()
            self.count("map", 8)
            self.count("print", 8)
            del t  # the last of the shared threads to get here deallocates it

    def handover(self, k):
        mine, theirs = self.handovers[k], self.handovers[(k + 1) % self.threads]
        for i in range(self.rounds // 4):
            t = Tensor(PRIVATE_SHAPE, f"handed{k}")
            t.memory_tensor(self.path(f"handed{k}_{i % 3}"))
            theirs.put(t)
            del t
            received = mine.get(timeout=WAIT)
            received.memory_tensor(self.path(f"handed{k}_{i % 3}_again"))
            self.count("map", 2)
            del received  # the last reference: the tensor dies in this thread

    def printer(self, done):
        t = Tensor([1], "printer")
        while not done.is_set():
            t.print()

    def run(self):
        workers = []
        for k in range(self.threads):
            workers += [
                threading.Thread(target=self.private, args=(k,)),
                threading.Thread(target=self.shared, args=(k,)),
                threading.Thread(target=self.handover, args=(k,)),
            ]
        printing = threading.Event()
        printers = [threading.Thread(target=self.printer, args=(printing,))]
        if STREAMS == "open":
            printers = []
        for worker in workers + printers:
            worker.start()
        for _ in range(self.rounds // 8):
            t = Tensor(SHARED_SHAPE, "shared")
            for each in self.rounds_of_shared:
                each.put(t)
            del t
        for worker in workers:
            worker.join(timeout=WAIT * 4)
            if worker.is_alive():
                raise SystemExit(f"{worker.name} still runs after {WAIT * 4} s")
        printing.set()
        for printer in printers:
            printer.join(timeout=WAIT)


def main():
    close_standard_descriptors("after-import")
    folder, threads, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    if getattr(sys, "_is_gil_enabled", lambda: True)():
        sys.setswitchinterval(1e-6)  # with the lock, switch threads as often as it allows
    storm = Storm(folder, threads, rounds)
    storm.run()
    left = [p for p in descriptor_targets() + mapped_paths() if p.startswith(folder + os.sep)]
    with open(os.path.join(folder, "summary.json"), "w") as summary:
        json.dump(
            {"counts": storm.counts, "wrong_holds": storm.wrong_holds, "left_held": left},
            summary,
        )


if __name__ == "__main__":
    main()
