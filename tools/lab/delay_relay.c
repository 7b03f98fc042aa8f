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
 * Optionally (--aggregate MIN_US:MAX_US) it delivers like a Wi-Fi link: frames
 * leave only in aggregates, one every MIN..MAX microseconds (uniformly drawn
 * each time), each aggregate carrying every frame whose delay has passed. An
 * idle link sends the first frame as soon as it is due; under load the frames
 * arrive in clumps with a jittered spacing, as a radio's aggregation does.
 *
 * This kernel has no netem, so the lab needs this small forwarder. It runs in
 * a namespace of its own with two veths and no addresses; offloads must be off
 * on the interfaces around it (the lab script does that), or it would copy
 * frames with unfinished checksums or larger than the MTU.
 *
 * Each direction has a thread of its own that takes frames in batches
 * (recvmmsg) and releases them in batches (sendmmsg): a gigabit of full
 * frames is about 83k frames a second each way, too many for one frame per
 * system call on a machine that is busy with other work.
 *
 * Usage: delay_relay [--aggregate MIN_US:MAX_US] IF_A IF_B DELAY_US
 * Ends cleanly on SIGTERM or SIGINT and prints its counters to stderr.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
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
/* Frames taken in or sent out per system call. */
#define BATCH 64
/* Socket receive buffer: absorbs a few ms of scheduling stalls at 1 Gbit/s. */
#define RCVBUF_BYTES (16 * 1024 * 1024)
/* Timer slack for ppoll: the release time should be kept to about 1 us. */
#define TIMER_SLACK_NS 1000
/* Longest sleep: the stop flag is looked at least this often. */
#define MAX_WAIT_NS 50000000LL
#define NS_PER_S 1000000000LL
#define NS_PER_US 1000LL
#define MAX_DELAY_US (10LL * 1000 * 1000)
#define MAX_AGGREGATE_US 100000LL
#define RELAY_RT_PRIORITY 10

struct slot {
    int64_t due_ns;
    uint32_t len;
    unsigned char data[SLOT_BYTES];
};

/* One direction: frames read from `in_fd`, released on `out_fd`. */
struct direction {
    const char *in_name, *out_name;
    int in_fd;
    int out_fd;
    int64_t delay_ns;
    int64_t aggr_min_ns, aggr_max_ns; /* 0: every frame leaves when due */
    int64_t next_aggregate_ns;        /* earliest time the next aggregate may leave */
    uint64_t rng;
    struct slot *ring; /* QUEUE_SLOTS entries */
    size_t head;       /* next to release */
    size_t count;
    unsigned long long relayed, dropped_full, dropped_big, send_errors, aggregates;
};

static volatile sig_atomic_t stop_requested;

static int64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * NS_PER_S + ts.tv_nsec;
}

/* xorshift64*: the spacing of aggregates needs no better randomness. */
static uint64_t next_random(uint64_t *s) {
    *s ^= *s >> 12;
    *s ^= *s << 25;
    *s ^= *s >> 27;
    return *s * 2685821657736338717ULL;
}

static int open_port(const char *ifname, int receive) {
    unsigned idx = if_nametoindex(ifname);
    if (idx == 0) {
        fprintf(stderr, "delay_relay: no interface %s\n", ifname);
        return -1;
    }
    /* A sending socket binds protocol 0: it receives nothing. */
    int proto = receive ? htons(ETH_P_ALL) : 0;
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, proto);
    if (fd < 0) {
        perror("delay_relay: socket(AF_PACKET)");
        return -1;
    }
    int one = 1;
    struct sockaddr_ll sll;
    memset(&sll, 0, sizeof sll);
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = (uint16_t)proto;
    sll.sll_ifindex = (int)idx;
    if (bind(fd, (struct sockaddr *)&sll, sizeof sll) < 0) {
        perror("delay_relay: bind");
        close(fd);
        return -1;
    }
    if (!receive) {
        /* veths have no qdisc worth passing through. */
        (void)setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one);
        return fd;
    }
    /* Frames we send out of this port must not come back to us as input. */
    if (setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one) < 0) {
        perror("delay_relay: PACKET_IGNORE_OUTGOING");
        close(fd);
        return -1;
    }
    int rcvbuf = RCVBUF_BYTES;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) < 0)
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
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
static void take_in(struct direction *d) {
    static __thread unsigned char scratch[BATCH][SLOT_BYTES];
    struct mmsghdr msgs[BATCH];
    struct iovec iov[BATCH];
    for (;;) {
        size_t free_slots = QUEUE_SLOTS - d->count;
        size_t tail = (d->head + d->count) % QUEUE_SLOTS;
        /* Contiguous free slots from the tail (the ring wraps at its end). */
        size_t n = free_slots;
        if (n > QUEUE_SLOTS - tail)
            n = QUEUE_SLOTS - tail;
        if (n > BATCH)
            n = BATCH;
        int into_ring = n > 0;
        if (!into_ring)
            n = BATCH; /* full: read into scratch and count the drops */
        memset(msgs, 0, sizeof(struct mmsghdr) * n);
        for (size_t i = 0; i < n; i++) {
            iov[i].iov_base = into_ring ? d->ring[tail + i].data : scratch[i];
            iov[i].iov_len = SLOT_BYTES;
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        /* MSG_TRUNC: the length is the real one, so oversize frames are
         * recognised rather than silently cut. */
        int got = recvmmsg(d->in_fd, msgs, (unsigned)n, MSG_DONTWAIT | MSG_TRUNC, NULL);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return; /* EAGAIN: drained; other errors: retried on next poll */
        }
        if (got == 0)
            return;
        if (!into_ring) {
            d->dropped_full += (unsigned long long)got;
            continue;
        }
        int64_t due = now_ns() + d->delay_ns;
        /* Keep the ring dense: a dropped (oversize) frame's slot is reused. */
        size_t kept = 0;
        for (int i = 0; i < got; i++) {
            unsigned len = msgs[i].msg_len;
            if (len > SLOT_BYTES || (msgs[i].msg_hdr.msg_flags & MSG_TRUNC)) {
                d->dropped_big++;
                continue;
            }
            struct slot *s = &d->ring[tail + kept];
            if (kept != (size_t)i)
                memcpy(s->data, d->ring[tail + i].data, len);
            s->len = len;
            s->due_ns = due;
            kept++;
        }
        d->count += kept;
        if ((size_t)got < n)
            return; /* fewer than asked: drained */
    }
}

/* When the frame at the head may leave: its due time, or, delivering in
 * aggregates, not before the next aggregate's time. */
static int64_t head_release_ns(const struct direction *d) {
    int64_t due = d->ring[d->head].due_ns;
    if (d->aggr_max_ns > 0 && due < d->next_aggregate_ns)
        return d->next_aggregate_ns;
    return due;
}

/* Sends every queued frame whose time has come, oldest first. */
static void release_due(struct direction *d, int64_t now) {
    if (d->count == 0 || head_release_ns(d) > now)
        return;
    struct mmsghdr msgs[BATCH];
    struct iovec iov[BATCH];
    while (d->count > 0 && d->ring[d->head].due_ns <= now) {
        size_t n = 0;
        while (n < BATCH && n < d->count) {
            struct slot *s = &d->ring[(d->head + n) % QUEUE_SLOTS];
            if (s->due_ns > now)
                break;
            iov[n].iov_base = s->data;
            iov[n].iov_len = s->len;
            memset(&msgs[n], 0, sizeof msgs[n]);
            msgs[n].msg_hdr.msg_iov = &iov[n];
            msgs[n].msg_hdr.msg_iovlen = 1;
            n++;
        }
        size_t sent = 0;
        while (sent < n) {
            /* Sends block (only reads are non-blocking): a full socket
             * buffer waits here instead of spinning. */
            int r = sendmmsg(d->out_fd, msgs + sent, (unsigned)(n - sent), 0);
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                /* ENOBUFS and the like: the first frame of the rest is
                 * gone, as on a real link; the others are tried again. */
                d->send_errors++;
                sent++;
                continue;
            }
            d->relayed += (unsigned long long)r;
            sent += (size_t)r;
        }
        d->head = (d->head + n) % QUEUE_SLOTS;
        d->count -= n;
    }
    if (d->aggr_max_ns > 0) {
        int64_t span = d->aggr_max_ns - d->aggr_min_ns;
        int64_t gap = d->aggr_min_ns + (span > 0 ? (int64_t)(next_random(&d->rng) % (uint64_t)(span + 1)) : 0);
        d->next_aggregate_ns = now + gap;
        d->aggregates++;
    }
}

static void *run_direction(void *arg) {
    struct direction *d = arg;
    /* A wire does not wait for a CPU: on a machine busy with other work the
     * relay runs before ordinary tasks (it sleeps in ppoll between frames, and
     * the kernel's real-time throttling still bounds it). Without the right
     * to do so it runs as an ordinary task. */
    struct sched_param sp = {.sched_priority = RELAY_RT_PRIORITY};
    (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
    struct pollfd pfd = {.fd = d->in_fd, .events = POLLIN};
    while (!stop_requested) {
        int64_t now = now_ns();
        int64_t wait_ns = MAX_WAIT_NS;
        if (d->count > 0) {
            int64_t rel = head_release_ns(d);
            wait_ns = rel > now ? rel - now : 0;
            if (wait_ns > MAX_WAIT_NS)
                wait_ns = MAX_WAIT_NS;
        }
        struct timespec timeout = {.tv_sec = (time_t)(wait_ns / NS_PER_S), .tv_nsec = (long)(wait_ns % NS_PER_S)};
        int r = ppoll(&pfd, 1, &timeout, NULL);
        if (r < 0 && errno != EINTR) {
            perror("delay_relay: ppoll");
            stop_requested = 1;
            break;
        }
        if (r > 0 && (pfd.revents & POLLIN))
            take_in(d);
        release_due(d, now_ns());
    }
    return NULL;
}

static int parse_ll(const char *s, long long lo, long long hi, long long *out) {
    char *end = NULL;
    errno = 0;
    long long v = strtoll(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi)
        return -1;
    *out = v;
    return 0;
}

static void usage(void) {
    fprintf(stderr, "usage: delay_relay [--aggregate MIN_US:MAX_US] IF_A IF_B DELAY_US\n");
}

int main(int argc, char **argv) {
    long long aggr_min_us = 0, aggr_max_us = 0;
    int argi = 1;
    if (argc > 2 && strcmp(argv[1], "--aggregate") == 0) {
        char buf[64];
        snprintf(buf, sizeof buf, "%s", argv[2]);
        char *colon = strchr(buf, ':');
        if (colon == NULL) {
            usage();
            return 2;
        }
        *colon = '\0';
        if (parse_ll(buf, 1, MAX_AGGREGATE_US, &aggr_min_us) < 0 ||
            parse_ll(colon + 1, 1, MAX_AGGREGATE_US, &aggr_max_us) < 0 || aggr_max_us < aggr_min_us) {
            fprintf(stderr, "delay_relay: --aggregate needs MIN_US:MAX_US, 1 <= MIN <= MAX <= %lld\n", MAX_AGGREGATE_US);
            return 2;
        }
        argi = 3;
    }
    if (argc - argi != 3) {
        usage();
        return 2;
    }
    long long delay_us = 0;
    if (parse_ll(argv[argi + 2], 0, MAX_DELAY_US, &delay_us) < 0) {
        fprintf(stderr, "delay_relay: DELAY_US must be 0..%lld\n", MAX_DELAY_US);
        return 2;
    }
    const char *if_a = argv[argi], *if_b = argv[argi + 1];

    (void)prctl(PR_SET_TIMERSLACK, TIMER_SLACK_NS, 0, 0, 0);
    /* Signals go to the main thread's sigwait only. */
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, NULL);

    int rx_a = open_port(if_a, 1), rx_b = open_port(if_b, 1);
    int tx_a = open_port(if_a, 0), tx_b = open_port(if_b, 0);
    if (rx_a < 0 || rx_b < 0 || tx_a < 0 || tx_b < 0)
        return 1;

    struct direction dir[2];
    memset(dir, 0, sizeof dir);
    uint64_t seed = (uint64_t)now_ns() ^ ((uint64_t)getpid() << 32);
    for (int i = 0; i < 2; i++) {
        dir[i].in_name = i == 0 ? if_a : if_b;
        dir[i].out_name = i == 0 ? if_b : if_a;
        dir[i].in_fd = i == 0 ? rx_a : rx_b;
        dir[i].out_fd = i == 0 ? tx_b : tx_a;
        dir[i].delay_ns = delay_us * NS_PER_US;
        dir[i].aggr_min_ns = aggr_min_us * NS_PER_US;
        dir[i].aggr_max_ns = aggr_max_us * NS_PER_US;
        dir[i].rng = (seed + 0x9E3779B97F4A7C15ULL * (uint64_t)(i + 1)) | 1;
        dir[i].ring = calloc(QUEUE_SLOTS, sizeof(struct slot));
        if (dir[i].ring == NULL) {
            fprintf(stderr, "delay_relay: out of memory\n");
            return 1;
        }
    }
    if (aggr_max_us > 0)
        fprintf(stderr, "delay_relay: %s <-> %s, one-way delay %lld us, aggregates every %lld-%lld us\n", if_a, if_b,
                delay_us, aggr_min_us, aggr_max_us);
    else
        fprintf(stderr, "delay_relay: %s <-> %s, one-way delay %lld us\n", if_a, if_b, delay_us);

    pthread_t th[2];
    for (int i = 0; i < 2; i++) {
        if (pthread_create(&th[i], NULL, run_direction, &dir[i]) != 0) {
            fprintf(stderr, "delay_relay: cannot start a thread\n");
            return 1;
        }
    }
    int sig = 0;
    while (!stop_requested) {
        struct timespec tick = {.tv_sec = 0, .tv_nsec = 200000000L};
        sig = sigtimedwait(&stop_signals, NULL, &tick);
        if (sig > 0)
            stop_requested = 1;
    }
    for (int i = 0; i < 2; i++)
        pthread_join(th[i], NULL);
    for (int i = 0; i < 2; i++) {
        fprintf(stderr, "delay_relay: %s->%s relayed %llu, dropped (queue full) %llu, dropped (oversize) %llu, send errors %llu",
                dir[i].in_name, dir[i].out_name, dir[i].relayed, dir[i].dropped_full, dir[i].dropped_big, dir[i].send_errors);
        if (aggr_max_us > 0)
            fprintf(stderr, ", aggregates %llu", dir[i].aggregates);
        fprintf(stderr, "\n");
    }
    return 0;
}
