/* Captures a signature on the first free pad and saves it as SVG:
 * capture_signature [FILE.svg] (default signature.svg). Prints how the capture ended. */
#include <kiv/kiv.h>

#include <stdio.h>
#include <string.h>

/* The names are indexed by the end value. The range check stops an unknown value from reading past
   the seven names and yields "?". */
static const char* end_name(kiv_capture_end end) {
    static const char* const names[] = {"running", "signed", "cancelled", "timed out",
                                        "removed", "failed", "stopped"};
    return end >= KIV_CAPTURE_RUNNING && end <= KIV_CAPTURE_STOPPED ? names[end] : "?";
}

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "signature.svg";
    kiv_context* context = NULL;
    kiv_pad* pad = NULL;
    kiv_capture* capture = NULL;
    kiv_capture_options options;
    /* If the wait fails without setting end, it stays RUNNING, prints as "running" and makes the
       exit code 1. */
    kiv_capture_end end = KIV_CAPTURE_RUNNING;
    kiv_status status;
    int result = 1;

    if (kiv_context_new(NULL, &context) != KIV_OK) {
        fprintf(stderr, "no context\n");
        return 1;
    }
    if (kiv_pad_open(context, NULL, &pad) != KIV_OK) {
        fprintf(stderr, "%s\n", kiv_context_last_error(context));
        kiv_context_free(context);
        return 1;
    }
    /* Zeroing leaves every unset option at zero, and size records the struct's size for the
       library. */
    memset(&options, 0, sizeof options);
    options.size = sizeof options;
    options.prompt = "Please sign to accept the terms";
    options.timeout_ms = 60000; /* a minute to sign */
    status = kiv_capture_start(pad, &options, &capture);
    if (status == KIV_OK) {
        /* A wait of -1 has no limit of its own; timeout_ms ends the capture after a minute
           instead. */
        status = kiv_capture_wait(capture, -1, &end); /* until OK, Cancel or the time-out */
        printf("%s\n", end_name(end));
        if (status != KIV_OK) {
            fprintf(stderr, "%s\n", kiv_capture_last_error(capture));
        } else if (end == KIV_CAPTURE_SIGNED) {
            status = kiv_capture_save(capture, KIV_FORMAT_SVG, path);
            if (status != KIV_OK) {
                fprintf(stderr, "%s\n", kiv_capture_last_error(capture));
            }
        }
        /* The exit code is 0 only when the pad was signed and the SVG was saved. */
        result = status == KIV_OK && end == KIV_CAPTURE_SIGNED ? 0 : 1;
        kiv_capture_free(capture); /* wipes the samples */
    } else {
        fprintf(stderr, "%s\n", kiv_pad_last_error(pad));
    }
    /* Objects are released in reverse order of creation: capture, then pad, then context. */
    kiv_pad_close(pad);
    kiv_context_free(context);
    return result;
}
