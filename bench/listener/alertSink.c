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

#include "exportSink.h"

enum { BUFFER_BYTES = 65536, MAX_EVENTS = 64 };

static struct sinkAnswers answers;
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
        size_t whole;
        int closeAfter;
        int found = wholeRequest(c->buffer, c->used, BUFFER_BYTES, &whole, &closeAfter);
        if (found <= 0) return found;
        if (sendAll(c->fd, closeAfter ? answers.close : answers.keep,
                    closeAfter ? answers.closeLength : answers.keepLength) != 0)
            return -1;
        if (closeAfter) return -1;
        c->used -= whole;
        memmove(c->buffer, c->buffer + whole, c->used);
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
    makeSinkAnswers(&answers);
    listenFd = listenLoopback(port, SOCK_STREAM | SOCK_NONBLOCK);
    if (listenFd < 0) return 1;
    return runWorkers(workers > 64 ? 64 : workers, worker);
}
