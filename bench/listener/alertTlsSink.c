// SPDX-License-Identifier: Apache-2.0
// The bare TLS peer of the alert path: what the listener's TLS side costs at the least. A server
// on loopback that does the TLS handshake as the listener does (TLS 1.2 or later, the certificate
// and key given, the client asked for a certificate that any will satisfy, no renegotiation),
// then reads each request whole (head and Content-Length body) and answers 200 with the small
// fixed export answer of the plain sink, keeping the connection unless asked to close it, and
// ending it with a close_notify. Worker threads block in accept on one listening socket, each
// serving one connection at a time; no parsing beyond finding the end of the request.
// Usage: alertTlsSink PORT CERT KEY [WORKERS]   (runs until killed; prints "ready" once it listens)
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "exportSink.h"

enum { BUFFER_BYTES = 65536 };

static struct sinkAnswers answers;
static int listenFd;
static SSL_CTX* context;

static int acceptAny(int ok, X509_STORE_CTX* store) {
    (void)ok;
    (void)store;
    return 1;
}

static int writeAll(SSL* ssl, const char* data, size_t size) {
    while (size > 0) {
        int n = SSL_write(ssl, data, (int)size);
        if (n <= 0) return -1;
        data += n;
        size -= (size_t)n;
    }
    return 0;
}

// Serves one connection until it closes or asks to.
static void serve(SSL* ssl, char* buffer) {
    if (SSL_accept(ssl) != 1) return;
    size_t used = 0;
    for (;;) {
        size_t whole;
        int closeAfter;
        int found = wholeRequest(buffer, used, BUFFER_BYTES, &whole, &closeAfter);
        if (found < 0) return;
        if (found == 0) {
            int n = SSL_read(ssl, buffer + used, (int)(BUFFER_BYTES - used));
            if (n <= 0) return;
            used += (size_t)n;
            continue;
        }
        if (writeAll(ssl, closeAfter ? answers.close : answers.keep,
                     closeAfter ? answers.closeLength : answers.keepLength) != 0)
            return;
        if (closeAfter) {
            // The close_notify, without waiting for the client's.
            SSL_set_shutdown(ssl, SSL_RECEIVED_SHUTDOWN);
            SSL_shutdown(ssl);
            return;
        }
        used -= whole;
        memmove(buffer, buffer + whole, used);
    }
}

static void* worker(void* unused) {
    (void)unused;
    char* buffer = malloc(BUFFER_BYTES);
    for (;;) {
        int fd = accept(listenFd, NULL, NULL);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            perror("accept");
            exit(1);
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        serve(ssl, buffer);
        ERR_clear_error();
        SSL_free(ssl);
        close(fd);
    }
    return NULL;
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s PORT CERT KEY [WORKERS]\n", argv[0]);
        return 2;
    }
    int port = atoi(argv[1]);
    int workers = argc > 4 ? atoi(argv[4]) : 16;
    makeSinkAnswers(&answers);
    context = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    if (SSL_CTX_use_certificate_chain_file(context, argv[2]) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, argv[3], SSL_FILETYPE_PEM) != 1) {
        fprintf(stderr, "cannot load the certificate %s or the key %s\n", argv[2], argv[3]);
        return 1;
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE, acceptAny);
    static const unsigned char SESSION_CONTEXT[] = "bench-tls-sink";
    SSL_CTX_set_session_id_context(context, SESSION_CONTEXT, sizeof SESSION_CONTEXT - 1);
    listenFd = listenLoopback(port, SOCK_STREAM);
    if (listenFd < 0) return 1;
    return runWorkers(workers, worker);
}
