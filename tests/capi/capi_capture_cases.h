/* The signature capture's cases, in C99 against <kiv/kiv.h> alone, on kivsim's pad "mono"
 * with its signer paused: each case has the signer play the steps it is given once the
 * prompt is on the pad. */
#ifndef KIV_CAPI_CAPTURE_CASES_H
#define KIV_CAPI_CAPTURE_CASES_H

#include "capi_cases.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Each answers NULL when it passed, else what failed. */
const char* capi_capture_signs(const capi_env* env, const char* steps, const char* svg_path,
                               const char* json_path, const char* png_path);
const char* capi_capture_clear_then_ok(const capi_env* env, const char* steps);
const char* capi_capture_cancel(const capi_env* env, const char* steps);
const char* capi_capture_times_out(const capi_env* env);
const char* capi_capture_pad_removed(const capi_env* env);
const char* capi_capture_pad_closed(const capi_env* env);
const char* capi_capture_host_presses(const capi_env* env, const char* ink_steps);
const char* capi_capture_ok_without_ink(const capi_env* env, const char* tap_ok, int allow_empty);
const char* capi_capture_end_frees_capture(const capi_env* env);
const char* capi_capture_bad_arguments(const capi_env* env, const char* unwritable_path);

#ifdef __cplusplus
}
#endif

#endif
