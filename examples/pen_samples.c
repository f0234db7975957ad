/* pen_samples: shows a picture on the pad named, then prints its pen samples as they come,
 * HID and TLS pads alike: COUNT of them (20 by default), or until no pen comes for 30 s;
 * Ctrl-C ends it early.
 *
 *   pen_samples PAD PICTURE [COUNT]
 *
 * PAD is a path from list_pads, a serial, or VID:PID as list_pads prints it. Without
 * hardware, against kivsim (package kiv-tools):
 *   KIV_SIM_DIR=DIR ./pen_samples 2b7a:00a1 picture.png */
#define _POSIX_C_SOURCE 200809L

#include <kiv/kiv.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { BATCH = 64, QUIET_LIMIT_MS = 30000, READ_STEP_MS = 500 };

static volatile sig_atomic_t stop_requested = 0;

static void on_signal(int signal_number) {
    (void)signal_number;
    stop_requested = 1;
}

static int failed(const char* call, kiv_status status, const char* detail) {
    if (detail && detail[0]) {
        fprintf(stderr, "pen_samples: %s (%s)\n", detail, kiv_strerror(status));
    } else {
        fprintf(stderr, "pen_samples: %s: %s\n", call, kiv_strerror(status));
    }
    return EXIT_FAILURE;
}

/* Pen samples are biometric data: cleared before the memory is let go. */
static void wipe(void* data, size_t size) {
    volatile unsigned char* bytes = data;
    while (size--) {
        *bytes++ = 0;
    }
}

static void print_sample(const kiv_pen_sample* sample) {
    printf("x %u y %u pressure %u %s\n", (unsigned)sample->x, (unsigned)sample->y,
           (unsigned)sample->pressure,
           (sample->flags & KIV_SAMPLE_TOUCHING)   ? "touching"
           : (sample->flags & KIV_SAMPLE_IN_RANGE) ? "hovering"
                                                   : "away");
}

/* Prints up to `wanted` samples; KIV_OK also when the pen stayed away or a signal came. */
static kiv_status stream(kiv_pad* pad, long wanted) {
    kiv_pen_sample samples[BATCH];
    long printed = 0;
    long quiet_ms = 0;
    kiv_status status = KIV_OK;
    while (printed < wanted && quiet_ms < QUIET_LIMIT_MS && !stop_requested) {
        const size_t room = (size_t)(wanted - printed < BATCH ? wanted - printed : BATCH);
        size_t count = 0;
        status = kiv_pad_read_pen(pad, samples, room, &count, READ_STEP_MS);
        if (status == KIV_ERROR_TIMEOUT) {
            quiet_ms += READ_STEP_MS;
            status = KIV_OK;
            continue;
        }
        for (size_t i = 0; i < count; ++i) {
            print_sample(&samples[i]);
        }
        fflush(stdout);
        printed += (long)count;
        quiet_ms = 0;
        if (status != KIV_OK) {
            break; /* removed: the samples queued before were printed above */
        }
    }
    wipe(samples, sizeof samples);
    if (status == KIV_OK && printed < wanted && !stop_requested) {
        printf("no pen for %d s\n", QUIET_LIMIT_MS / 1000);
    }
    return status;
}

int main(int argc, char** argv) {
    long wanted = 20;
    if (argc < 3 || argc > 4 ||
        (argc == 4 && (sscanf(argv[3], "%ld", &wanted) != 1 || wanted < 1))) {
        fprintf(stderr, "usage: pen_samples PAD PICTURE [COUNT]\n");
        return 2;
    }
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);

    kiv_context* context = NULL;
    kiv_status status = kiv_context_new(NULL, &context);
    if (status != KIV_OK) {
        return failed("kiv_context_new", status, NULL);
    }
    kiv_pad* pad = NULL;
    status = kiv_pad_open(context, argv[1], &pad);
    if (status != KIV_OK) {
        const int result = failed("kiv_pad_open", status, kiv_context_last_error(context));
        kiv_context_free(context);
        return result;
    }
    int result = EXIT_SUCCESS;
    kiv_pad_info info;
    memset(&info, 0, sizeof info);
    info.size = sizeof info;
    if ((status = kiv_pad_get_info(pad, &info)) != KIV_OK) {
        result = failed("kiv_pad_get_info", status, kiv_pad_last_error(pad));
    } else if ((status = kiv_pad_show_file(pad, argv[2])) != KIV_OK) {
        result = failed("kiv_pad_show_file", status, kiv_pad_last_error(pad));
    } else if ((status = kiv_pad_start_pen(pad, 0)) != KIV_OK) {
        result = failed("kiv_pad_start_pen", status, kiv_pad_last_error(pad));
    } else {
        printf("%s: %s shown on %ux%u; tablet %ux%u, pressure %u\n", info.model, argv[2],
               (unsigned)info.screen_width, (unsigned)info.screen_height,
               (unsigned)info.tablet_max_x, (unsigned)info.tablet_max_y,
               (unsigned)info.max_pressure);
        printf("pen on\n");
        fflush(stdout);
        if ((status = stream(pad, wanted)) != KIV_OK) {
            result = failed("kiv_pad_read_pen", status, kiv_pad_last_error(pad));
        }
        kiv_pad_stop_pen(pad);
        if (kiv_pad_dropped_samples(pad) > 0) {
            printf("%llu samples dropped\n", (unsigned long long)kiv_pad_dropped_samples(pad));
        }
    }
    kiv_pad_close(pad);
    kiv_context_free(context);
    return result;
}
