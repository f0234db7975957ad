/* list_pads: every pad with its facts, then the pads that arrive and leave for SECONDS (0 by
 * default), watched with poll() on the monitor's descriptor; Ctrl-C ends the watch early.
 *
 *   list_pads [SECONDS]
 *
 * Without hardware, against kivsim (package kiv-tools): KIV_SIM_DIR=DIR ./list_pads 30 */
#define _POSIX_C_SOURCE 200809L

#include <kiv/kiv.h>

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* sig_atomic_t is the type a handler may write and the watch loop may read between polls. */
static volatile sig_atomic_t stop_requested = 0;

static void on_signal(int signal_number) {
    (void)signal_number;
    stop_requested = 1;
}

/* The switch has no default, so a value outside the three kinds falls through to "unknown kind". */
static const char* kind_name(kiv_pad_kind kind) {
    switch (kind) {
    case KIV_PAD_HID:
        return "HID";
    case KIV_PAD_COMPOSITE:
        return "HID with bulk pipe";
    case KIV_PAD_TLS:
        return "TLS";
    }
    return "unknown kind";
}

static void print_pad(const kiv_pad_info* pad) {
    /* For a busy pad only the ids, kind and path are printed; model, firmware and screen facts are
       not shown. */
    if (pad->busy) {
        printf("%04x:%04x (%s) at %s: held by another program\n", pad->vendor_id, pad->product_id,
               kind_name(pad->kind), pad->path);
        return;
    }
    printf("%s (%04x:%04x, %s) at %s\n", pad->model, pad->vendor_id, pad->product_id,
           kind_name(pad->kind), pad->path);
    /* An empty serial string prints as "none". */
    printf("  firmware %s, serial %s\n", pad->firmware, pad->serial[0] ? pad->serial : "none");
    printf("  screen %ux%u %s, tablet %ux%u, pressure %u, %u reports/s\n",
           (unsigned)pad->screen_width, (unsigned)pad->screen_height,
           pad->colour ? "colour" : "monochrome", (unsigned)pad->tablet_max_x,
           (unsigned)pad->tablet_max_y, (unsigned)pad->max_pressure, (unsigned)pad->report_rate);
}

/* This is called from kiv_monitor_dispatch in watch. The flush makes each event appear at once
   even when output is piped. */
static void on_hotplug(void* user, kiv_hotplug what, const kiv_pad_info* pad) {
    (void)user;
    printf("%s: %04x:%04x (%s) at %s\n", what == KIV_PAD_ARRIVED ? "arrived" : "left",
           pad->vendor_id, pad->product_id, kind_name(pad->kind), pad->path);
    fflush(stdout);
}

/* Which call failed, its status and the library's own words. */
static int failed(const char* call, kiv_status status, const char* detail) {
    /* When the library supplied a message, it is shown with the status text in parentheses;
       otherwise the failing call is named. */
    if (detail && detail[0]) {
        fprintf(stderr, "list_pads: %s (%s)\n", detail, kiv_strerror(status));
    } else {
        fprintf(stderr, "list_pads: %s: %s\n", call, kiv_strerror(status));
    }
    return EXIT_FAILURE;
}

/* Every pad, with room made for as many as the library counts. */
static int list(kiv_context* context) {
    size_t count = 0;
    /* With no buffer and a capacity of 0, the first call only reports the count. */
    kiv_status status = kiv_list_pads(context, NULL, 0, &count);
    kiv_pad_info* pads = NULL;
    while (status == KIV_OK) {
        /* For example, a count of 2 gives room for 6. A larger count on the next call repeats the
           loop with the new figure. */
        const size_t capacity = count + 4; /* pads may arrive between the calls */
        kiv_pad_info* const grown = realloc(pads, capacity * sizeof *pads);
        if (!grown) {
            free(pads);
            return failed("realloc", KIV_ERROR_NO_MEMORY, NULL);
        }
        pads = grown;
        /* Each round starts from zeroed entries; only the first entry's size field is set before
           the call. */
        memset(pads, 0, capacity * sizeof *pads);
        pads[0].size = sizeof *pads;
        status = kiv_list_pads(context, pads, capacity, &count);
        /* If count is above capacity, more pads appeared than there was room for, so the loop
           grows the buffer again. A failed status ends the loop. */
        if (status == KIV_OK && count <= capacity) {
            break;
        }
    }
    if (status != KIV_OK) {
        free(pads);
        return failed("kiv_list_pads", status, kiv_context_last_error(context));
    }
    printf("%zu pad%s\n", count, count == 1 ? "" : "s");
    for (size_t i = 0; i < count; ++i) {
        print_pad(&pads[i]);
    }
    /* A pad that could not be read is left out and named here. */
    if (kiv_context_last_error(context)[0]) {
        fprintf(stderr, "list_pads: %s\n", kiv_context_last_error(context));
    }
    free(pads);
    return EXIT_SUCCESS;
}

static long long now_ms(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    /* The monotonic clock keeps the deadline unaffected by changes to the wall clock. */
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static int watch(kiv_monitor* monitor, long seconds) {
    printf("watching for %ld s\n", seconds);
    fflush(stdout);
    const long long deadline = now_ms() + (long long)seconds * 1000;
    while (!stop_requested) {
        const long long left = deadline - now_ms();
        if (left <= 0) {
            break;
        }
        struct pollfd ready = {kiv_monitor_fd(monitor), POLLIN, 0};
        /* The wait is capped at 60000 ms and recomputed each pass. A 90 s watch, for instance,
           polls for 60000 ms and then 30000 ms. */
        const int polled = poll(&ready, 1, left > 60000 ? 60000 : (int)left);
        /* EINTR from Ctrl-C is not treated as an error; the loop then sees stop_requested and
           ends. */
        if (polled < 0 && errno != EINTR) {
            perror("list_pads: poll");
            return EXIT_FAILURE;
        }
        /* A result of 0 is a timeout: nothing is dispatched, and the next pass finds the deadline
           reached. */
        if (polled > 0) {
            const kiv_status status = kiv_monitor_dispatch(monitor, on_hotplug, NULL);
            if (status != KIV_OK) {
                return failed("kiv_monitor_dispatch", status, kiv_monitor_last_error(monitor));
            }
        }
    }
    printf("done\n");
    return EXIT_SUCCESS;
}

int main(int argc, char** argv) {
    long seconds = 0;
    /* Only one argument is accepted, and it must parse as a non-negative number. Otherwise the
       program prints usage and exits with 2. */
    if (argc > 2 || (argc == 2 && (sscanf(argv[1], "%ld", &seconds) != 1 || seconds < 0))) {
        fprintf(stderr, "usage: list_pads [SECONDS]\n");
        return 2;
    }
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal; /* no SA_RESTART: poll() returns at once */
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);

    kiv_context* context = NULL;
    kiv_status status = kiv_context_new(NULL, &context);
    if (status != KIV_OK) {
        return failed("kiv_context_new", status, NULL);
    }
    /* Made before the list, so that no pad arriving meanwhile goes unseen. */
    kiv_monitor* monitor = NULL;
    status = kiv_monitor_new(context, &monitor);
    /* The pads are listed only if the monitor was created; a failure there skips both the list and
       the watch. */
    int result = status == KIV_OK
                     ? list(context)
                     : failed("kiv_monitor_new", status, kiv_context_last_error(context));
    /* A SECONDS of 0, the default, ends the program after the list. */
    if (result == EXIT_SUCCESS && seconds > 0) {
        result = watch(monitor, seconds);
    }
    /* The monitor is freed before the context it was made from. */
    kiv_monitor_free(monitor);
    kiv_context_free(context);
    return result;
}
