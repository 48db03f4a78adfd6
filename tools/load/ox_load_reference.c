/*
 * ox-load-reference: the least a CAN-to-MQTT gateway can spend per frame, for the load runs
 * (scripts/load --reference). One thread, one epoll loop: each short analog group frame of
 * node 5 read from the virtual CAN hub becomes the value document of analog input 1 (the
 * load run's configuration), published retained with libmosquitto. Nothing else: no
 * timers, no configuration, no other channels.
 *
 *   ox-load-reference -c CONFIGDIR -p PORT -b HUBSOCKET
 *
 * Takes busgated's arguments so that ox-load can start it in busgated's place; the
 * configuration directory is ignored. The broker login comes from the file named by
 * OX_MQTT_INTERN_CREDENTIALS (lines user=... and password=...). With OX_LOAD_REALTIME=1
 * it runs at round-robin real-time priority 1, as busgated's CAN thread does, when the
 * system permits (a note on standard error otherwise).
 */
#include <errno.h>
#include <linux/can.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static void readCredentials(char* user, char* password, size_t size)
{
    const char* path = getenv("OX_MQTT_INTERN_CREDENTIALS");
    FILE* file = path != NULL ? fopen(path, "r") : NULL;
    char line[200];
    user[0] = password[0] = '\0';
    if (file == NULL) {
        return;
    }
    while (fgets(line, sizeof(line), file) != NULL) {
        line[strcspn(line, "\r\n")] = '\0';
        if (strncmp(line, "user=", 5) == 0) {
            snprintf(user, size, "%s", line + 5);
        } else if (strncmp(line, "password=", 9) == 0) {
            snprintf(password, size, "%s", line + 9);
        }
    }
    fclose(file);
}

static int connectHub(const char* path)
{
    struct sockaddr_un addr;
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || strlen(path) >= sizeof(addr.sun_path)) {
        return -1;
    }
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path, strlen(path));
    if (connect(fd, (struct sockaddr*)&addr, sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int main(int argc, char** argv)
{
    int port = 1883;
    const char* hub = NULL;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "-p") == 0) {
            port = atoi(argv[i + 1]);
        } else if (strcmp(argv[i], "-b") == 0) {
            hub = argv[i + 1];
        }
    }
    if (hub == NULL) {
        fprintf(stderr, "usage: %s -c CONFIGDIR -p PORT -b HUBSOCKET\n", argv[0]);
        return 2;
    }
    const char* realtime = getenv("OX_LOAD_REALTIME");
    if (realtime != NULL && strcmp(realtime, "1") == 0) {
        struct sched_param param = {.sched_priority = 1};
        if (sched_setscheduler(0, SCHED_RR, &param) != 0) {
            fprintf(stderr, "ox-load-reference: no real-time priority (%s), running at normal priority\n",
                strerror(errno));
        }
    }
    char user[256];
    char password[256];
    readCredentials(user, password, sizeof(user));

    mosquitto_lib_init();
    struct mosquitto* mosq = mosquitto_new("ox-load-reference", true, NULL);
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    if (user[0] != '\0') {
        mosquitto_username_pw_set(mosq, user, password);
    }
    if (mosquitto_connect(mosq, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "ox-load-reference: cannot connect to the broker on port %d\n", port);
        return 1;
    }
    int canFd = connectHub(hub);
    if (canFd < 0) {
        fprintf(stderr, "ox-load-reference: cannot join the virtual CAN bus at %s\n", hub);
        return 1;
    }
    const char* running = "{\"state\":\"running\"}";
    mosquitto_publish(mosq, NULL, "can/state", (int)strlen(running), running, 0, true);

    int loop = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event ev = {.events = EPOLLIN, .data.fd = canFd};
    epoll_ctl(loop, EPOLL_CTL_ADD, canFd, &ev);
    int mqttFd = mosquitto_socket(mosq);
    ev.events = EPOLLIN;
    ev.data.fd = mqttFd;
    epoll_ctl(loop, EPOLL_CTL_ADD, mqttFd, &ev);
    int writeInterest = 0;

    for (;;) {
        if (mosquitto_want_write(mosq) != writeInterest) {
            writeInterest = !writeInterest;
            ev.events = EPOLLIN | (writeInterest ? EPOLLOUT : 0);
            ev.data.fd = mqttFd;
            epoll_ctl(loop, EPOLL_CTL_MOD, mqttFd, &ev);
        }
        struct epoll_event ready[8];
        /* The MQTT keep-alive is the only timed work: a wait of 10 s at most. */
        int n = epoll_wait(loop, ready, 8, 10000);
        if (n < 0 && errno != EINTR) {
            return 1;
        }
        if (n <= 0) {
            mosquitto_loop_misc(mosq);
            continue;
        }
        for (int i = 0; i < n; ++i) {
            if (ready[i].data.fd == canFd) {
                struct can_frame frame;
                ssize_t got = recv(canFd, &frame, sizeof(frame), MSG_DONTWAIT);
                if (got == 0) {
                    return 0; /* the hub ended */
                }
                if (got != (ssize_t)sizeof(frame) || frame.can_id != 0x205) {
                    continue;
                }
                int16_t raw = (int16_t)(frame.data[0] | (frame.data[1] << 8));
                char payload[64];
                int length = snprintf(payload, sizeof(payload), "{\"unit\":0,\"value\":%.1f}", raw / 10.0);
                mosquitto_publish(mosq, NULL, "inputs/can/analog/1/value", length, payload, 0, true);
            } else {
                if (ready[i].events & EPOLLIN) {
                    mosquitto_loop_read(mosq, 1);
                }
                if (ready[i].events & EPOLLOUT) {
                    mosquitto_loop_write(mosq, 1);
                }
            }
        }
    }
}
