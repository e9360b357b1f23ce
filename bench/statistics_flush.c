/* How many mutexes (eventfds) it takes before a group's memory.stat shows a
   few pages of page cache read in: how long the kernel's statistics can
   stay behind the usage while only mutexes are made. The kernel changes the
   text only where it folds its CPUs' changes in; run it from a process
   that has joined the group, alone there (statistics_flush.sh does).

     statistics_flush MEMORY_STAT FILE [PAGES]

   It reads FILE a page at a time until the text changes (a flush: nothing
   is pending then), then PAGES more (default 4), then makes mutexes,
   reading the text after each, until it changes again. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

static char texts[2][1 << 16];
static char page[4096];

/* Reads the statistics into texts[which]; whether they differ from the other. */
static int read_changed(int stat, int which) {
    ssize_t n = pread(stat, texts[which], sizeof texts[0] - 1, 0);
    texts[which][n > 0 ? n : 0] = 0;
    return strcmp(texts[which], texts[which ^ 1]) != 0;
}

int main(int argc, char **argv) {
    if (argc < 3) {
        (void)fprintf(stderr, "usage: %s MEMORY_STAT FILE [PAGES]\n", argv[0]);
        return 2;
    }
    const long pages = argc > 3 ? strtol(argv[3], NULL, 10) : 4;
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &limit);
    }
    const int stat = open(argv[1], O_RDONLY | O_CLOEXEC);
    const int file = open(argv[2], O_RDONLY | O_CLOEXEC);
    if (stat < 0 || file < 0) {
        perror("open");
        return 1;
    }
    /* Every page read from the disk, none around it. */
    (void)posix_fadvise(file, 0, 0, POSIX_FADV_DONTNEED);
    (void)posix_fadvise(file, 0, 0, POSIX_FADV_RANDOM);
    int which = 0;
    (void)read_changed(stat, which);
    off_t offset = 0;
    for (int changed = 0; !changed; offset += sizeof page) {
        if (pread(file, page, sizeof page, offset) != (ssize_t)sizeof page) {
            (void)fprintf(stderr, "%s ended before the statistics changed\n", argv[2]);
            return 1;
        }
        changed = read_changed(stat, which ^ 1);
        which ^= changed;
    }
    for (long i = 0; i < pages; ++i, offset += sizeof page) {
        if (pread(file, page, sizeof page, offset) != (ssize_t)sizeof page) {
            (void)fprintf(stderr, "%s is too short\n", argv[2]);
            return 1;
        }
    }
    for (long count = 1;; ++count) {
        if (eventfd(1, EFD_CLOEXEC) < 0) {
            printf("not shown after %ld mutexes (%s)\n", count - 1, strerror(errno));
            return 0;
        }
        if (read_changed(stat, which ^ 1)) {
            printf("shown after %ld mutexes\n", count);
            return 0;
        }
    }
}
