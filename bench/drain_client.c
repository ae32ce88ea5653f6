/* A console client of a session holder that keeps up with any tool: it
 * attaches over the session socket, sends "go" as input and reads output
 * frames until "exit", counting the bytes of each frame's text without
 * building the frame. Prints "<bytes of text> <seconds>".
 *
 *   drain_client <socket>
 *
 * Built and run by bench/holder_drain.py; written apart from the agent. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

static void send_all(int fd, const char *text) {
    size_t left = strlen(text);
    while (left > 0) {
        ssize_t n = write(fd, text, left);
        if (n <= 0) exit(3);
        text += n;
        left -= (size_t)n;
    }
}

/* Bytes of the JSON text between `p` and `end` once decoded. */
static long decoded_length(const char *p, const char *end) {
    long n = 0;
    while (p < end) {
        if (*p != '\\') {
            ++n;
            ++p;
            continue;
        }
        if (p + 1 < end && p[1] == 'u' && p + 5 < end) {
            unsigned cp = (unsigned)strtoul((char[5]){p[2], p[3], p[4], p[5], 0}, NULL, 16);
            n += cp < 0x80 ? 1 : cp < 0x800 ? 2 : 3;
            p += 6;
        } else {
            ++n;
            p += 2;
        }
    }
    return n;
}

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
    if (connect(fd, (struct sockaddr *)&address, sizeof address) != 0) return 3;
    send_all(fd, "{\"type\":\"attach\",\"role\":\"console\"}\n");

    size_t size = 1 << 20, used = 0;
    char *buffer = malloc(size * 2);
    long got = 0;
    int attached = 0, ended = 0;
    double started = 0;
    while (!ended) {
        ssize_t n = read(fd, buffer + used, size);
        if (n <= 0) break;
        used += (size_t)n;
        char *line = buffer;
        char *newline;
        while ((newline = memchr(line, '\n', used - (size_t)(line - buffer))) != NULL) {
            const size_t length = (size_t)(newline - line);
            if (!attached && memmem(line, length, "\"type\":\"attached\"", 17) != NULL) {
                attached = 1;
                started = now();
                send_all(fd, "{\"type\":\"input\",\"data\":\"go\\r\"}\n");
            } else if (strncmp(line, "{\"data\":\"", 9) == 0) {
                const char *text_end = newline;
                while (text_end > line && strncmp(text_end, "\",\"seq\":", 8) != 0) --text_end;
                got += decoded_length(line + 9, text_end);
            } else if (memmem(line, length, "\"type\":\"exit\"", 13) != NULL) {
                ended = 1;
                break;
            }
            line = newline + 1;
        }
        used -= (size_t)(line - buffer);
        memmove(buffer, line, used);
        if (used >= size) return 4; /* a frame longer than any the holder sends */
    }
    printf("%ld %.6f\n", got, now() - started);
    send_all(fd, "{\"type\":\"detach\"}\n");
    close(fd);
    return ended ? 0 : 1;
}
