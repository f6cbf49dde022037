// SPDX-License-Identifier: Apache-2.0
// What the bare sinks of the alert path share: the small fixed export answer they send (kept
// alive, or closing), and finding the end of a whole request (head and Content-Length body) in
// what has been read, with no parsing beyond that and no allocation.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>

static const char SINK_BODY[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><MESSAGE "
    "ID=\"1\" "
    "PROTOCOLVERSION=\"1.0\"><SIMPLEEXPRSP><EXPMETHODRESPONSE NAME=\"ExportIndication\"/></SIMPLEEXPRSP>"
    "</MESSAGE></CIM>";

struct sinkAnswers {
    char keep[1024], close[1024];
    size_t keepLength, closeLength;
};

static void makeSinkAnswers(struct sinkAnswers* a) {
    const char* head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/xml; charset=\"utf-8\"\r\n"
        "CIMExport: MethodResponse\r\n";
    a->keepLength = (size_t)snprintf(a->keep, sizeof a->keep, "%sContent-Length: %zu\r\n\r\n%s", head,
                                     sizeof SINK_BODY - 1, SINK_BODY);
    a->closeLength = (size_t)snprintf(a->close, sizeof a->close,
                                      "%sConnection: close\r\nContent-Length: %zu\r\n\r\n%s", head,
                                      sizeof SINK_BODY - 1, SINK_BODY);
}

// A socket listening on 127.0.0.1:port (type: SOCK_STREAM with any flags); -1, with a message,
// when it cannot be had.
static int listenLoopback(int port, int type) {
    int fd = socket(AF_INET, type, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(fd, 4096) != 0) {
        perror("listen");
        return -1;
    }
    return fd;
}

// Runs workers threads of worker (between 1 and 256), says "ready", and waits for them.
static int runWorkers(int workers, void* (*worker)(void*)) {
    pthread_t threads[256];
    if (workers < 1) workers = 1;
    if (workers > 256) workers = 256;
    for (int k = 0; k < workers; ++k) pthread_create(&threads[k], NULL, worker, NULL);
    printf("ready\n");
    fflush(stdout);
    for (int k = 0; k < workers; ++k) pthread_join(threads[k], NULL);
    return 0;
}

// Whether buffer[0, used) begins with a whole request: 1, with its length in *whole and whether it
// asks to close in *closeAfter; 0 when more must be read; -1 when it cannot fit in capacity bytes.
static int wholeRequest(const char* buffer, size_t used, size_t capacity, size_t* whole, int* closeAfter) {
    const char* end = memmem(buffer, used, "\r\n\r\n", 4);
    if (end == NULL) return used == capacity ? -1 : 0;
    size_t head = (size_t)(end - buffer) + 4;
    size_t length = 0;
    *closeAfter = 0;
    for (const char* line = memchr(buffer, '\n', head); line != NULL && line + 1 < buffer + head;
         line = memchr(line + 1, '\n', (size_t)(buffer + head - line - 1))) {
        if (strncasecmp(line + 1, "Content-Length:", 15) == 0) length = strtoul(line + 16, NULL, 10);
        if (strncasecmp(line + 1, "Connection: close", 17) == 0) *closeAfter = 1;
    }
    if (length > capacity - head) return -1;
    if (used < head + length) return 0;
    *whole = head + length;
    return 1;
}
