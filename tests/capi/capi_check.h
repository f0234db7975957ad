/* What the C cases share: their checks, which answer the failure's text from the case that
 * runs (one a process), and the small helpers they all use. */
#ifndef KIV_CAPI_CHECK_H
#define KIV_CAPI_CHECK_H

#include <kiv/kiv.h>

#include <stdio.h>
#include <string.h>
#include <time.h>

/* Static, so each file that includes this header has its own buffer; a returned failure text stays
   valid only until the next failing check in that file rewrites it. */
static char failure[1024];

/* Returns "file:line: condition" from the enclosing function, so it fits only functions answering
   const char*; do/while(0) keeps it one statement under an unbraced if. */
#define CHECK(condition)                                                                           \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            snprintf(failure, sizeof failure, "%s:%d: %s", __FILE__, __LINE__, #condition);        \
            return failure;                                                                        \
        }                                                                                          \
    } while (0)

/* Evaluates the call once, then reports its number and kiv_strerror text beside the expected
   status's spelling. */
#define CHECK_STATUS(call, expected)                                                               \
    do {                                                                                           \
        const kiv_status status_ = (call);                                                         \
        if (status_ != (expected)) {                                                               \
            snprintf(failure, sizeof failure, "%s:%d: %s answered %d (%s), not %s", __FILE__,      \
                     __LINE__, #call, (int)status_, kiv_strerror(status_), #expected);             \
            return failure;                                                                        \
        }                                                                                          \
    } while (0)

static inline long long now_us(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    /* A monotonic clock is unaffected by wall-clock changes; 2 s and 500000 ns give 2000500 us. */
    return (long long)now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

static inline void sleep_ms(long ms) {
    struct timespec pause;
    pause.tv_sec = ms / 1000;
    /* tv_nsec must stay below one second, so 1500 ms becomes 1 s and 500000000 ns. */
    pause.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&pause, NULL);
}

static inline kiv_context* context_on(const char* dir) {
    kiv_context_options options;
    kiv_context* context = NULL;
    /* Zeroing leaves every option except size and simulator_dir at zero. */
    memset(&options, 0, sizeof options);
    options.size = sizeof options;
    options.simulator_dir = dir;
    /* Any status but KIV_OK yields NULL and the status is dropped, so callers check the pointer. */
    return kiv_context_new(&options, &context) == KIV_OK ? context : NULL;
}

#endif
