/* Preloaded into domehost by the settings kill test: stretches every write
 * to a regular file into two halves with pauses around them, and every
 * fsync, so that a kill lands inside a store of the settings file often
 * enough to show whether the store can tear the file. When the variable
 * SLOW_WRITES_MARK names a file, that file is created at the first such
 * write, to tell the test that storing has begun. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static void pause_ms(long ms)
{
    struct timespec ts = {0, ms * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

static int regular_file(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

static void mark(void)
{
    const char* path = getenv("SLOW_WRITES_MARK");
    if (path && *path) {
        int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0)
            close(fd);
    }
}

ssize_t write(int fd, const void* buf, size_t count)
{
    static ssize_t (*real_write)(int, const void*, size_t);
    if (!real_write)
        real_write = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    if (count < 2 || !regular_file(fd))
        return real_write(fd, buf, count);
    int saved = errno;
    mark();
    pause_ms(2);
    errno = saved;
    /* A short write: the caller writes the rest after the next pause. */
    ssize_t n = real_write(fd, buf, count / 2);
    saved = errno;
    pause_ms(2);
    errno = saved;
    return n;
}

int fsync(int fd)
{
    static int (*real_fsync)(int);
    if (!real_fsync)
        real_fsync = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    pause_ms(2);
    return real_fsync(fd);
}
