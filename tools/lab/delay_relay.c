/*
 * delay_relay: the line lab's delay line.
 *
 * Model: a wire of fixed length. Every Ethernet frame that arrives on one
 * interface leaves the other interface exactly `delay` later, in arrival
 * order, untouched:   t_out = t_in + delay.
 * It adds no rate limit, no loss and no jitter of its own (rates and queues
 * are the lab's tbf shapers on either side); it only drops a frame when its
 * holding queue is full or the frame is larger than a slot, and counts that.
 *
 * This kernel has no netem, so the lab needs this small forwarder. It runs in
 * a namespace of its own with two veths and no addresses; offloads must be off
 * on the interfaces around it (the lab script does that), or it would copy
 * frames with unfinished checksums or larger than the MTU.
 *
 * Usage: delay_relay IF_A IF_B DELAY_US
 * Ends cleanly on SIGTERM or SIGINT and prints its counters to stderr.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* Largest frame held: a 1500-byte MTU frame plus Ethernet and VLAN headers,
 * rounded up. Anything larger means offloads are on: dropped and counted. */
#define SLOT_BYTES 2048
/* Frames held per direction: 1 Gbit/s of full frames for 100 ms is ~8300. */
#define QUEUE_SLOTS 16384
/* Socket receive buffer: absorbs a few ms of scheduling stalls at 1 Gbit/s. */
#define RCVBUF_BYTES (8 * 1024 * 1024)
/* Timer slack for ppoll: the release time should be kept to about 1 us. */
#define TIMER_SLACK_NS 1000
#define NS_PER_S 1000000000LL
#define NS_PER_US 1000LL

struct slot {
    int64_t due_ns;
    uint16_t len;
    unsigned char data[SLOT_BYTES];
};

/* One direction: frames read from `in_fd`, released on `out_fd`. */
struct direction {
    int in_fd;
    int out_fd;
    struct slot *ring; /* QUEUE_SLOTS entries */
    size_t head;       /* next to release */
    size_t count;
    unsigned long long relayed, dropped_full, dropped_big, send_errors;
};

static volatile sig_atomic_t stop_requested;

static void on_signal(int sig) {
    (void)sig;
    stop_requested = 1;
}

static int64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * NS_PER_S + ts.tv_nsec;
}

static int open_port(const char *ifname) {
    unsigned idx = if_nametoindex(ifname);
    if (idx == 0) {
        fprintf(stderr, "delay_relay: no interface %s\n", ifname);
        return -1;
    }
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd < 0) {
        perror("delay_relay: socket(AF_PACKET)");
        return -1;
    }
    int one = 1;
    /* Frames we send out of this port must not come back to us as input. */
    if (setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one) < 0) {
        perror("delay_relay: PACKET_IGNORE_OUTGOING");
        close(fd);
        return -1;
    }
    int rcvbuf = RCVBUF_BYTES;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) < 0)
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    struct sockaddr_ll sll;
    memset(&sll, 0, sizeof sll);
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = (int)idx;
    if (bind(fd, (struct sockaddr *)&sll, sizeof sll) < 0) {
        perror("delay_relay: bind");
        close(fd);
        return -1;
    }
    /* A wire passes every frame, whoever it is addressed to. */
    struct packet_mreq mr;
    memset(&mr, 0, sizeof mr);
    mr.mr_ifindex = (int)idx;
    mr.mr_type = PACKET_MR_PROMISC;
    if (setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr) < 0) {
        perror("delay_relay: PACKET_MR_PROMISC");
        close(fd);
        return -1;
    }
    return fd;
}

/* Reads every frame waiting on d->in_fd and queues it for release. */
static void take_in(struct direction *d, int64_t delay_ns) {
    unsigned char big[65536];
    for (;;) {
        struct slot *s = NULL;
        unsigned char *buf = big;
        size_t cap = sizeof big;
        if (d->count < QUEUE_SLOTS) {
            s = &d->ring[(d->head + d->count) % QUEUE_SLOTS];
            buf = s->data;
            cap = SLOT_BYTES;
        }
        /* MSG_TRUNC: the return value is the real length, so oversize
         * frames are recognised rather than silently cut. */
        ssize_t n = recv(d->in_fd, buf, cap, MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return; /* EAGAIN: drained; other errors: retried on next poll */
        }
        if (s == NULL) {
            d->dropped_full++;
            continue;
        }
        if ((size_t)n > cap) {
            d->dropped_big++;
            continue;
        }
        s->len = (uint16_t)n;
        s->due_ns = now_ns() + delay_ns;
        d->count++;
    }
}

/* Sends every queued frame whose time has come, oldest first. */
static void release_due(struct direction *d, int64_t now) {
    while (d->count > 0) {
        struct slot *s = &d->ring[d->head];
        if (s->due_ns > now)
            return;
        ssize_t n;
        do {
            n = send(d->out_fd, s->data, s->len, 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            /* ENOBUFS: the peer's backlog overflowed and the frame is gone,
             * as on a real link. Sends block (only reads are non-blocking),
             * so a full socket buffer waits here instead of spinning. */
            d->send_errors++;
        } else {
            d->relayed++;
        }
        d->head = (d->head + 1) % QUEUE_SLOTS;
        d->count--;
    }
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: delay_relay IF_A IF_B DELAY_US\n");
        return 2;
    }
    char *end = NULL;
    errno = 0;
    long long delay_us = strtoll(argv[3], &end, 10);
    if (errno != 0 || end == argv[3] || *end != '\0' || delay_us < 0 || delay_us > 10LL * 1000 * 1000) {
        fprintf(stderr, "delay_relay: DELAY_US must be 0..10000000\n");
        return 2;
    }
    int64_t delay_ns = delay_us * NS_PER_US;

    (void)prctl(PR_SET_TIMERSLACK, TIMER_SLACK_NS, 0, 0, 0);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);
    sigset_t blocked, during_poll;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    sigprocmask(SIG_BLOCK, &blocked, &during_poll);
    sigdelset(&during_poll, SIGTERM);
    sigdelset(&during_poll, SIGINT);

    int fd_a = open_port(argv[1]);
    int fd_b = open_port(argv[2]);
    if (fd_a < 0 || fd_b < 0)
        return 1;

    struct direction dir[2];
    memset(dir, 0, sizeof dir);
    dir[0].in_fd = fd_a;
    dir[0].out_fd = fd_b;
    dir[1].in_fd = fd_b;
    dir[1].out_fd = fd_a;
    for (int i = 0; i < 2; i++) {
        dir[i].ring = calloc(QUEUE_SLOTS, sizeof(struct slot));
        if (dir[i].ring == NULL) {
            fprintf(stderr, "delay_relay: out of memory\n");
            return 1;
        }
    }
    fprintf(stderr, "delay_relay: %s <-> %s, one-way delay %lld us\n", argv[1], argv[2], delay_us);

    struct pollfd pfd[2] = {{.fd = fd_a, .events = POLLIN}, {.fd = fd_b, .events = POLLIN}};
    while (!stop_requested) {
        int64_t now = now_ns();
        int64_t next_due = -1;
        for (int i = 0; i < 2; i++) {
            if (dir[i].count > 0) {
                int64_t due = dir[i].ring[dir[i].head].due_ns;
                if (next_due < 0 || due < next_due)
                    next_due = due;
            }
        }
        struct timespec timeout, *tp = NULL;
        if (next_due >= 0) {
            int64_t wait_ns = next_due > now ? next_due - now : 0;
            timeout.tv_sec = (time_t)(wait_ns / NS_PER_S);
            timeout.tv_nsec = (long)(wait_ns % NS_PER_S);
            tp = &timeout;
        }
        int r = ppoll(pfd, 2, tp, &during_poll);
        if (r < 0 && errno != EINTR) {
            perror("delay_relay: ppoll");
            return 1;
        }
        if (r > 0) {
            for (int i = 0; i < 2; i++)
                if (pfd[i].revents & POLLIN)
                    take_in(&dir[i], delay_ns);
        }
        now = now_ns();
        release_due(&dir[0], now);
        release_due(&dir[1], now);
    }
    for (int i = 0; i < 2; i++)
        fprintf(stderr, "delay_relay: %s->%s relayed %llu, dropped (queue full) %llu, dropped (oversize) %llu, send errors %llu\n",
                argv[1 + i], argv[2 - i], dir[i].relayed, dir[i].dropped_full, dir[i].dropped_big, dir[i].send_errors);
    return 0;
}
