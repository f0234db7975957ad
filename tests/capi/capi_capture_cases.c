/* Runs C API capture cases against the simulator's pad "mono", opened as 2b7a:00a1. Each case
   opens a context and pad, then starts a capture whose callbacks record what they see in a
   capture_seen, under its mutex, broadcasting its condition. It drives the simulated signer
   through env->control and waits for simulator log lines through env->wait_for. It then checks the
   capture's end, its status, its samples and its last-error text. The callbacks may run on another
   thread, so the cases read the counters under the mutex or wait for them through wait_seen. Each
   case returns NULL once it reaches its end. */
#define _POSIX_C_SOURCE 200809L

#include "capi_capture_cases.h"
#include "capi_check.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

/* What the callbacks saw, read under its mutex. */
typedef struct capture_seen {
    pthread_mutex_t mutex;
    pthread_cond_t changed;
    /* Every sample told, with or without ink. */
    size_t samples;
    size_t since_clear; /* samples after the last Clear that was taken */
    /* Only samples with a stroke of 0 or more count here. Samples with a stroke of -1 count in
       `samples` alone. */
    size_t ink;
    int out_of_range; /* a sample beyond the pad's maxima, or a stroke below -1 */
    int presses;
    kiv_button button; /* the last press */
    /* from_host and taken describe the last press only. Earlier presses are overwritten. */
    int from_host;
    int taken;
    /* Counts only Clear presses that were taken. */
    int clears;
    /* ended counts on_end calls; end and status are the last ones told. */
    int ended;
    kiv_capture_end end;
    kiv_status status;
    /* Read by on_end under the mutex. When set, the end callback frees its own capture. */
    int free_on_end;
} capture_seen;

static void seen_init(capture_seen* seen) {
    memset(seen, 0, sizeof *seen);
    pthread_mutex_init(&seen->mutex, NULL);
    pthread_cond_init(&seen->changed, NULL);
}

static void seen_destroy(capture_seen* seen) {
    pthread_cond_destroy(&seen->changed);
    pthread_mutex_destroy(&seen->mutex);
}

/* Flags out_of_range when the pad reports no maxima (max_x of 0) or any coordinate or pressure
   passes its maximum. The broadcast wakes wait_seen. */
static void on_sample(void* user, kiv_capture* capture, const kiv_signature_sample* sample) {
    capture_seen* seen = (capture_seen*)user;
    (void)capture;
    pthread_mutex_lock(&seen->mutex);
    ++seen->samples;
    ++seen->since_clear;
    if (sample->stroke >= 0) {
        ++seen->ink;
    }
    if (sample->stroke < -1 || sample->pen.max_x == 0 || sample->pen.x > sample->pen.max_x ||
        sample->pen.y > sample->pen.max_y || sample->pen.pressure > sample->pen.max_pressure) {
        seen->out_of_range = 1;
    }
    pthread_cond_broadcast(&seen->changed);
    pthread_mutex_unlock(&seen->mutex);
}

static void on_button(void* user, kiv_capture* capture, kiv_button button, int from_host,
                      int taken) {
    capture_seen* seen = (capture_seen*)user;
    (void)capture;
    pthread_mutex_lock(&seen->mutex);
    ++seen->presses;
    seen->button = button;
    seen->from_host = from_host;
    seen->taken = taken;
    /* Only a taken Clear restarts since_clear; a refused one leaves the count running. */
    if (button == KIV_BUTTON_CLEAR && taken) {
        ++seen->clears;
        seen->since_clear = 0;
    }
    pthread_cond_broadcast(&seen->changed);
    pthread_mutex_unlock(&seen->mutex);
}

static void on_end(void* user, kiv_capture* capture, kiv_capture_end end, kiv_status status) {
    capture_seen* seen = (capture_seen*)user;
    int free_it;
    pthread_mutex_lock(&seen->mutex);
    /* The flag is read under the lock, but the lock is released before kiv_capture_free, so the
       free never runs with this mutex held. */
    free_it = seen->free_on_end;
    pthread_mutex_unlock(&seen->mutex);
    if (free_it) {
        kiv_capture_free(capture); /* from its own thread */
    }
    /* The end is recorded after any free, so a waiter that sees `ended` also sees the capture
       gone. */
    pthread_mutex_lock(&seen->mutex);
    ++seen->ended;
    seen->end = end;
    seen->status = status;
    pthread_cond_broadcast(&seen->changed);
    pthread_mutex_unlock(&seen->mutex);
}

/* Waits up to 30 s until `field` of `seen` reaches `least`; 1 when it did. */
static int wait_seen(capture_seen* seen, const int* field, int least) {
    /* pthread_cond_timedwait takes an absolute time on CLOCK_REALTIME by default, so the deadline
       is now plus 30 s. */
    struct timespec deadline;
    int reached;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 30;
    pthread_mutex_lock(&seen->mutex);
    /* The loop leaves when the field reaches `least` or the wait returns nonzero, as on time-out;
       a spurious wake returns 0 and the field is checked again. */
    while (*field < least && pthread_cond_timedwait(&seen->changed, &seen->mutex, &deadline) == 0) {
    }
    /* Checked again under the lock, so a change that lands just before the time-out still counts. */
    reached = *field >= least;
    pthread_mutex_unlock(&seen->mutex);
    return reached;
}

static void options_for(kiv_capture_options* options, capture_seen* seen) {
    /* Every option other than the size, the three callbacks and `user` stays zero until a case
       sets it, for example timeout_ms or allow_empty. */
    memset(options, 0, sizeof *options);
    options->size = sizeof *options;
    options->on_sample = on_sample;
    options->on_button = on_button;
    options->on_end = on_end;
    options->user = seen;
}

/* The prompt on the pad, then the signer plays `steps`. */
static int play_on_prompt(const capi_env* env, const char* steps) {
    char command[2048];
    /* The steps start only once the simulator logs the image shown, so the signer never plays
       before the prompt. */
    if (!env->wait_for(env->user, "log mono: image shown")) {
        return 0;
    }
    /* snprintf cuts the steps short if the command passes 2047 characters. */
    snprintf(command, sizeof command, "sign mono %s", steps);
    return env->control(env->user, command) == 0;
}

/* Presses `button` once the prompt is on the pad (before, the press is not taken); 1 when it
 * was taken within 30 s. */
static int press_once_shown(kiv_capture* capture, kiv_button button) {
    int tries;
    /* 1500 tries of 20 ms each give the 30 s limit. Any status other than KIV_ERROR_NOT_STARTED
       ends the loop, and only KIV_OK counts as taken. */
    for (tries = 0; tries < 1500; ++tries) {
        const kiv_status status = kiv_capture_press(capture, button);
        if (status != KIV_ERROR_NOT_STARTED) {
            return status == KIV_OK;
        }
        sleep_ms(20);
    }
    return 0;
}

static int file_is_private(const char* path) {
    struct stat status;
    /* Passes only for a non-empty regular file whose permission bits are exactly 0600. */
    return stat(path, &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & 0777) == 0600 &&
           status.st_size > 0;
}

/* The file holds exactly `size` bytes of `data`. */
static int file_holds(const char* path, const uint8_t* data, size_t size) {
    FILE* file = fopen(path, "rb");
    int same = 0;
    uint8_t* read;
    if (file == NULL) {
        return 0;
    }
    /* Reading one byte more than expected catches a longer file: a 10-byte expectation against an
       11-byte file reads 11, not 10, and fails. */
    read = (uint8_t*)malloc(size + 1);
    if (read != NULL) {
        same = fread(read, 1, size + 1, file) == size && memcmp(read, data, size) == 0;
        free(read);
    }
    fclose(file);
    return same;
}

/* One case's context, pad, capture and what its callbacks saw. */
typedef struct capture_case {
    kiv_context* context;
    kiv_pad* pad;
    kiv_capture* capture;
    kiv_capture_options options;
    capture_seen seen;
} capture_case;

/* The context and the pad "mono" opened, the options set to tell `seen`; 1 when both opened. */
static int case_open(const capi_env* env, capture_case* c) {
    /* Zeroed first, so every handle a failed open never set stays NULL. */
    memset(c, 0, sizeof *c);
    seen_init(&c->seen);
    options_for(&c->options, &c->seen);
    c->context = context_on(env->sim_dir);
    /* The pad is opened only when the context was made, because of the short circuit. */
    return c->context != NULL && kiv_pad_open(c->context, "2b7a:00a1", &c->pad) == KIV_OK;
}

static void case_close(capture_case* c) {
    /* The capture is freed before the pad closes and before `seen` is destroyed; the cases rely on
       free to end the callbacks. */
    kiv_capture_free(c->capture);
    kiv_pad_close(c->pad);
    seen_destroy(&c->seen);
    kiv_context_free(c->context);
}

/* A full signature played from the pad, then its samples, saved files and encodings checked. */
const char* capi_capture_signs(const capi_env* env, const char* steps, const char* svg_path,
                               const char* json_path, const char* png_path) {
    capture_case c;
    kiv_capture_end end = KIV_CAPTURE_RUNNING;
    kiv_signature_sample* samples;
    size_t count = 0;
    size_t again = 0;
    size_t i;
    uint8_t* data = NULL;
    size_t size = 0;
    CHECK(case_open(env, &c));
    CHECK_STATUS(kiv_capture_start(c.pad, &c.options, &c.capture), KIV_OK);
    CHECK(play_on_prompt(env, steps));
    CHECK_STATUS(kiv_capture_wait(c.capture, 60000, &end), KIV_OK);
    CHECK(end == KIV_CAPTURE_SIGNED);
    /* After a successful end the capture's last error is the empty string. */
    CHECK(strcmp(kiv_capture_last_error(c.capture), "") == 0);

    /* The end was told once, after the OK press from the pad. */
    CHECK(wait_seen(&c.seen, &c.seen.ended, 1));
    pthread_mutex_lock(&c.seen.mutex);
    CHECK(c.seen.ended == 1 && c.seen.end == KIV_CAPTURE_SIGNED && c.seen.status == KIV_OK);
    /* The end came from the pad's own OK, and that press was taken. */
    CHECK(c.seen.button == KIV_BUTTON_OK && !c.seen.from_host && c.seen.taken);
    /* More samples than ink shows that some samples had a stroke of -1. */
    CHECK(c.seen.ink > 0 && c.seen.samples > c.seen.ink && !c.seen.out_of_range);
    pthread_mutex_unlock(&c.seen.mutex);

    /* Every sample told is the signature's, in order, with its time from the first. */
    CHECK_STATUS(kiv_capture_samples(c.capture, NULL, 0, &count), KIV_OK);
    CHECK(count == c.seen.samples);
    samples = (kiv_signature_sample*)calloc(count, sizeof *samples);
    CHECK(samples != NULL);
    CHECK_STATUS(kiv_capture_samples(c.capture, samples, count, &again), KIV_OK);
    CHECK(again == count);
    /* Sample times start at 0 for the first sample and never go backwards. */
    CHECK(samples[0].t_ms == 0.0);
    for (i = 1; i < count; ++i) {
        CHECK(samples[i].t_ms >= samples[i - 1].t_ms);
        CHECK(samples[i].pen.host_time_us >= samples[i - 1].pen.host_time_us);
        CHECK(samples[i].stroke >= -1);
    }
    memset(samples, 0, count * sizeof *samples);
    free(samples);

    /* Saved private and whole, the same bytes as encoded. */
    CHECK_STATUS(kiv_capture_save(c.capture, KIV_FORMAT_SVG, svg_path), KIV_OK);
    CHECK_STATUS(kiv_capture_save(c.capture, KIV_FORMAT_JSON, json_path), KIV_OK);
    CHECK_STATUS(kiv_capture_save(c.capture, KIV_FORMAT_PNG, png_path), KIV_OK);
    CHECK(file_is_private(svg_path) && file_is_private(json_path) && file_is_private(png_path));
    CHECK_STATUS(kiv_capture_encode(c.capture, KIV_FORMAT_SVG, &data, &size), KIV_OK);
    /* The saved SVG must match the encoded bytes exactly, so saving writes nothing more and
       nothing less. */
    CHECK(size > 0 && file_holds(svg_path, data, size));
    kiv_free(data, size);
    CHECK_STATUS(kiv_capture_encode(c.capture, KIV_FORMAT_INKML, &data, &size), KIV_OK);
    CHECK(size > 0 && strstr((const char*)data, "<ink") != NULL);
    kiv_free(data, size);

    /* The pad is the caller's again: no longer busy with the capture. */
    CHECK_STATUS(kiv_pad_clear(c.pad), KIV_OK);
    case_close(&c);
    /* The simulator logs "closed mono" once the pad's close reaches it. */
    CHECK(env->wait_for(env->user, "closed mono"));
    return NULL;
}

const char* capi_capture_clear_then_ok(const capi_env* env, const char* steps) {
    capture_case c;
    kiv_capture_end end = KIV_CAPTURE_RUNNING;
    kiv_signature_sample first;
    size_t count = 0;
    CHECK(case_open(env, &c));
    CHECK_STATUS(kiv_capture_start(c.pad, &c.options, &c.capture), KIV_OK);
    CHECK(play_on_prompt(env, steps));
    CHECK_STATUS(kiv_capture_wait(c.capture, 60000, &end), KIV_OK);
    CHECK(end == KIV_CAPTURE_SIGNED);
    CHECK(wait_seen(&c.seen, &c.seen.ended, 1));

    /* The signature outlives its pad. What came before Clear is forgotten: the signature holds
     * what came after it alone, its strokes counted from 0 again. */
    kiv_pad_close(c.pad);
    c.pad = NULL;
    CHECK(c.seen.clears == 1);
    /* Strictly between 0 and the total, so some samples came before the Clear and some after. */
    CHECK(c.seen.since_clear > 0 && c.seen.since_clear < c.seen.samples);
    CHECK_STATUS(kiv_capture_samples(c.capture, &first, 1, &count), KIV_OK);
    CHECK(count == c.seen.since_clear);
    /* Stroke numbering restarts after the Clear, so the first sample kept is either -1 or 0. */
    CHECK(first.stroke == -1 || first.stroke == 0);
    case_close(&c);
    return NULL;
}

const char* capi_capture_cancel(const capi_env* env, const char* steps) {
    capture_case c;
    kiv_capture_end end = KIV_CAPTURE_RUNNING;
    /* Starts at 1, so reading 0 afterwards proves the call set it. */
    size_t count = 1;
    uint8_t* data = NULL;
    size_t size = 0;
    CHECK(case_open(env, &c));
    CHECK_STATUS(kiv_capture_start(c.pad, &c.options, &c.capture), KIV_OK);
    CHECK(play_on_prompt(env, steps));
    CHECK_STATUS(kiv_capture_wait(c.capture, 60000, &end), KIV_OK);
    CHECK(end == KIV_CAPTURE_CANCELLED);
    CHECK(c.seen.button == KIV_BUTTON_CANCEL && c.seen.taken && c.seen.ink > 0);

    /* Nothing is kept of a cancelled signature. */
    CHECK_STATUS(kiv_capture_samples(c.capture, NULL, 0, &count), KIV_OK);
    CHECK(count == 0);
    /* Encoding refuses a cancelled capture and leaves data NULL and size 0. */
    CHECK_STATUS(kiv_capture_encode(c.capture, KIV_FORMAT_SVG, &data, &size),
                 KIV_ERROR_INVALID_ARGUMENT);
    CHECK(data == NULL && size == 0);
    CHECK(strstr(kiv_capture_last_error(c.capture), "kiv_capture_encode: ") != NULL);
    CHECK(strstr(kiv_capture_last_error(c.capture), "without a signature") != NULL);
    case_close(&c);
    return NULL;
}

const char* capi_capture_times_out(const capi_env* env) {
    capture_case c;
    kiv_capture_end end = KIV_CAPTURE_SIGNED;
    CHECK(case_open(env, &c));
    /* The capture's own time-out, 1.5 s, as against the wait's time-out. */
    c.options.timeout_ms = 1500;
    CHECK_STATUS(kiv_capture_start(c.pad, &c.options, &c.capture), KIV_OK);
    /* Still running at first: the wait's own time-out is not the capture's end. */
    CHECK_STATUS(kiv_capture_wait(c.capture, 0, &end), KIV_ERROR_TIMEOUT);
    CHECK(end == KIV_CAPTURE_RUNNING);
    CHECK(strstr(kiv_capture_last_error(c.capture), "still running") != NULL);
    /* Timing out is a normal end: the wait gives KIV_OK and on_end gives status KIV_OK. */
    CHECK_STATUS(kiv_capture_wait(c.capture, 60000, &end), KIV_OK);
    CHECK(end == KIV_CAPTURE_TIMED_OUT);
    CHECK(wait_seen(&c.seen, &c.seen.ended, 1));
    CHECK(c.seen.end == KIV_CAPTURE_TIMED_OUT && c.seen.status == KIV_OK);
    case_close(&c);
    return NULL;
}

const char* capi_capture_pad_removed(const capi_env* env) {
    capture_case c;
    kiv_capture_end end = KIV_CAPTURE_RUNNING;
    CHECK(case_open(env, &c));
    CHECK_STATUS(kiv_capture_start(c.pad, &c.options, &c.capture), KIV_OK);
    CHECK(env->wait_for(env->user, "log mono: image shown"));
    /* Unplugging ends the capture as removed, both in the wait's status and in on_end. */
    CHECK(env->control(env->user, "unplug mono") == 0);
    CHECK_STATUS(kiv_capture_wait(c.capture, 60000, &end), KIV_ERROR_REMOVED);
    CHECK(end == KIV_CAPTURE_REMOVED);
    CHECK(strstr(kiv_capture_last_error(c.capture), "kiv_capture_wait: ") != NULL);
    CHECK(strstr(kiv_capture_last_error(c.capture), "was removed") != NULL);
    CHECK(wait_seen(&c.seen, &c.seen.ended, 1));
    CHECK(c.seen.end == KIV_CAPTURE_REMOVED && c.seen.status == KIV_ERROR_REMOVED);
    case_close(&c);
    return NULL;
}

const char* capi_capture_pad_closed(const capi_env* env) {
    capture_case c;
    kiv_capture_end end = KIV_CAPTURE_RUNNING;
    CHECK(case_open(env, &c));
    CHECK_STATUS(kiv_capture_start(c.pad, &c.options, &c.capture), KIV_OK);
    CHECK(env->wait_for(env->user, "log mono: image shown"));
    /* Closing the pad under a running capture stops it: the wait gives KIV_ERROR_CLOSED and the
       end is STOPPED. */
    kiv_pad_close(c.pad);
    c.pad = NULL;
    CHECK_STATUS(kiv_capture_wait(c.capture, 60000, &end), KIV_ERROR_CLOSED);
    CHECK(end == KIV_CAPTURE_STOPPED);
    CHECK(env->wait_for(env->user, "closed mono"));
    case_close(&c);
    return NULL;
}

const char* capi_capture_host_presses(const capi_env* env, const char* ink_steps) {
    capture_case c;
    kiv_capture_end end = KIV_CAPTURE_RUNNING;
    int ink = 0;
    CHECK(case_open(env, &c));
    CHECK_STATUS(kiv_capture_start(c.pad, &c.options, &c.capture), KIV_OK);
    CHECK(env->wait_for(env->user, "log mono: image shown"));

    /* OK from the host without ink: told, not taken, and the capture goes on. */
    CHECK(press_once_shown(c.capture, KIV_BUTTON_OK));
    CHECK(wait_seen(&c.seen, &c.seen.presses, 1));
    CHECK(c.seen.button == KIV_BUTTON_OK && c.seen.from_host && !c.seen.taken);
    CHECK_STATUS(kiv_capture_wait(c.capture, 200, &end), KIV_ERROR_TIMEOUT);

    /* With ink, the host's OK ends it as the pad's does. */
    CHECK(play_on_prompt(env, ink_steps));
    /* After the simulator logs "signed mono", the loop waits for an ink sample, so the host's OK
       arrives with ink present and is taken. */
    CHECK(env->wait_for(env->user, "signed mono"));
    while (!ink) {
        CHECK(wait_seen(&c.seen, (const int*)&c.seen.samples, 1));
        pthread_mutex_lock(&c.seen.mutex);
        ink = c.seen.ink > 0;
        pthread_mutex_unlock(&c.seen.mutex);
    }
    CHECK_STATUS(kiv_capture_press(c.capture, KIV_BUTTON_OK), KIV_OK);
    CHECK_STATUS(kiv_capture_wait(c.capture, 60000, &end), KIV_OK);
    CHECK(end == KIV_CAPTURE_SIGNED);
    CHECK(c.seen.button == KIV_BUTTON_OK && c.seen.from_host && c.seen.taken);
    /* A press after the end changes nothing. */
    CHECK_STATUS(kiv_capture_press(c.capture, KIV_BUTTON_CANCEL), KIV_OK);
    CHECK_STATUS(kiv_capture_wait(c.capture, 0, &end), KIV_OK);
    CHECK(end == KIV_CAPTURE_SIGNED);
    case_close(&c);
    return NULL;
}

const char* capi_capture_ok_without_ink(const capi_env* env, const char* tap_ok, int allow_empty) {
    capture_case c;
    kiv_capture_end end = KIV_CAPTURE_RUNNING;
    kiv_signature_sample samples[64];
    size_t count = 0;
    size_t i;
    CHECK(case_open(env, &c));
    /* allow_empty decides whether a pad OK with no ink is taken. */
    c.options.allow_empty = allow_empty;
    CHECK_STATUS(kiv_capture_start(c.pad, &c.options, &c.capture), KIV_OK);
    CHECK(play_on_prompt(env, tap_ok));
    CHECK(wait_seen(&c.seen, &c.seen.presses, 1));
    CHECK(c.seen.button == KIV_BUTTON_OK && !c.seen.from_host && c.seen.ink == 0);
    if (!allow_empty) {
        CHECK(!c.seen.taken);
        /* When it is refused, the capture goes on until the host's Cancel ends it as CANCELLED. */
        CHECK_STATUS(kiv_capture_wait(c.capture, 300, &end), KIV_ERROR_TIMEOUT);
        CHECK_STATUS(kiv_capture_press(c.capture, KIV_BUTTON_CANCEL), KIV_OK);
        CHECK_STATUS(kiv_capture_wait(c.capture, 60000, &end), KIV_OK);
        CHECK(end == KIV_CAPTURE_CANCELLED);
    } else {
        CHECK(c.seen.taken);
        CHECK_STATUS(kiv_capture_wait(c.capture, 60000, &end), KIV_OK);
        CHECK(end == KIV_CAPTURE_SIGNED);
        /* The 64-element buffer caps the read, and the loop bound also stops at 64; every sample
           of an empty signature has a stroke of -1. */
        CHECK_STATUS(kiv_capture_samples(c.capture, samples, 64, &count), KIV_OK);
        for (i = 0; i < count && i < 64; ++i) {
            CHECK(samples[i].stroke == -1);
        }
    }
    case_close(&c);
    return NULL;
}

const char* capi_capture_end_frees_capture(const capi_env* env) {
    capture_case c;
    kiv_capture* next = NULL;
    CHECK(case_open(env, &c));
    /* Set before start, so the end callback frees the capture when its 1 s time-out ends it. */
    c.seen.free_on_end = 1;
    c.options.timeout_ms = 1000;
    CHECK_STATUS(kiv_capture_start(c.pad, &c.options, &c.capture), KIV_OK);
    CHECK(wait_seen(&c.seen, &c.seen.ended, 1));
    /* Cleared here so case_close does not free the capture a second time. */
    c.capture = NULL; /* freed by its end callback */
    CHECK(c.seen.end == KIV_CAPTURE_TIMED_OUT);

    /* The pad is free for the next capture, which its caller stops by freeing it: once free
     * returns, the pad is the caller's again and no callback comes. */
    pthread_mutex_lock(&c.seen.mutex);
    c.seen.free_on_end = 0;
    pthread_mutex_unlock(&c.seen.mutex);
    c.options.timeout_ms = 0;
    CHECK_STATUS(kiv_capture_start(c.pad, &c.options, &next), KIV_OK);
    /* Freeing a running capture stops it. The next clear giving KIV_OK shows the pad was released,
       and ended staying at 1 shows no end callback came for it. */
    kiv_capture_free(next);
    CHECK_STATUS(kiv_pad_clear(c.pad), KIV_OK);
    CHECK(c.seen.ended == 1);
    case_close(&c);
    CHECK(env->wait_for(env->user, "closed mono"));
    return NULL;
}

const char* capi_capture_bad_arguments(const capi_env* env, const char* unwritable_path) {
    capture_case c;
    kiv_capture* second = NULL;
    kiv_capture_end end = KIV_CAPTURE_RUNNING;
    size_t count = 0;
    uint8_t* data = NULL;
    size_t size = 0;
    CHECK(case_open(env, &c));

    /* A NULL pad, NULL options or a NULL output pointer is refused. */
    CHECK_STATUS(kiv_capture_start(NULL, NULL, &c.capture), KIV_ERROR_INVALID_ARGUMENT);
    CHECK_STATUS(kiv_capture_start(c.pad, NULL, NULL), KIV_ERROR_INVALID_ARGUMENT);
    {
        /* Each row makes the options wrong in one way; `named` is the text the pad's last error
           must contain. A size_delta of 1 makes the size one byte larger than the struct. */
        struct {
            int size_delta;
            int timeout_ms;
            int allow_empty;
            const char* path;
            const char* sha256;
            const char* named;
        } cases[] = {
            {1, 0, 0, NULL, NULL, "kiv_capture_options.size"},
            {0, -2, 0, NULL, NULL, "timeout_ms"},
            {0, 0, 2, NULL, NULL, "allow_empty"},
            {0, 0, 0, "/etc/hostname", "00", "both document_path and document_sha256"},
            {0, 0, 0, NULL, "12345", "document_sha256"},
        };
        size_t i;
        for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
            /* Zeroed every round, so each row tests one bad field alone. */
            memset(&c.options, 0, sizeof c.options);
            c.options.size = sizeof c.options + (size_t)cases[i].size_delta;
            c.options.timeout_ms = cases[i].timeout_ms;
            c.options.allow_empty = cases[i].allow_empty;
            c.options.document_path = cases[i].path;
            c.options.document_sha256 = cases[i].sha256;
            CHECK_STATUS(kiv_capture_start(c.pad, &c.options, &c.capture),
                         KIV_ERROR_INVALID_ARGUMENT);
            /* On refusal the output capture stays NULL. */
            CHECK(c.capture == NULL);
            CHECK(strstr(kiv_pad_last_error(c.pad), "kiv_capture_start: ") != NULL);
            CHECK(strstr(kiv_pad_last_error(c.pad), cases[i].named) != NULL);
        }
    }
    /* A document that cannot be read is refused before the prompt. */
    memset(&c.options, 0, sizeof c.options);
    c.options.size = sizeof c.options;
    c.options.document_path = "/no/such/document.pdf";
    /* An unreadable document fails with KIV_ERROR_IO before any prompt, and the error names the
       path. */
    CHECK_STATUS(kiv_capture_start(c.pad, &c.options, &c.capture), KIV_ERROR_IO);
    CHECK(strstr(kiv_pad_last_error(c.pad), "/no/such/document.pdf") != NULL);

    /* One capture a pad; the pad's own drawing calls wait their turn. */
    c.options.document_path = NULL;
    CHECK_STATUS(kiv_capture_start(c.pad, &c.options, &c.capture), KIV_OK);
    /* A second capture on the same pad, and the pad's own clear, get KIV_ERROR_BUSY while the
       first capture runs. */
    CHECK_STATUS(kiv_capture_start(c.pad, &c.options, &second), KIV_ERROR_BUSY);
    CHECK_STATUS(kiv_pad_clear(c.pad), KIV_ERROR_BUSY);
    CHECK(strstr(kiv_pad_last_error(c.pad), "capture") != NULL);

    /* A button value the API does not know, and a NULL capture, are refused. */
    CHECK_STATUS(kiv_capture_press(c.capture, (kiv_button)7), KIV_ERROR_INVALID_ARGUMENT);
    CHECK_STATUS(kiv_capture_press(NULL, KIV_BUTTON_OK), KIV_ERROR_INVALID_ARGUMENT);
    /* A wait of -2 and a NULL end pointer are refused. */
    CHECK_STATUS(kiv_capture_wait(c.capture, -2, &end), KIV_ERROR_INVALID_ARGUMENT);
    CHECK_STATUS(kiv_capture_wait(c.capture, 0, NULL), KIV_ERROR_INVALID_ARGUMENT);
    /* A NULL buffer with a capacity above 0 is refused, as is a NULL count pointer. */
    CHECK_STATUS(kiv_capture_samples(c.capture, NULL, 4, &count), KIV_ERROR_INVALID_ARGUMENT);
    CHECK_STATUS(kiv_capture_samples(c.capture, NULL, 0, NULL), KIV_ERROR_INVALID_ARGUMENT);
    CHECK_STATUS(kiv_capture_encode(c.capture, KIV_FORMAT_SVG, NULL, &size),
                 KIV_ERROR_INVALID_ARGUMENT);
    /* Encoding while running is refused with "still running" in the error. */
    CHECK_STATUS(kiv_capture_encode(c.capture, KIV_FORMAT_SVG, &data, &size),
                 KIV_ERROR_INVALID_ARGUMENT);
    CHECK(strstr(kiv_capture_last_error(c.capture), "still running") != NULL);
    CHECK_STATUS(kiv_capture_save(c.capture, KIV_FORMAT_SVG, NULL), KIV_ERROR_INVALID_ARGUMENT);
    /* Before the prompt is on the pad a press is not taken, and says so. */
    if (kiv_capture_press(c.capture, KIV_BUTTON_CANCEL) == KIV_ERROR_NOT_STARTED) {
        CHECK(strstr(kiv_capture_last_error(c.capture), "prompt") != NULL);
    }

    /* Once signed (an empty signature, OK from the host as soon as the prompt is shown): an
     * unknown form, a file that cannot be written. */
    kiv_capture_free(c.capture);
    memset(&c.options, 0, sizeof c.options);
    c.options.size = sizeof c.options;
    c.options.allow_empty = 1;
    CHECK_STATUS(kiv_capture_start(c.pad, &c.options, &c.capture), KIV_OK);
    CHECK(press_once_shown(c.capture, KIV_BUTTON_OK));
    CHECK_STATUS(kiv_capture_wait(c.capture, 60000, &end), KIV_OK);
    CHECK(end == KIV_CAPTURE_SIGNED);
    /* An unknown format is refused, naming kiv_signature_format in the error. */
    CHECK_STATUS(kiv_capture_encode(c.capture, (kiv_signature_format)9, &data, &size),
                 KIV_ERROR_INVALID_ARGUMENT);
    CHECK(strstr(kiv_capture_last_error(c.capture), "kiv_signature_format") != NULL);
    /* A path that cannot be written fails with KIV_ERROR_IO, and the error names the path. */
    CHECK_STATUS(kiv_capture_save(c.capture, KIV_FORMAT_SVG, unwritable_path), KIV_ERROR_IO);
    CHECK(strstr(kiv_capture_last_error(c.capture), unwritable_path) != NULL);

    /* Freeing a NULL capture and a NULL buffer of size 0 are accepted, and the last error of a
       NULL capture is the empty string. */
    kiv_capture_free(NULL);
    kiv_free(NULL, 0);
    CHECK(strcmp(kiv_capture_last_error(NULL), "") == 0);
    case_close(&c);
    return NULL;
}
