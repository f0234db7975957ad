/* Runs the C cases that check libkiv's pad API against kivsim: listing, opening and busy pads,
   removal, TLS without OpenSSL, argument checks, showing images, reset, reading pen samples, queue
   overflow, waking blocked readers, callbacks, log routing and hotplug monitoring. Each case opens
   its own context on env->sim_dir through context_on, drives the simulator with env->control and
   env->wait_for, and returns NULL when every CHECK held, else the text of the first that failed.
   Helpers that run on other threads share small structs with the case; fields written during the
   run are read under a mutex or only after pthread_join. */
#define _POSIX_C_SOURCE 200809L

#include "capi_cases.h"
#include "capi_check.h"

#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

/* capacity is the number of pads the caller expects to be present. The same count must come back
   whether the call has no room, room for one, or room for all. */
const char* capi_list_pads(const capi_env* env, kiv_pad_info* pads, size_t capacity,
                           size_t* count) {
    kiv_pad_info one;
    size_t total = 0;
    size_t i;
    kiv_context* context = context_on(env->sim_dir);
    CHECK(context != NULL);

    /* How many, without room; then room for one: the count stays the number present. */
    CHECK_STATUS(kiv_list_pads(context, NULL, 0, &total), KIV_OK);
    CHECK(total == capacity);
    memset(&one, 0, sizeof one);
    /* size tells the library which version of the struct the caller holds; a zeroed struct without
       it is not what these calls are given. */
    one.size = sizeof one;
    CHECK_STATUS(kiv_list_pads(context, &one, 1, &total), KIV_OK);
    CHECK(total == capacity);
    CHECK(one.path[0] != '\0');

    memset(pads, 0, capacity * sizeof *pads);
    /* Only the first entry's size is set, yet the loop below expects every entry to come back with
       size filled in. */
    pads[0].size = sizeof *pads;
    CHECK_STATUS(kiv_list_pads(context, pads, capacity, count), KIV_OK);
    CHECK(*count == capacity);
    /* A successful call leaves the context's last error empty. */
    CHECK(strcmp(kiv_context_last_error(context), "") == 0);
    for (i = 0; i < *count; ++i) {
        CHECK(pads[i].size == sizeof *pads);
        CHECK(pads[i].path[0] != '\0' && pads[i].model[0] != '\0');
        CHECK(pads[i].firmware[0] != '\0');
        /* Every simulated pad reports the vendor id written as "2b7a" in the selectors used below. */
        CHECK(pads[i].vendor_id == 0x2B7A);
        /* No pad has been opened yet, so none is listed as busy. */
        CHECK(pads[i].busy == 0);
    }
    kiv_context_free(context);
    return NULL;
}

/* Two contexts on different simulator folders each see only their own pad: 0xA1 in the first, 0xA5
   in the second. The same array is reused for both lists. */
const char* capi_two_contexts(const char* first_dir, const char* second_dir) {
    kiv_pad_info pads[4];
    size_t count = 0;
    kiv_context* first = context_on(first_dir);
    kiv_context* second = context_on(second_dir);
    CHECK(first != NULL && second != NULL);
    memset(pads, 0, sizeof pads);
    pads[0].size = sizeof pads[0];
    CHECK_STATUS(kiv_list_pads(first, pads, 4, &count), KIV_OK);
    CHECK(count == 1 && pads[0].product_id == 0xA1);
    CHECK_STATUS(kiv_list_pads(second, pads, 4, &count), KIV_OK);
    CHECK(count == 1 && pads[0].product_id == 0xA5);
    kiv_context_free(first);
    kiv_context_free(second);
    return NULL;
}

const char* capi_open_close(const capi_env* env) {
    kiv_pad* pad = NULL;
    kiv_pad* again = NULL;
    kiv_pad_info info;
    kiv_pad_info by_serial;
    kiv_context* context = context_on(env->sim_dir);
    CHECK(context != NULL);

    /* Opens by "vendor:product" in hexadecimal. */
    CHECK_STATUS(kiv_pad_open(context, "2b7a:00a1", &pad), KIV_OK);
    memset(&info, 0, sizeof info);
    info.size = sizeof info;
    CHECK_STATUS(kiv_pad_get_info(pad, &info), KIV_OK);
    CHECK(info.product_id == 0xA1 && info.kind == KIV_PAD_HID);
    CHECK(info.screen_width == 320 && info.screen_height == 200);

    /* Held by this process now: a second open is refused, by path and as "any mono". */
    CHECK_STATUS(kiv_pad_open(context, info.path, &again), KIV_ERROR_BUSY);
    CHECK(again == NULL);
    /* The pointer returned by strstr equals the start of the text only when the error begins with
       the function's name. */
    CHECK(strstr(kiv_context_last_error(context), "kiv_pad_open: ") ==
          kiv_context_last_error(context));
    CHECK_STATUS(kiv_pad_open(context, "2b7a:00a1", &again), KIV_ERROR_BUSY);
    kiv_pad_close(pad);
    /* Waits until kivsim itself reports the pad closed, so the reopen below meets a free pad. */
    CHECK(env->wait_for(env->user, "closed mono"));

    /* Free again; by serial when the pad has one. */
    if (info.serial[0] != '\0') {
        CHECK_STATUS(kiv_pad_open(context, info.serial, &pad), KIV_OK);
        memset(&by_serial, 0, sizeof by_serial);
        by_serial.size = sizeof by_serial;
        CHECK_STATUS(kiv_pad_get_info(pad, &by_serial), KIV_OK);
        CHECK(strcmp(by_serial.path, info.path) == 0);
        kiv_pad_close(pad);
    }
    /* An unknown path and an unknown vendor:product pair are both reported as no pad, not as
       removed. */
    CHECK_STATUS(kiv_pad_open(context, "/no/such/pad", &pad), KIV_ERROR_NO_PAD);
    CHECK_STATUS(kiv_pad_open(context, "ffff:0001", &pad), KIV_ERROR_NO_PAD);
    /* Closing NULL is part of the case; the case only needs the call to return. */
    kiv_pad_close(NULL);
    kiv_context_free(context);
    return NULL;
}

/* held_path is held by another opener while this runs. Opening it is refused as busy, yet the
   listing still shows the pad with busy set and its product id filled in. */
const char* capi_busy_pad(const capi_env* env, const char* held_path) {
    kiv_pad* pad = NULL;
    kiv_pad_info pads[4];
    size_t count = 0;
    size_t i;
    int listed_busy = 0;
    kiv_context* context = context_on(env->sim_dir);
    CHECK(context != NULL);
    CHECK_STATUS(kiv_pad_open(context, held_path, &pad), KIV_ERROR_BUSY);
    CHECK(strstr(kiv_context_last_error(context), "kiv_pad_open") != NULL);
    memset(pads, 0, sizeof pads);
    pads[0].size = sizeof pads[0];
    CHECK_STATUS(kiv_list_pads(context, pads, 4, &count), KIV_OK);
    /* count is the number of pads present and may exceed the 4 slots, so the loop also stops at 4. */
    for (i = 0; i < count && i < 4; ++i) {
        if (strcmp(pads[i].path, held_path) == 0) {
            listed_busy = pads[i].busy == 1 && pads[i].product_id != 0;
        }
    }
    CHECK(listed_busy);
    kiv_context_free(context);
    return NULL;
}

/* Removal while the pen is running shows up as KIV_ERROR_REMOVED, both on reads and on later
   calls, and again when the listed path is opened a second time. */
const char* capi_gone_pad(const capi_env* env) {
    kiv_pad* pad = NULL;
    kiv_pad* again = NULL;
    kiv_pad_info info;
    kiv_pen_sample samples[64];
    size_t count = 0;
    kiv_status status = KIV_OK;
    long long deadline;
    kiv_context* context = context_on(env->sim_dir);
    CHECK(context != NULL);
    CHECK_STATUS(kiv_pad_open(context, NULL, &pad), KIV_OK);
    memset(&info, 0, sizeof info);
    info.size = sizeof info;
    CHECK_STATUS(kiv_pad_get_info(pad, &info), KIV_OK);
    CHECK_STATUS(kiv_pad_start_pen(pad, 0), KIV_OK);
    CHECK(env->control(env->user, "unplug mono") == 0);

    /* Samples already queued come first, then the removal; never a time-out for it. */
    deadline = now_us() + 10000000;
    while (status == KIV_OK && now_us() < deadline) {
        /* Each read waits up to 10 s. The loop keeps reading while reads succeed with queued
           samples and stops at the first status other than KIV_OK. */
        status = kiv_pad_read_pen(pad, samples, 64, &count, 10000);
    }
    CHECK_STATUS(status, KIV_ERROR_REMOVED);
    CHECK(strstr(kiv_pad_last_error(pad), "kiv_pad_read_pen") != NULL);
    /* A removed pad refuses other calls with the same status. */
    CHECK_STATUS(kiv_pad_clear(pad), KIV_ERROR_REMOVED);
    kiv_pad_close(pad);

    /* The path this context listed has left. */
    CHECK_STATUS(kiv_pad_open(context, info.path, &again), KIV_ERROR_REMOVED);
    kiv_context_free(context);
    return NULL;
}

/* A pad this context listed, gone before it is opened or while it is (`when`: "" or an armed
 * unplug's " after ..."): removed, not "no such pad". */
const char* capi_left_after_listing(const capi_env* env, uint16_t product, const char* name,
                                    const char* when) {
    kiv_pad_info pads[4];
    size_t count = 0;
    size_t i;
    char path[256] = "";
    char command[64];
    kiv_pad* pad = NULL;
    kiv_context* context = context_on(env->sim_dir);
    CHECK(context != NULL);
    memset(pads, 0, sizeof pads);
    pads[0].size = sizeof pads[0];
    CHECK_STATUS(kiv_list_pads(context, pads, 4, &count), KIV_OK);
    /* If several pads match the product id, the last one's path is kept. */
    for (i = 0; i < count && i < 4; ++i) {
        if (pads[i].product_id == product) {
            memcpy(path, pads[i].path, sizeof path);
        }
    }
    CHECK(path[0] != '\0');
    /* Builds, for example, "unplug mono", or "unplug mono after ..." when an armed unplug is asked
       for. */
    snprintf(command, sizeof command, "unplug %s%s", name, when);
    CHECK(env->control(env->user, command) == 0);
    /* With no delay, the case waits until kivsim reports the pad absent, so the open below surely
       meets a pad that has gone. */
    if (when[0] == '\0') {
        snprintf(command, sizeof command, "absent %s", name);
        CHECK(env->wait_for(env->user, command));
    }
    CHECK_STATUS(kiv_pad_open(context, path, &pad), KIV_ERROR_REMOVED);
    CHECK(pad == NULL);
    /* The error text names the path that left. */
    CHECK(strstr(kiv_context_last_error(context), path) != NULL);
    kiv_context_free(context);
    return NULL;
}

/* openssl_dir is passed to the context. The checks below expect the TLS pad to be left out of the
   listing and its open to fail with KIV_ERROR_TLS_UNAVAILABLE. */
const char* capi_tls_unavailable(const capi_env* env, const char* openssl_dir) {
    kiv_context_options options;
    kiv_context* context = NULL;
    kiv_context* other = NULL;
    kiv_pad_info pads[4];
    size_t count = 0;
    size_t i;
    char tls_path[256] = "";
    kiv_pad* pad = NULL;

    memset(&options, 0, sizeof options);
    options.size = sizeof options;
    options.simulator_dir = env->sim_dir;
    options.openssl_dir = openssl_dir;
    CHECK_STATUS(kiv_context_new(&options, &context), KIV_OK);
    /* OpenSSL is the process's: another folder is refused, the same one taken. */
    options.openssl_dir = "/elsewhere";
    /* A second context may not name a different OpenSSL folder, and is not created. */
    CHECK_STATUS(kiv_context_new(&options, &other), KIV_ERROR_INVALID_ARGUMENT);
    CHECK(other == NULL);
    options.openssl_dir = openssl_dir;
    CHECK_STATUS(kiv_context_new(&options, &other), KIV_OK);
    kiv_context_free(other);

    /* The TLS pad is left out and named; the HID pads are listed. */
    memset(pads, 0, sizeof pads);
    pads[0].size = sizeof pads[0];
    CHECK_STATUS(kiv_list_pads(context, pads, 4, &count), KIV_OK);
    /* Only the HID pad is listed, and the context's last error explains, naming OpenSSL, what was
       left out. */
    CHECK(count == 1 && pads[0].kind == KIV_PAD_HID);
    CHECK(strstr(kiv_context_last_error(context), "OpenSSL") != NULL);
    {
        const char* text = kiv_context_last_error(context);
        /* Takes the path that follows "left out " up to the next ':' or the end, at most 255
           characters. In "... left out P: reason", P is copied into tls_path. */
        const char* at = strstr(text, "left out ");
        CHECK(at != NULL);
        at += strlen("left out ");
        for (i = 0; at[i] != '\0' && at[i] != ':' && i + 1 < sizeof tls_path; ++i) {
            tls_path[i] = at[i];
        }
        tls_path[i] = '\0';
    }
    CHECK_STATUS(kiv_pad_open(context, tls_path, &pad), KIV_ERROR_TLS_UNAVAILABLE);
    /* NULL asks for any pad, and the HID pad still opens. */
    CHECK_STATUS(kiv_pad_open(context, NULL, &pad), KIV_OK);
    kiv_pad_close(pad);
    kiv_context_free(context);
    return NULL;
}

/* Feeds each call arguments it must refuse and checks the status it gives. A few checks also
   compare the exact error text or a NULL-handle result. */
const char* capi_bad_arguments(const capi_env* env) {
    kiv_context_options options;
    kiv_context* context = NULL;
    kiv_pad* pad = NULL;
    kiv_pad_info info;
    kiv_pen_sample sample;
    /* count starts at 7, not 0, so that a count of 0 written by the lost-context list is a real
       answer. */
    size_t count = 7;
    uint8_t pixels[16];
    kiv_status status;

    CHECK_STATUS(kiv_context_new(NULL, NULL), KIV_ERROR_INVALID_ARGUMENT);
    memset(&options, 0, sizeof options);
    /* A size of 3 is too small, and sizeof + 8 is larger than any struct the library knows; both
       are refused and leave context NULL. */
    options.size = 3;
    CHECK_STATUS(kiv_context_new(&options, &context), KIV_ERROR_INVALID_ARGUMENT);
    CHECK(context == NULL);
    options.size = sizeof options + 8;
    CHECK_STATUS(kiv_context_new(&options, &context), KIV_ERROR_INVALID_ARGUMENT);
    context = context_on(env->sim_dir);
    CHECK(context != NULL);

    CHECK_STATUS(kiv_list_pads(NULL, NULL, 0, &count), KIV_ERROR_INVALID_ARGUMENT);
    /* The refusal of a NULL count is named with the function's name and the argument. */
    CHECK_STATUS(kiv_list_pads(context, NULL, 0, NULL), KIV_ERROR_INVALID_ARGUMENT);
    CHECK(strcmp(kiv_context_last_error(context), "kiv_list_pads: count is NULL") == 0);
    /* A NULL array is accepted only with capacity 0, the form used for counting. */
    CHECK_STATUS(kiv_list_pads(context, NULL, 2, &count), KIV_ERROR_INVALID_ARGUMENT);
    memset(&info, 0, sizeof info);
    /* An entry one byte short of the struct's size is refused. */
    info.size = sizeof info - 1;
    CHECK_STATUS(kiv_list_pads(context, &info, 1, &count), KIV_ERROR_INVALID_ARGUMENT);
    CHECK_STATUS(kiv_pad_open(context, NULL, NULL), KIV_ERROR_INVALID_ARGUMENT);
    CHECK_STATUS(kiv_pad_open(NULL, NULL, &pad), KIV_ERROR_INVALID_ARGUMENT);

    CHECK_STATUS(kiv_pad_open(context, NULL, &pad), KIV_OK);
    CHECK_STATUS(kiv_pad_get_info(pad, NULL), KIV_ERROR_INVALID_ARGUMENT);
    /* info.size is still one byte short from above, so get_info refuses it too. */
    CHECK_STATUS(kiv_pad_get_info(pad, &info), KIV_ERROR_INVALID_ARGUMENT);
    CHECK_STATUS(kiv_pad_show_rgba(pad, NULL, 1, 1, 4), KIV_ERROR_INVALID_ARGUMENT);
    CHECK(strcmp(kiv_pad_last_error(pad), "kiv_pad_show_rgba: pixels is NULL") == 0);
    CHECK_STATUS(kiv_pad_show_rgba(pad, pixels, 0, 1, 4), KIV_ERROR_INVALID_ARGUMENT);
    /* A stride of 7 is less than the 2 × 4 = 8 bytes one row of 2 RGBA pixels needs. */
    CHECK_STATUS(kiv_pad_show_rgba(pad, pixels, 2, 2, 7), KIV_ERROR_INVALID_ARGUMENT);
    /* The arguments agree (stride 400000 = 100000 × 4), so this is refused as a bad image rather
       than as an argument error. */
    CHECK_STATUS(kiv_pad_show_rgba(pad, pixels, 100000, 100000, 400000), KIV_ERROR_BAD_IMAGE);
    CHECK_STATUS(kiv_pad_show_image(pad, NULL, 10), KIV_ERROR_INVALID_ARGUMENT);
    CHECK_STATUS(kiv_pad_show_image(pad, pixels, 0), KIV_ERROR_INVALID_ARGUMENT);
    /* Sixteen bytes of 0x5A do not decode as an image. */
    memset(pixels, 0x5A, sizeof pixels);
    CHECK_STATUS(kiv_pad_show_image(pad, pixels, sizeof pixels), KIV_ERROR_BAD_IMAGE);
    CHECK_STATUS(kiv_pad_show_file(pad, NULL), KIV_ERROR_INVALID_ARGUMENT);
    CHECK_STATUS(kiv_pad_show_file(pad, "/no/such/picture.png"), KIV_ERROR_BAD_IMAGE);
    /* 7 is outside the reset kinds. */
    CHECK_STATUS(kiv_pad_reset(pad, (kiv_reset)7), KIV_ERROR_INVALID_ARGUMENT);
    /* A queue of 2^21 samples is refused. */
    CHECK_STATUS(kiv_pad_start_pen(pad, (size_t)1 << 21), KIV_ERROR_INVALID_ARGUMENT);
    /* With the pen not started, valid arguments give NOT_STARTED. The following reads have bad
       arguments and give INVALID_ARGUMENT instead, so the argument checks come first. */
    CHECK_STATUS(kiv_pad_read_pen(pad, &sample, 1, &count, 0), KIV_ERROR_NOT_STARTED);
    CHECK_STATUS(kiv_pad_read_pen(pad, NULL, 1, &count, 0), KIV_ERROR_INVALID_ARGUMENT);
    CHECK_STATUS(kiv_pad_read_pen(pad, &sample, 0, &count, 0), KIV_ERROR_INVALID_ARGUMENT);
    CHECK_STATUS(kiv_pad_read_pen(pad, &sample, 1, NULL, 0), KIV_ERROR_INVALID_ARGUMENT);
    /* -2 is refused, while -1 is used elsewhere to wait without bound. */
    CHECK_STATUS(kiv_pad_read_pen(pad, &sample, 1, &count, -2), KIV_ERROR_INVALID_ARGUMENT);
    CHECK_STATUS(kiv_pad_read_pen(NULL, &sample, 1, &count, 0), KIV_ERROR_INVALID_ARGUMENT);
    CHECK_STATUS(kiv_pad_show_rgba(NULL, pixels, 1, 1, 4), KIV_ERROR_INVALID_ARGUMENT);
    CHECK_STATUS(kiv_monitor_new(context, NULL), KIV_ERROR_INVALID_ARGUMENT);
    /* NULL handles give neutral answers: no descriptor, no dropped samples, an empty error. */
    CHECK(kiv_monitor_fd(NULL) == -1);
    CHECK(kiv_pad_dropped_samples(NULL) == 0);
    CHECK(strcmp(kiv_pad_last_error(NULL), "") == 0);
    /* Every status has a text of its own. */
    for (status = KIV_ERROR_INTERNAL; status <= KIV_OK; status = (kiv_status)(status + 1)) {
        CHECK(kiv_strerror(status) != NULL && kiv_strerror(status)[0] != '\0');
    }
    /* A value outside the enum gets the fixed "unknown status" text. */
    CHECK(strcmp(kiv_strerror((kiv_status)-99), "unknown status") == 0);
    kiv_pad_close(pad);
    kiv_context_free(context);
    return NULL;
}

const char* capi_show_rgba(const capi_env* env, const char* which, const uint8_t* pixels,
                           uint32_t width, uint32_t height, size_t stride) {
    kiv_pad* pad = NULL;
    kiv_context* context = context_on(env->sim_dir);
    CHECK(context != NULL);
    CHECK_STATUS(kiv_pad_open(context, which, &pad), KIV_OK);
    CHECK_STATUS(kiv_pad_show_rgba(pad, pixels, width, height, stride), KIV_OK);
    kiv_pad_close(pad);
    kiv_context_free(context);
    return NULL;
}

/* Shows data from memory when it is given, else the picture in file. */
const char* capi_show_encoded(const capi_env* env, const char* which, const void* data, size_t size,
                              const char* file) {
    kiv_pad* pad = NULL;
    kiv_context* context = context_on(env->sim_dir);
    CHECK(context != NULL);
    CHECK_STATUS(kiv_pad_open(context, which, &pad), KIV_OK);
    if (data != NULL) {
        CHECK_STATUS(kiv_pad_show_image(pad, data, size), KIV_OK);
    } else {
        CHECK_STATUS(kiv_pad_show_file(pad, file), KIV_OK);
    }
    kiv_pad_close(pad);
    kiv_context_free(context);
    return NULL;
}

/* After each call the case waits for kivsim's log line, so the next step starts only once the pad
   has acted on the last one. */
const char* capi_clear_and_reset(const capi_env* env) {
    kiv_pad* pad = NULL;
    kiv_context* context = context_on(env->sim_dir);
    CHECK(context != NULL);
    CHECK_STATUS(kiv_pad_open(context, "2b7a:00a1", &pad), KIV_OK);
    CHECK_STATUS(kiv_pad_clear(pad), KIV_OK);
    CHECK(env->wait_for(env->user, "log mono: screen erased"));
    CHECK_STATUS(kiv_pad_reset(pad, KIV_RESET_SOFT), KIV_OK);
    CHECK(env->wait_for(env->user, "log mono: soft reset"));
    CHECK_STATUS(kiv_pad_reset(pad, KIV_RESET_HARDWARE), KIV_OK);
    CHECK(env->wait_for(env->user, "log mono: hardware reset"));
    kiv_pad_close(pad);
    kiv_context_free(context);
    return NULL;
}

/* Reads until wanted samples are in, each read waiting up to 10 s. Every read must return between
   1 and the number still missing. */
const char* capi_pen_samples(const capi_env* env, const char* which, kiv_pen_sample* samples,
                             size_t wanted) {
    kiv_pad* pad = NULL;
    size_t have = 0;
    size_t count = 0;
    kiv_context* context = context_on(env->sim_dir);
    CHECK(context != NULL);
    CHECK_STATUS(kiv_pad_open(context, which, &pad), KIV_OK);
    CHECK_STATUS(kiv_pad_start_pen(pad, 0), KIV_OK);
    while (have < wanted) {
        CHECK_STATUS(kiv_pad_read_pen(pad, samples + have, wanted - have, &count, 10000), KIV_OK);
        CHECK(count > 0 && count <= wanted - have);
        have += count;
    }
    CHECK_STATUS(kiv_pad_stop_pen(pad), KIV_OK);
    /* After stop the pen counts as not started again. */
    CHECK_STATUS(kiv_pad_read_pen(pad, samples, 1, &count, 0), KIV_ERROR_NOT_STARTED);
    kiv_pad_close(pad);
    kiv_context_free(context);
    return NULL;
}

/* A queue of 8 on pad 0xA5 with no reader. It polls every 20 ms for up to 20 s until at least 20
   samples have been dropped. */
const char* capi_slow_consumer(const capi_env* env) {
    kiv_pad* pad = NULL;
    kiv_pen_sample samples[64];
    size_t count = 0;
    long long deadline;
    kiv_context* context = context_on(env->sim_dir);
    CHECK(context != NULL);
    CHECK_STATUS(kiv_pad_open(context, "2b7a:00a5", &pad), KIV_OK);
    CHECK_STATUS(kiv_pad_start_pen(pad, 8), KIV_OK);
    /* Nobody reads: the queue keeps its 8 newest and counts what it drops. */
    deadline = now_us() + 20000000;
    while (kiv_pad_dropped_samples(pad) < 20 && now_us() < deadline) {
        sleep_ms(20);
    }
    CHECK(kiv_pad_dropped_samples(pad) >= 20);
    CHECK_STATUS(kiv_pad_read_pen(pad, samples, 64, &count, 0), KIV_OK);
    CHECK(count == 8);
    /* The newest were kept: the pad's sequence numbers run on without a gap among them. */
    CHECK((uint16_t)(samples[7].sequence - samples[0].sequence) == 7);
    kiv_pad_close(pad);
    kiv_context_free(context);
    return NULL;
}

/* A pen callback that discards each sample. Setting it keeps the read queue empty, so readers
   block. */
static void ignore_sample(void* user, kiv_pad* pad, const kiv_pen_sample* sample) {
    (void)user;
    (void)pad;
    (void)sample;
}

/* Shared with one reader thread. The case reads status and returned_us only after pthread_join, so
   no lock is needed. */
struct blocked_read {
    kiv_pad* pad;
    int timeout_ms;
    kiv_status status;
    long long returned_us;
};

/* Records the status of a single read and the time it returned, so the case can measure how long
   the wake-up took. */
static void* read_until_woken(void* argument) {
    struct blocked_read* read = (struct blocked_read*)argument;
    kiv_pen_sample sample;
    size_t count = 0;
    read->status = kiv_pad_read_pen(read->pad, &sample, 1, &count, read->timeout_ms);
    read->returned_us = now_us();
    return NULL;
}

/* woken_after_us receives the time from the close to the blocked reader's return. */
const char* capi_close_wakes_reader(const capi_env* env, long* woken_after_us) {
    kiv_pad* pad = NULL;
    pthread_t reader;
    struct blocked_read read;
    long long closed_us;
    kiv_context* context = context_on(env->sim_dir);
    CHECK(context != NULL);
    CHECK_STATUS(kiv_pad_open(context, NULL, &pad), KIV_OK);
    /* Samples go to a callback, so the queue stays empty and the reader waits. */
    CHECK_STATUS(kiv_pad_set_pen_callback(pad, ignore_sample, NULL), KIV_OK);
    CHECK_STATUS(kiv_pad_start_pen(pad, 0), KIV_OK);
    read.pad = pad;
    /* -1 waits without bound, so only closing the pad can end the read. */
    read.timeout_ms = -1;
    read.status = KIV_OK;
    read.returned_us = 0;
    CHECK(pthread_create(&reader, NULL, read_until_woken, &read) == 0);
    /* A pause, not a wait on a condition: nothing tells from outside that the reader blocks;
     * if it has not yet, it meets the closed pad, which answers the same. */
    sleep_ms(300);
    closed_us = now_us();
    kiv_pad_close(pad);
    CHECK(pthread_join(reader, NULL) == 0);
    CHECK_STATUS(read.status, KIV_ERROR_CLOSED);
    *woken_after_us = (long)(read.returned_us - closed_us);
    /* The case ends only once kivsim has seen the pad closed. */
    CHECK(env->wait_for(env->user, "closed mono"));
    kiv_context_free(context);
    return NULL;
}

/* Shared between keep_slowly on the library's thread and the case's polling loop, under mutex. */
struct slow_callback {
    pthread_mutex_t mutex;
    kiv_pen_sample* samples;
    size_t wanted;
    size_t count;
};

/* Keeps each sample; the first call dawdles, as a consumer that falls behind does, while the
 * pad's reports pile up in the library. */
static void keep_slowly(void* user, kiv_pad* pad, const kiv_pen_sample* sample) {
    struct slow_callback* kept = (struct slow_callback*)user;
    size_t count;
    (void)pad;
    pthread_mutex_lock(&kept->mutex);
    /* Samples beyond wanted are not stored, but still counted as calls. */
    if (kept->count < kept->wanted) {
        kept->samples[kept->count++] = *sample;
    }
    count = kept->count;
    pthread_mutex_unlock(&kept->mutex);
    /* The sleep happens outside the lock, so the case can keep polling the count while the
       callback dawdles. */
    if (count == 1) {
        sleep_ms(200);
    }
}

/* Passes when wanted samples reach the callback within 10 s, even though its first call stalls for
   200 ms. */
const char* capi_slow_callback(const capi_env* env, const char* which, kiv_pen_sample* samples,
                               size_t wanted) {
    kiv_pad* pad = NULL;
    struct slow_callback kept;
    long long deadline;
    size_t count = 0;
    kiv_context* context = context_on(env->sim_dir);
    CHECK(context != NULL);
    pthread_mutex_init(&kept.mutex, NULL);
    kept.samples = samples;
    kept.wanted = wanted;
    kept.count = 0;
    CHECK_STATUS(kiv_pad_open(context, which, &pad), KIV_OK);
    CHECK_STATUS(kiv_pad_set_pen_callback(pad, keep_slowly, &kept), KIV_OK);
    CHECK_STATUS(kiv_pad_start_pen(pad, 0), KIV_OK);
    deadline = now_us() + 10000000;
    while (count < wanted && now_us() < deadline) {
        sleep_ms(10);
        pthread_mutex_lock(&kept.mutex);
        count = kept.count;
        pthread_mutex_unlock(&kept.mutex);
    }
    CHECK_STATUS(kiv_pad_stop_pen(pad), KIV_OK);
    /* Checked after stopping the pen, so a time-out still stops the pen before failing. */
    CHECK(count == wanted);
    kiv_pad_close(pad);
    pthread_mutex_destroy(&kept.mutex);
    kiv_context_free(context);
    return NULL;
}

#define WAITERS 3

/* Shared with one monitor thread and read only after it is joined. */
struct blocked_monitor {
    kiv_monitor* monitor;
    kiv_status status;
    long long returned_us;
};

static void ignore_hotplug(void* user, kiv_hotplug what, const kiv_pad_info* pad) {
    (void)user;
    (void)what;
    (void)pad;
}

/* Blocks on the monitor for at most 10 s, with a callback that ignores the event. */
static void* wait_for_hotplug(void* argument) {
    struct blocked_monitor* wait = (struct blocked_monitor*)argument;
    wait->status = kiv_monitor_wait(wait->monitor, 10000, ignore_hotplug, NULL);
    wait->returned_us = now_us();
    return NULL;
}

/* WAITERS readers blocked on the pad's pen samples (a callback takes the samples, so the
 * queue stays empty); they answer within 10 s at the latest, so a missed wake-up shows as a
 * late one rather than a hang. */
static const char* start_readers(kiv_pad* pad, pthread_t* threads, struct blocked_read* reads) {
    /* The callback is set before the pen starts, so no sample ever reaches the queue the readers
       wait on. */
    int i;
    CHECK_STATUS(kiv_pad_set_pen_callback(pad, ignore_sample, NULL), KIV_OK);
    CHECK_STATUS(kiv_pad_start_pen(pad, 0), KIV_OK);
    for (i = 0; i < WAITERS; ++i) {
        reads[i].pad = pad;
        reads[i].timeout_ms = 10000;
        reads[i].status = KIV_OK;
        reads[i].returned_us = 0;
        CHECK(pthread_create(&threads[i], NULL, read_until_woken, &reads[i]) == 0);
    }
    /* A pause, not a wait on a condition: nothing tells from outside that the readers block;
     * one that has not yet meets the ended pad, which answers the same. */
    sleep_ms(300);
    return NULL;
}

/* Joins every reader, requires each to end with expected, and raises *latest_us to the slowest
   return after since_us. The caller zeroes it beforehand. */
static const char* join_readers(pthread_t* threads, struct blocked_read* reads, kiv_status expected,
                                long long since_us, long* latest_us) {
    int i;
    for (i = 0; i < WAITERS; ++i) {
        CHECK(pthread_join(threads[i], NULL) == 0);
        CHECK_STATUS(reads[i].status, expected);
        if (reads[i].returned_us - since_us > *latest_us) {
            *latest_us = (long)(reads[i].returned_us - since_us);
        }
    }
    return NULL;
}

/* Two phases: unplugging the pad wakes its blocked readers and a monitor waiter, then closing a
   reopened pad wakes its readers. The slowest wake-up of each phase is reported. */
const char* capi_waiters_wake(const capi_env* env, const char* which, const char* name,
                              long* unplug_woken_us, long* close_woken_us) {
    kiv_pad* pad = NULL;
    kiv_monitor* monitor = NULL;
    pthread_t threads[WAITERS];
    pthread_t monitor_thread;
    struct blocked_read reads[WAITERS];
    struct blocked_monitor wait;
    char command[64];
    const char* failed;
    long long since_us;
    kiv_context* context = context_on(env->sim_dir);
    CHECK(context != NULL);
    *unplug_woken_us = 0;
    *close_woken_us = 0;

    /* The pad leaves: its readers and a monitor's waiter all wake. */
    CHECK_STATUS(kiv_pad_open(context, which, &pad), KIV_OK);
    CHECK_STATUS(kiv_monitor_new(context, &monitor), KIV_OK);
    wait.monitor = monitor;
    /* Starts as a status the wait never returns on success, so a thread that never wrote fails the
       check. */
    wait.status = KIV_ERROR_INTERNAL;
    wait.returned_us = 0;
    CHECK(pthread_create(&monitor_thread, NULL, wait_for_hotplug, &wait) == 0);
    if ((failed = start_readers(pad, threads, reads)) != NULL) {
        return failed;
    }
    snprintf(command, sizeof command, "unplug %s", name);
    since_us = now_us();
    CHECK(env->control(env->user, command) == 0);
    if ((failed = join_readers(threads, reads, KIV_ERROR_REMOVED, since_us, unplug_woken_us))) {
        return failed;
    }
    CHECK(pthread_join(monitor_thread, NULL) == 0);
    /* The monitor waiter ends with KIV_OK because the removal is an event for it, not an error. */
    CHECK_STATUS(wait.status, KIV_OK);
    if (wait.returned_us - since_us > *unplug_woken_us) {
        *unplug_woken_us = (long)(wait.returned_us - since_us);
    }
    kiv_pad_close(pad);
    kiv_monitor_free(monitor);

    /* The pad is closed: its readers all wake. */
    snprintf(command, sizeof command, "plug %s", name);
    CHECK(env->control(env->user, command) == 0);
    snprintf(command, sizeof command, "present %s", name);
    CHECK(env->wait_for(env->user, command));
    CHECK_STATUS(kiv_pad_open(context, which, &pad), KIV_OK);
    if ((failed = start_readers(pad, threads, reads)) != NULL) {
        return failed;
    }
    since_us = now_us();
    kiv_pad_close(pad);
    if ((failed = join_readers(threads, reads, KIV_ERROR_CLOSED, since_us, close_woken_us))) {
        return failed;
    }
    snprintf(command, sizeof command, "closed %s", name);
    CHECK(env->wait_for(env->user, command));
    kiv_context_free(context);
    return NULL;
}

/* seen collects every line, each followed by a newline. snprintf truncates beyond 2047 characters
   instead of overrunning. */
struct log_lines {
    pthread_mutex_t mutex;
    int hints;
    int lines;
    char seen[2048];
};

static void keep_line(void* user, kiv_log_level level, const char* line) {
    struct log_lines* kept = (struct log_lines*)user;
    size_t used;
    pthread_mutex_lock(&kept->mutex);
    ++kept->lines;
    /* Adds 1 only for lines at hint level. */
    kept->hints += level == KIV_LOG_HINT;
    used = strlen(kept->seen);
    snprintf(kept->seen + used, sizeof kept->seen - used, "%s\n", line);
    pthread_mutex_unlock(&kept->mutex);
}

/* An older caller's options end before the log fields: whatever lies beyond is not read. */
static void must_not_be_called(void* user, kiv_log_level level, const char* line) {
    (void)level;
    (void)line;
    *(int*)user = 1;
}

/* Reads seen under the lock, since log lines may arrive from a pad's reader thread. */
static int saw(struct log_lines* kept, const char* text) {
    int found;
    pthread_mutex_lock(&kept->mutex);
    found = strstr(kept->seen, text) != NULL;
    pthread_mutex_unlock(&kept->mutex);
    return found;
}

/* Three contexts: lost points at a missing folder, served at the simulator, and older declares an
   options size that ends before the log fields. Each line must reach only the context that
   produced it. */
const char* capi_log_routes(const capi_env* env, const char* missing_dir) {
    kiv_context_options options;
    kiv_context* lost = NULL;
    kiv_context* served = NULL;
    kiv_context* older = NULL;
    kiv_monitor* monitor = NULL;
    kiv_pad* pad = NULL;
    struct log_lines lost_lines;
    struct log_lines served_lines;
    int older_called = 0;
    int lost_before;
    size_t count = 7;
    long long deadline;
    /* The structs are zeroed before their mutexes are initialised, so seen starts as an empty
       string. */
    memset(&lost_lines, 0, sizeof lost_lines);
    memset(&served_lines, 0, sizeof served_lines);
    pthread_mutex_init(&lost_lines.mutex, NULL);
    pthread_mutex_init(&served_lines.mutex, NULL);

    memset(&options, 0, sizeof options);
    options.size = sizeof options;
    options.simulator_dir = missing_dir;
    options.log = keep_line;
    options.log_user = &lost_lines;
    CHECK_STATUS(kiv_context_new(&options, &lost), KIV_OK);
    options.simulator_dir = env->sim_dir;
    options.log_user = &served_lines;
    CHECK_STATUS(kiv_context_new(&options, &served), KIV_OK);
    options.simulator_dir = missing_dir;
    options.log = must_not_be_called;
    options.log_user = &older_called;
    /* The size stops just before log, so the callback and user pointer set above must go unread. */
    options.size = offsetof(kiv_context_options, log);
    CHECK_STATUS(kiv_context_new(&options, &older), KIV_OK);

    /* No simulator: the hint reaches the context that met it, once, and no other. */
    CHECK_STATUS(kiv_list_pads(lost, NULL, 0, &count), KIV_OK);
    CHECK(count == 0);
    /* The second listing shows the hint is given once per context, not once per call. */
    CHECK_STATUS(kiv_list_pads(lost, NULL, 0, &count), KIV_OK);
    CHECK(lost_lines.hints == 1);
    CHECK(saw(&lost_lines, missing_dir));
    CHECK(saw(&lost_lines, "the directory does not exist"));
    CHECK_STATUS(kiv_list_pads(older, NULL, 0, &count), KIV_OK);
    CHECK(!older_called);
    /* The missing directory in the system's words. */
    CHECK_STATUS(kiv_monitor_new(lost, &monitor), KIV_ERROR_NO_PAD);
    /* The exact text, including the system's own wording for the missing folder. */
    CHECK(strcmp(kiv_context_last_error(lost),
                 "kiv_monitor_new: inotify_add_watch: No such file or directory (win32api:2)") ==
          0);

    /* A line of a pad's reader thread reaches the context the pad was opened with. */
    lost_before = lost_lines.lines;
    CHECK_STATUS(kiv_list_pads(served, NULL, 0, &count), KIV_OK);
    CHECK(count > 0);
    CHECK_STATUS(kiv_pad_open(served, "2b7a:00a9", &pad), KIV_OK);
    CHECK_STATUS(kiv_pad_start_pen(pad, 0), KIV_OK);
    /* Ends kivsim's session named tls while the pen runs. The wait below then looks for a line
       naming SSL_read in served's log. */
    CHECK(env->control(env->user, "endsession tls") == 0);
    deadline = now_us() + 10000000;
    while (!saw(&served_lines, "SSL_read") && now_us() < deadline) {
        sleep_ms(10);
    }
    CHECK(saw(&served_lines, "SSL_read"));
    kiv_pad_close(pad);
    /* No hint reached served, and nothing new reached lost. */
    CHECK(served_lines.hints == 0);
    CHECK(lost_lines.lines == lost_before);
    CHECK(!saw(&served_lines, missing_dir));
    CHECK(!older_called);

    kiv_context_free(older);
    kiv_context_free(served);
    kiv_context_free(lost);
    pthread_mutex_destroy(&lost_lines.mutex);
    pthread_mutex_destroy(&served_lines.mutex);
    return NULL;
}

struct hotplug_seen {
    int arrived;
    int left;
    char path[256];
};

/* Any event other than arrival counts as a leaving. The path is overwritten each time, so it holds
   the latest pad. */
static void note_hotplug(void* user, kiv_hotplug what, const kiv_pad_info* pad) {
    struct hotplug_seen* seen = (struct hotplug_seen*)user;
    if (what == KIV_PAD_ARRIVED) {
        ++seen->arrived;
    } else {
        ++seen->left;
    }
    memcpy(seen->path, pad->path, sizeof seen->path);
}

/* Polls the monitor's descriptor in 1 s slices for up to 10 s, dispatching whenever it is
   readable. It returns 0 if a dispatch fails, and otherwise requires exactly the expected counts,
   so an extra event fails too. */
static int poll_until(kiv_monitor* monitor, struct hotplug_seen* seen, int arrived, int left) {
    const long long deadline = now_us() + 10000000;
    struct pollfd watched;
    while (now_us() < deadline && (seen->arrived < arrived || seen->left < left)) {
        watched.fd = kiv_monitor_fd(monitor);
        watched.events = POLLIN;
        watched.revents = 0;
        if (poll(&watched, 1, 1000) > 0 &&
            kiv_monitor_dispatch(monitor, note_hotplug, seen) != KIV_OK) {
            return 0;
        }
    }
    return seen->arrived == arrived && seen->left == left;
}

const char* capi_hotplug_poll(const capi_env* env) {
    kiv_monitor* monitor = NULL;
    struct hotplug_seen seen;
    kiv_pad_info mono;
    size_t count = 0;
    kiv_context* context = context_on(env->sim_dir);
    CHECK(context != NULL);
    memset(&mono, 0, sizeof mono);
    mono.size = sizeof mono;
    CHECK_STATUS(kiv_list_pads(context, &mono, 1, &count), KIV_OK);
    CHECK_STATUS(kiv_monitor_new(context, &monitor), KIV_OK);
    CHECK(kiv_monitor_fd(monitor) >= 0);
    memset(&seen, 0, sizeof seen);
    /* Nothing changes within 100 ms, so the wait times out and names itself in the error. */
    CHECK_STATUS(kiv_monitor_wait(monitor, 100, note_hotplug, &seen), KIV_ERROR_TIMEOUT);
    CHECK(strstr(kiv_monitor_last_error(monitor), "kiv_monitor_wait") != NULL);

    CHECK(env->control(env->user, "unplug mono") == 0);
    /* The counts are cumulative: one leaving first, then (1,1) after the plug. */
    CHECK(poll_until(monitor, &seen, 0, 1));
    CHECK(strcmp(seen.path, mono.path) == 0);
    CHECK(env->control(env->user, "plug mono") == 0);
    CHECK(poll_until(monitor, &seen, 1, 1));
    CHECK(strcmp(seen.path, mono.path) == 0);

    /* The blocking wait sees the next change. */
    CHECK(env->control(env->user, "unplug mono") == 0);
    /* The blocking wait handles the next unplug itself, bringing the leavings to 2. */
    CHECK_STATUS(kiv_monitor_wait(monitor, 10000, note_hotplug, &seen), KIV_OK);
    CHECK(seen.left == 2);
    kiv_monitor_free(monitor);
    kiv_context_free(context);
    return NULL;
}

struct closing_callback {
    pthread_mutex_t mutex;
    int calls;
    int closed;
};

/* Runs on the library's thread: it calls back into the library for this pad, then closes the pad
   from inside its own callback. */
static void close_own_pad(void* user, kiv_pad* pad, const kiv_pen_sample* sample) {
    struct closing_callback* state = (struct closing_callback*)user;
    kiv_pad_info info;
    (void)sample;
    memset(&info, 0, sizeof info);
    info.size = sizeof info;
    /* Back into the library for this pad, then closing it, from its own thread. */
    kiv_pad_get_info(pad, &info);
    kiv_pad_close(pad);
    pthread_mutex_lock(&state->mutex);
    ++state->calls;
    state->closed = 1;
    pthread_mutex_unlock(&state->mutex);
}

/* The pad's first sample makes the callback close the pad. The case waits up to 10 s for that and
   for kivsim's "closed mono". */
const char* capi_callback_closes_pad(const capi_env* env) {
    kiv_pad* pad = NULL;
    struct closing_callback state;
    long long deadline;
    int closed = 0;
    int calls = 0;
    kiv_context* context = context_on(env->sim_dir);
    CHECK(context != NULL);
    pthread_mutex_init(&state.mutex, NULL);
    state.calls = 0;
    state.closed = 0;
    CHECK_STATUS(kiv_pad_open(context, NULL, &pad), KIV_OK);
    CHECK_STATUS(kiv_pad_set_pen_callback(pad, close_own_pad, &state), KIV_OK);
    CHECK_STATUS(kiv_pad_start_pen(pad, 0), KIV_OK);
    deadline = now_us() + 10000000;
    while (!closed && now_us() < deadline) {
        sleep_ms(10);
        pthread_mutex_lock(&state.mutex);
        closed = state.closed;
        pthread_mutex_unlock(&state.mutex);
    }
    CHECK(closed);
    CHECK(env->wait_for(env->user, "closed mono"));
    pthread_mutex_lock(&state.mutex);
    calls = state.calls;
    pthread_mutex_unlock(&state.mutex);
    /* Exactly one callback ran, so none followed once the pad was closed from within it. */
    CHECK(calls == 1);
    pthread_mutex_destroy(&state.mutex);
    kiv_context_free(context);
    return NULL;
}
