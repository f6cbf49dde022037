// SPDX-License-Identifier: Apache-2.0
// The bare peer of the alert path: an HTTP/1.1 server on loopback that does nothing but read each
// request whole (head and Content-Length body) and answer 200 with a small fixed export response,
// keeping the connection unless the request asks to close it. Worker threads share one listening
// socket, each with its own epoll set (the listening socket waits exclusively, so an accept wakes
// one worker); no parsing beyond finding the end of the request, no allocation per request.
// Usage: alertSink PORT [WORKERS]   (runs until killed; prints "ready" once it listens)
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

enum { BUFFER_BYTES = 65536, MAX_EVENTS = 64 };

static const char BODY[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><MESSAGE "
    "ID=\"1\" "
    "PROTOCOLVERSION=\"1.0\"><SIMPLEEXPRSP><EXPMETHODRESPONSE NAME=\"ExportIndication\"/></SIMPLEEXPRSP>"
    "</MESSAGE></CIM>";
static char keepAnswer[1024], closeAnswer[1024];
static size_t keepLength, closeLength;
static int listenFd;

struct connection {
    int fd;
    size_t used;
    char buffer[BUFFER_BYTES];
};

static int sendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return -1;
        data += n;
        size -= (size_t)n;
    }
    return 0;
}

// Answers every whole request in the buffer; -1 when the connection is to be closed.
static int serve(struct connection* c) {
    for (;;) {
        char* end = memmem(c->buffer, c->used, "\r\n\r\n", 4);
        if (end == NULL) return c->used == BUFFER_BYTES ? -1 : 0;
        size_t head = (size_t)(end - c->buffer) + 4;
        size_t length = 0;
        int closeAfter = 0;
        for (char* line = memchr(c->buffer, '\n', head); line != NULL && line + 1 < c->buffer + head;
             line = memchr(line + 1, '\n', (size_t)(c->buffer + head - line - 1))) {
            if (strncasecmp(line + 1, "Content-Length:", 15) == 0) length = strtoul(line + 16, NULL, 10);
            if (strncasecmp(line + 1, "Connection: close", 17) == 0) closeAfter = 1;
        }
        if (length > BUFFER_BYTES - head) return -1;
        if (c->used < head + length) return 0;
        if (sendAll(c->fd, closeAfter ? closeAnswer : keepAnswer, closeAfter ? closeLength : keepLength) != 0)
            return -1;
        if (closeAfter) return -1;
        c->used -= head + length;
        memmove(c->buffer, c->buffer + head + length, c->used);
    }
}

static void* worker(void* unused) {
    (void)unused;
    int epollFd = epoll_create1(0);
    struct epoll_event listen = {.events = EPOLLIN | EPOLLEXCLUSIVE, .data.ptr = NULL};
    if (epollFd < 0 || epoll_ctl(epollFd, EPOLL_CTL_ADD, listenFd, &listen) != 0) {
        perror("epoll");
        exit(1);
    }
    struct epoll_event events[MAX_EVENTS];
    for (;;) {
        int n = epoll_wait(epollFd, events, MAX_EVENTS, -1);
        for (int k = 0; k < n; ++k) {
            struct connection* c = events[k].data.ptr;
            if (c == NULL) {
                int fd = accept4(listenFd, NULL, NULL, SOCK_NONBLOCK);
                if (fd < 0) continue;
                int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                c = malloc(sizeof *c);
                c->fd = fd;
                c->used = 0;
                struct epoll_event in = {.events = EPOLLIN, .data.ptr = c};
                epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &in);
                continue;
            }
            int done = 0;
            for (;;) {
                ssize_t got = recv(c->fd, c->buffer + c->used, BUFFER_BYTES - c->used, 0);
                if (got > 0) {
                    c->used += (size_t)got;
                    if (serve(c) != 0) {
                        done = 1;
                        break;
                    }
                    continue;
                }
                if (got < 0 && (errno == EAGAIN || errno == EINTR)) break;
                done = 1;
                break;
            }
            if (done) {
                close(c->fd);
                free(c);
            }
        }
    }
    return NULL;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s PORT [WORKERS]\n", argv[0]);
        return 2;
    }
    int port = atoi(argv[1]);
    int workers = argc > 2 ? atoi(argv[2]) : 8;
    const char* head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/xml; charset=\"utf-8\"\r\n"
        "CIMExport: MethodResponse\r\n";
    keepLength = (size_t)snprintf(keepAnswer, sizeof keepAnswer, "%sContent-Length: %zu\r\n\r\n%s", head,
                                  sizeof BODY - 1, BODY);
    closeLength =
        (size_t)snprintf(closeAnswer, sizeof closeAnswer,
                         "%sConnection: close\r\nContent-Length: %zu\r\n\r\n%s", head, sizeof BODY - 1, BODY);
    listenFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listenFd, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(listenFd, 4096) != 0) {
        perror("listen");
        return 1;
    }
    pthread_t threads[64];
    if (workers < 1) workers = 1;
    if (workers > 64) workers = 64;
    for (int k = 0; k < workers; ++k) pthread_create(&threads[k], NULL, worker, NULL);
    printf("ready\n");
    fflush(stdout);
    for (int k = 0; k < workers; ++k) pthread_join(threads[k], NULL);
    return 0;
}
