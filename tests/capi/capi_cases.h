/* The C interface's cases, written in C99 against <kiv/kiv.h> alone. The harness
 * (capi_e2e_tests.cpp) starts kivsim and hands each case what it needs to drive it. */
#ifndef KIV_CAPI_CASES_H
#define KIV_CAPI_CASES_H

#include <kiv/kiv.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct capi_env {
    const char* sim_dir;
    /* A kivsim control command ("unplug mono"); 0 when kivsim took it. */
    int (*control)(void* user, const char* command);
    /* Waits for a kivsim condition ("closed mono"); 1 when it holds within 10 s. */
    int (*wait_for)(void* user, const char* condition);
    void* user;
} capi_env;

/* Each answers NULL when it passed, else what failed. */
const char* capi_list_pads(const capi_env* env, kiv_pad_info* pads, size_t capacity, size_t* count);
const char* capi_two_contexts(const char* first_dir, const char* second_dir);
const char* capi_open_close(const capi_env* env);
const char* capi_busy_pad(const capi_env* env, const char* held_path);
const char* capi_gone_pad(const capi_env* env);
const char* capi_left_after_listing(const capi_env* env, uint16_t product, const char* name,
                                    const char* when);
const char* capi_tls_unavailable(const capi_env* env, const char* openssl_dir);
const char* capi_bad_arguments(const capi_env* env);
const char* capi_show_rgba(const capi_env* env, const char* which, const uint8_t* pixels,
                           uint32_t width, uint32_t height, size_t stride);
const char* capi_show_encoded(const capi_env* env, const char* which, const void* data, size_t size,
                              const char* file);
const char* capi_clear_and_reset(const capi_env* env);
const char* capi_pen_samples(const capi_env* env, const char* which, kiv_pen_sample* samples,
                             size_t wanted);
const char* capi_slow_consumer(const capi_env* env);
/* Samples to a callback whose first call takes 200 ms. */
const char* capi_slow_callback(const capi_env* env, const char* which, kiv_pen_sample* samples,
                               size_t wanted);
const char* capi_close_wakes_reader(const capi_env* env, long* woken_after_us);
/* Several readers of one pad and a monitor's waiter, woken by an unplug, then readers woken by
 * closing the pad; the latest wake-up after each, in microseconds. */
const char* capi_waiters_wake(const capi_env* env, const char* which, const char* name,
                              long* unplug_woken_us, long* close_woken_us);
const char* capi_hotplug_poll(const capi_env* env);
/* Two contexts' log callbacks, one on a directory no simulator serves (missing_dir). */
const char* capi_log_routes(const capi_env* env, const char* missing_dir);
const char* capi_callback_closes_pad(const capi_env* env);

#ifdef __cplusplus
}
#endif

#endif
