/* The floor of `pendra add` with a live run: a request written durably to
 * a spool folder as its own file, as a program without a database would do
 * it: write a temporary file, fsync it, rename it into place, fsync the
 * folder. `spool_write DIR` writes one such file of a few hundred bytes. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: spool_write DIR\n");
        return 2;
    }
    char temporary[4096];
    char final[4096];
    snprintf(temporary, sizeof temporary, "%s/.request.%ld", argv[1], (long)getpid());
    snprintf(final, sizeof final, "%s/request", argv[1]);
    char record[256];
    memset(record, 'x', sizeof record);
    const int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    int failed = write(fd, record, sizeof record) != (ssize_t)sizeof record;
    failed |= fsync(fd) != 0;
    failed |= close(fd) != 0;
    failed |= rename(temporary, final) != 0;
    const int folder = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    failed |= folder < 0 || fsync(folder) != 0;
    if (folder >= 0) close(folder);
    return failed ? 1 : 0;
}
