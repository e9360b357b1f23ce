"""Runs a program with its report in a pipe of one page, read slowly, and
at 5,000 lines changes its memory cgroups: sets or lowers the limit of a
group to its usage and a mebibyte, or moves the program into a small group.
Then reads at full speed, and prints the count the report reached, with a
trailing k where the kernel killed the program, or h where it was still
running after SECONDS and was ended.
   midrun_reader.py STATE LIMITED SMALL USAGE_FILE LIMIT_FILE SECONDS COMMAND..."""
import fcntl
import os
import signal
import subprocess
import sys
import threading
import time

F_SETPIPE_SZ = 1031


def change(state, limited, small, usage_file, limit_file, pid):
    if state == "moved":
        with open(small + "/cgroup.procs", "w") as procs:
            procs.write(str(pid))
        return
    with open(limited + "/" + usage_file) as usage:
        lowered = int(usage.read()) + (1 << 20)
    with open(limited + "/" + limit_file, "w") as limit:
        limit.write(str(lowered))


def main():
    state, limited, small, usage_file, limit_file, seconds = sys.argv[1:7]
    read_end, write_end = os.pipe()
    fcntl.fcntl(read_end, F_SETPIPE_SZ, 4096)
    program = subprocess.Popen(sys.argv[7:], stdout=write_end, stderr=subprocess.DEVNULL)
    os.close(write_end)
    held = threading.Event()

    def end_held():
        held.set()
        program.kill()

    deadline = threading.Timer(float(seconds), end_held)
    deadline.start()
    count = 0
    with os.fdopen(read_end, "rb") as report:
        for line in report:
            if not line.rstrip().isdigit():
                continue
            count += 1
            if count == 5000:
                change(state, limited, small, usage_file, limit_file, program.pid)
            elif count < 5000 and count % 100 == 0:
                time.sleep(0.005)
    status = program.wait()
    deadline.cancel()
    mark = "h" if held.is_set() else "k" if status == -signal.SIGKILL else ""
    print("%d%s" % (count, mark))


main()
