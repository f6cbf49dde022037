// SPDX-License-Identifier: Apache-2.0
// A fast sender of alert indications for the alert path's benchmark: CIM export requests
// (ExportIndication of a QORVEX_AlertIndication whose IndicationIdentifier ends in its sequence
// number) to 127.0.0.1:PORT from K threads, one connection each, every thread taking the next
// sequence number as soon as its previous request was answered. Kept alive, or (--new) a new
// connection for every alert that asks the server to close it after its answer, as CIM servers send.
// An answer counts as good when it is a 200 whose body holds no CIM error.
// --tls: over TLS (1.2 or later; the server's certificate is not checked), presenting the
// certificate --cert and key --key when given, each new connection a full handshake (no session
// resumed), as a CIM server that delivers each alert on a connection of its own does.
// Usage: alertSender --port P --count N [--connections K] [--new] [--first S] [--tls [--cert F --key F]]
// Prints "rate send OK FAILED SECONDS PER_SECOND" on standard output, then "latency MEDIAN_US
// P99_US": the round trip of an alert (connect and handshake included on a new connection).
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { REQUEST_BYTES = 8192, ANSWER_BYTES = 65536 };

static const char BODY_FORMAT[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
    "<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><MESSAGE ID=\"%u\" PROTOCOLVERSION=\"1.0\"><SIMPLEEXPREQ>"
    "<EXPMETHODCALL NAME=\"ExportIndication\"><EXPPARAMVALUE NAME=\"NewIndication\">"
    "<INSTANCE CLASSNAME=\"QORVEX_AlertIndication\">"
    "<PROPERTY NAME=\"EventID\" TYPE=\"string\"><VALUE>113</VALUE></PROPERTY>"
    "<PROPERTY NAME=\"IndicationIdentifier\" TYPE=\"string\"><VALUE>QORVEX:hsim:0000:%04u</VALUE></PROPERTY>"
    "<PROPERTY NAME=\"IndicationTime\" TYPE=\"datetime\"><VALUE>20240102030405.500000+000</VALUE></PROPERTY>"
    "<PROPERTY NAME=\"Locale\" TYPE=\"uint8\"><VALUE>1</VALUE></PROPERTY>"
    "<PROPERTY NAME=\"ArgType\" TYPE=\"uint8\"><VALUE>2</VALUE></PROPERTY>"
    "<PROPERTY.ARRAY NAME=\"ArgUnion\" TYPE=\"uint8\"><VALUE.ARRAY><VALUE>1</VALUE><VALUE>0</VALUE>"
    "<VALUE>0</VALUE><VALUE>0</VALUE></VALUE.ARRAY></PROPERTY.ARRAY>"
    "<PROPERTY NAME=\"Description\" TYPE=\"string\"><VALUE>hostsim alert %u</VALUE></PROPERTY>"
    "<PROPERTY NAME=\"IndicationFilterName\" TYPE=\"string\"><VALUE>127.0.0.1_127.0.0.1</VALUE></PROPERTY>"
    "<PROPERTY NAME=\"SystemName\" TYPE=\"string\"><VALUE>hostsim</VALUE></PROPERTY>"
    "<PROPERTY NAME=\"NonPersistent\" TYPE=\"boolean\"><VALUE>FALSE</VALUE></PROPERTY>"
    "<PROPERTY NAME=\"CtrlId\" TYPE=\"uint32\"><VALUE>0</VALUE></PROPERTY>"
    "<PROPERTY NAME=\"PerceivedSeverity\" TYPE=\"uint16\"><VALUE>2</VALUE></PROPERTY>"
    "</INSTANCE></EXPPARAMVALUE></EXPMETHODCALL></SIMPLEEXPREQ></MESSAGE></CIM>";

static int port, newConnections;
static unsigned first, last;
static atomic_uint next;
static atomic_ulong ok, failed;
static SSL_CTX* tls;
// Round trip of each alert, by sequence number - first, in microseconds.
static double* roundTrips;

// One connection: its socket and, over TLS, its TLS object.
struct link {
    int fd;
    SSL* ssl;
};

static ssize_t linkSend(struct link* l, const char* data, size_t size) {
    if (l->ssl == NULL) return send(l->fd, data, size, MSG_NOSIGNAL);
    int n = SSL_write(l->ssl, data, (int)size);
    return n > 0 ? n : -1;
}

static ssize_t linkRecv(struct link* l, char* data, size_t size) {
    if (l->ssl == NULL) return recv(l->fd, data, size, 0);
    int n = SSL_read(l->ssl, data, (int)size);
    return n > 0 ? n : -1;
}

static void linkClose(struct link* l) {
    if (l->ssl != NULL) {
        SSL_shutdown(l->ssl);
        SSL_free(l->ssl);
        l->ssl = NULL;
    }
    if (l->fd >= 0) close(l->fd);
    l->fd = -1;
}

static double nowMicroseconds(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static int connectLoopback(void) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// The whole request for seq; its length.
static size_t buildRequest(char* out, unsigned seq) {
    char body[REQUEST_BYTES];
    int bodyLength = snprintf(body, sizeof body, BODY_FORMAT, seq, seq, seq);
    return (size_t)snprintf(out, REQUEST_BYTES,
                            "POST /test HTTP/1.1\r\nHost: 127.0.0.1:5990\r\n"
                            "Content-Type: application/xml; charset=\"utf-8\"\r\n"
                            "CIMExport: MethodRequest\r\nCIMExportMethod: ExportIndication\r\n"
                            "CIMProtocolVersion: 1.0\r\n%sContent-Length: %d\r\n\r\n%s",
                            newConnections ? "Connection: close\r\n" : "", bodyLength, body);
}

// A connection to 127.0.0.1:PORT, with its TLS handshake over TLS; fd -1 when it failed.
static struct link openLink(void) {
    struct link l = {connectLoopback(), NULL};
    if (l.fd < 0 || tls == NULL) return l;
    l.ssl = SSL_new(tls);
    SSL_set_fd(l.ssl, l.fd);
    if (SSL_connect(l.ssl) != 1) {
        ERR_clear_error();
        linkClose(&l);
    }
    return l;
}

// Sends the request and reads one whole answer: 1 good, 0 answered but not good, -1 no answer.
static int exchange(struct link* l, const char* request, size_t size) {
    while (size > 0) {
        ssize_t n = linkSend(l, request, size);
        if (n <= 0) return -1;
        request += n;
        size -= (size_t)n;
    }
    static _Thread_local char answer[ANSWER_BYTES];
    size_t used = 0, head = 0, length = 0;
    for (;;) {
        if (head == 0) {
            char* end = memmem(answer, used, "\r\n\r\n", 4);
            if (end != NULL) {
                head = (size_t)(end - answer) + 4;
                for (char* line = memchr(answer, '\n', head); line != NULL && line + 1 < answer + head;
                     line = memchr(line + 1, '\n', (size_t)(answer + head - line - 1))) {
                    if (strncasecmp(line + 1, "Content-Length:", 15) == 0)
                        length = strtoul(line + 16, NULL, 10);
                }
                if (length > ANSWER_BYTES - head) return -1;
            }
        }
        if (head != 0 && used >= head + length) break;
        if (used == ANSWER_BYTES) return -1;
        ssize_t n = linkRecv(l, answer + used, ANSWER_BYTES - used);
        if (n <= 0) return -1;
        used += (size_t)n;
    }
    unsigned status = 0;
    if (sscanf(answer, "HTTP/1.%*c %u", &status) != 1) return 0;
    return status == 200 && memmem(answer + head, length, "<ERROR", 6) == NULL ? 1 : 0;
}

static void* sender(void* unused) {
    (void)unused;
    char request[REQUEST_BYTES];
    struct link l = {-1, NULL};
    for (unsigned seq; (seq = atomic_fetch_add(&next, 1)) <= last;) {
        size_t size = buildRequest(request, seq);
        double started = nowMicroseconds();
        if (l.fd < 0) l = openLink();
        int result = l.fd < 0 ? -1 : exchange(&l, request, size);
        roundTrips[seq - first] = nowMicroseconds() - started;
        atomic_fetch_add(result == 1 ? &ok : &failed, 1);
        if (result < 0 || newConnections) linkClose(&l);
    }
    linkClose(&l);
    return NULL;
}

static int byValue(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
    unsigned count = 0;
    int connections = 1, useTls = 0;
    const char *cert = NULL, *key = NULL;
    first = 1;
    for (int k = 1; k < argc; ++k) {
        int hasValue = k + 1 < argc;
        if (strcmp(argv[k], "--port") == 0 && hasValue)
            port = atoi(argv[++k]);
        else if (strcmp(argv[k], "--count") == 0 && hasValue)
            count = (unsigned)strtoul(argv[++k], NULL, 10);
        else if (strcmp(argv[k], "--connections") == 0 && hasValue)
            connections = atoi(argv[++k]);
        else if (strcmp(argv[k], "--first") == 0 && hasValue)
            first = (unsigned)strtoul(argv[++k], NULL, 10);
        else if (strcmp(argv[k], "--new") == 0)
            newConnections = 1;
        else if (strcmp(argv[k], "--tls") == 0)
            useTls = 1;
        else if (strcmp(argv[k], "--cert") == 0 && hasValue)
            cert = argv[++k];
        else if (strcmp(argv[k], "--key") == 0 && hasValue)
            key = argv[++k];
        else {
            fprintf(stderr,
                    "usage: %s --port P --count N [--connections K] [--new] [--first S] [--tls [--cert F --key F]]\n",
                    argv[0]);
            return 2;
        }
    }
    if (useTls) {
        tls = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(tls, TLS1_2_VERSION);
        // Every connection a full handshake, as a sender that keeps no sessions.
        SSL_CTX_set_session_cache_mode(tls, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_options(tls, SSL_OP_NO_TICKET);
        if ((cert != NULL) != (key != NULL) ||
            (cert != NULL && (SSL_CTX_use_certificate_chain_file(tls, cert) != 1 ||
                              SSL_CTX_use_PrivateKey_file(tls, key, SSL_FILETYPE_PEM) != 1))) {
            fprintf(stderr, "--cert and --key: a certificate and its key (PEM) that load\n");
            return 2;
        }
    }
    if (port <= 0 || count == 0 || connections < 1 || connections > 256 || first == 0) {
        fprintf(stderr, "--port and --count must be positive, --connections 1..256, --first positive\n");
        return 2;
    }
    atomic_store(&next, first);
    last = first + count - 1;
    roundTrips = calloc(count, sizeof *roundTrips);
    pthread_t threads[256];
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (int k = 0; k < connections; ++k) pthread_create(&threads[k], NULL, sender, NULL);
    for (int k = 0; k < connections; ++k) pthread_join(threads[k], NULL);
    clock_gettime(CLOCK_MONOTONIC, &end);
    double seconds = (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9;
    unsigned long good = atomic_load(&ok), bad = atomic_load(&failed);
    printf("rate send %lu %lu %.6f %.1f\n", good, bad, seconds, seconds > 0 ? (double)good / seconds : 0.0);
    qsort(roundTrips, count, sizeof *roundTrips, byValue);
    printf("latency %.1f %.1f\n", roundTrips[count / 2], roundTrips[(size_t)((count - 1) * 0.99)]);
    return bad == 0 ? 0 : 1;
}
