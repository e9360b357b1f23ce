"""Runs a program with its report in a pipe of one page, read slowly, and
at 5,000 lines changes its memory cgroups: sets or lowers the limit of a
group to its usage and a mebibyte, or moves the program into a small group.
Then reads at full speed, and prints the count the report reached, with a
trailing k where the kernel killed the program.
   midrun_reader.py STATE LIMITED SMALL USAGE_FILE LIMIT_FILE COMMAND..."""
import fcntl
import os
import signal
import subprocess
import sys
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
    state, limited, small, usage_file, limit_file = sys.argv[1:6]
    read_end, write_end = os.pipe()
    fcntl.fcntl(read_end, F_SETPIPE_SZ, 4096)
    program = subprocess.Popen(sys.argv[6:], stdout=write_end, stderr=subprocess.DEVNULL)
    os.close(write_end)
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
    print("%d%s" % (count, "k" if status == -signal.SIGKILL else ""))


main()
