/**
 * @file kiv.h
 * @brief The pad library's C interface (libkiv).
 *
 * One header, C99 and C++, standard C headers only. Every function returns a kiv_status
 * (KIV_OK or a negative error) unless it says otherwise, never throws, and never aborts on
 * what a pad or a caller hands it. Handles are opaque; every handle is released by its own
 * *_free / *_close call, which accepts NULL.
 *
 * Threads: a kiv_context and the handles made from it may be used from any thread. Calls on
 * different pads run concurrently. Calls on one pad that talk to it (open facts, pictures,
 * clear, reset, starting and stopping pen data) are serialised by the library: a second waits
 * for the first. kiv_pad_read_pen, kiv_pad_dropped_samples, kiv_pad_last_error and
 * kiv_pad_close never wait for such a call; kiv_pad_close ends the calls under way on the pad
 * (they return KIV_ERROR_CLOSED) and returns without waiting for them. Callbacks run on a
 * thread of the library's, one at a time per pad or monitor, and may call back into the
 * library for any handle, closing their own pad included.
 *
 * The last error texts are kept per thread and handle: a call's failure is read on the
 * thread that made the call.
 *
 * Pen samples are biometric data: the library wipes its copies when it lets them go.
 */
#ifndef KIV_KIV_H
#define KIV_KIV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__) && !defined(KIV_NO_VISIBILITY)
#define KIV_API __attribute__((visibility("default")))
#else
#define KIV_API
#endif

/* In C++ the enums below take every int, as they do in C: a caller's out-of-range value is
 * then refused by the library rather than undefined. */
#ifdef __cplusplus
#define KIV_INT_ENUM : int
#else
#define KIV_INT_ENUM
#endif

/** The major version of this header; the library's kiv_version() starts with it. */
#define KIV_VERSION_MAJOR 2
/** The minor version of this header. */
#define KIV_VERSION_MINOR 0

/* ---- errors ---------------------------------------------------------------------------- */

/** What every call answers: KIV_OK or a negative error. */
typedef enum kiv_status KIV_INT_ENUM {
    KIV_OK = 0,                      /**< success */
    KIV_ERROR_INVALID_ARGUMENT = -1, /**< a NULL handle, a bad size, an unknown option */
    KIV_ERROR_NO_PAD = -2,           /**< no pad at that path, serial or ids */
    KIV_ERROR_ACCESS = -3,           /**< the system refused access (udev rules, permissions) */
    KIV_ERROR_BUSY = -4,             /**< another program holds the pad */
    KIV_ERROR_TIMEOUT = -5,          /**< nothing came within the time given */
    KIV_ERROR_REMOVED = -6,          /**< the pad left; the handle stays valid until closed */
    KIV_ERROR_REFUSED = -7,          /**< the pad refused the request */
    KIV_ERROR_TLS_UNAVAILABLE = -8,  /**< OpenSSL 3 (libssl.so.3) could not be loaded */
    KIV_ERROR_NO_MEMORY = -9,        /**< out of memory */
    KIV_ERROR_IO = -10,              /**< the system's read or write failed */
    KIV_ERROR_PROTOCOL = -11,        /**< the pad answered what it must not */
    KIV_ERROR_CLOSED = -12,          /**< the handle was closed while the call waited */
    KIV_ERROR_UNSUPPORTED = -14, /**< the pad cannot do it (a picture on a pad without screen) */
    KIV_ERROR_BAD_IMAGE = -15,   /**< a picture that cannot be read */
    KIV_ERROR_NOT_STARTED = -17, /**< pen samples read before kiv_pad_start_pen() */
    KIV_ERROR_INTERNAL = -18     /**< a fault of the library's own; the last error says which */
} kiv_status;

/** A fixed English text for the status; never NULL. */
KIV_API const char* kiv_strerror(kiv_status status);

/** The library's version, "2.0.0". */
KIV_API const char* kiv_version(void);

/* ---- context --------------------------------------------------------------------------- */

/** Where pads are found (the real ones or a simulator's) and where the library's remarks go. */
typedef struct kiv_context kiv_context;

/** What a line given to a kiv_log_fn is. */
typedef enum kiv_log_level KIV_INT_ENUM {
    KIV_LOG_HINT = 0, /**< advice for the person at the program: why nothing works, what to do */
    KIV_LOG_DEBUG = 1 /**< a developer's trace of a failure the calls also report */
} kiv_log_level;

/**
 * Takes one line of the library's hints and debug lines, without a line break.
 *
 * Called for the lines that arise from the context's calls and from the threads of its pads,
 * on any of those threads, and never for another context's. The line is valid during the
 * call. The callback may call into the library; lines of those calls are not given to it.
 */
typedef void (*kiv_log_fn)(void* user, kiv_log_level level, const char* line);

/** How a context is made; set `size` and zero what you leave at its default. */
typedef struct kiv_context_options {
    size_t size; /**< sizeof(kiv_context_options): the fields within it are read, the rest
                      taken as zero, so that a caller built with an older header still works */
    const char* simulator_dir; /**< NULL: $KIV_SIM_DIR if set, else the real pads; "": the
                                    real pads */
    const char* openssl_dir;   /**< NULL: $KIV_OPENSSL_DIR if set, else the system's. OpenSSL
                                    is loaded once per process: a context naming a folder other
                                    than the one already chosen is refused
                                    (KIV_ERROR_INVALID_ARGUMENT) */
    kiv_log_fn log;            /**< NULL: the library's hints and debug lines are dropped */
    void* log_user;            /**< handed to `log` */
} kiv_context_options;

/**
 * Makes a context.
 * @param options NULL for all defaults.
 * @param context receives the new context, or NULL on failure.
 */
KIV_API kiv_status kiv_context_new(const kiv_context_options* options, kiv_context** context);
/** Waits for nothing: pads and monitors still open keep the context alive until they are
 * closed. */
KIV_API void kiv_context_free(kiv_context* context);
/** The last failure of a call made on this thread with this context: which call and why; ""
 * after none. Valid until the next call on this thread with this context. */
KIV_API const char* kiv_context_last_error(const kiv_context* context);

/* ---- pads ------------------------------------------------------------------------------ */

/** How a pad is reached. */
typedef enum kiv_pad_kind KIV_INT_ENUM {
    KIV_PAD_HID = 0,       /**< HID alone */
    KIV_PAD_COMPOSITE = 1, /**< HID with a bulk interface for pictures */
    KIV_PAD_TLS = 2        /**< a TLS session over USB pipes */
} kiv_pad_kind;

/** What a pad tells of itself. */
typedef struct kiv_pad_info {
    size_t size;            /**< set by the caller to sizeof(kiv_pad_info) */
    char path[256];         /**< what kiv_pad_open() takes */
    char model[16];         /**< as the pad names itself, non-printable bytes as '?' */
    char firmware[16];      /**< as rollcall prints it: "1.0a", "2.05.3" */
    char serial[32];        /**< Eserial, else Uid2; "" when the pad has neither */
    uint32_t uid;           /**< the pad's unique id */
    uint16_t vendor_id;     /**< USB vendor id */
    uint16_t product_id;    /**< USB product id */
    uint16_t release;       /**< USB device release (bcdDevice) */
    kiv_pad_kind kind;      /**< how it is reached */
    uint16_t screen_width;  /**< pixels */
    uint16_t screen_height; /**< pixels */
    uint16_t tablet_max_x;  /**< tablet units */
    uint16_t tablet_max_y;  /**< tablet units */
    uint16_t max_pressure;  /**< the highest pressure a sample reports */
    uint16_t resolution;    /**< tablet units per inch; 0 unknown */
    uint16_t report_rate;   /**< pen reports per second */
    uint8_t colour;         /**< 1: a colour screen */
    uint8_t busy; /**< 1: another program held it when listed: only path, kind and the USB ids
                       are known */
} kiv_pad_info;

/** Lists the pads: up to `capacity` into `pads` (pads[0].size set by the caller; it is the
 * step from one element to the next), the number present in *count (which may exceed
 * capacity: call again with room; `pads` may be NULL when capacity is 0). A pad that cannot
 * be read (a TLS pad without OpenSSL, one that fails its requests) is left out and named in
 * the context's last error; the call still returns KIV_OK. */
KIV_API kiv_status kiv_list_pads(kiv_context* context, kiv_pad_info* pads, size_t capacity,
                                 size_t* count);

/** An open pad, held exclusively. */
typedef struct kiv_pad kiv_pad;

/** `which`: a path, a serial, "VID:PID[:REL]" in hexadecimal as rollcall prints it, or NULL
 * for the first pad that is free. The pad is held exclusively until kiv_pad_close. A path
 * this context listed that has gone is KIV_ERROR_REMOVED. */
KIV_API kiv_status kiv_pad_open(kiv_context* context, const char* which, kiv_pad** pad);
/** Wakes every call waiting on the pad (KIV_ERROR_CLOSED), clears nothing on the screen. */
KIV_API void kiv_pad_close(kiv_pad* pad);
/** The facts read when the pad was opened (busy is 0). */
KIV_API kiv_status kiv_pad_get_info(kiv_pad* pad, kiv_pad_info* info);
/** Which call failed and why, for the last failure of a call made on this thread with this
 * pad; "" after none. Valid until the next call on this thread with this pad. */
KIV_API const char* kiv_pad_last_error(const kiv_pad* pad);

/* ---- the screen ------------------------------------------------------------------------ */

/** RGBA, 8 bits a channel, `stride` bytes a row (at least 4 * width); any size, fitted as
 * padcast fits: the aspect kept, centred, the free sides white on a monochrome pad and black
 * on a colour one. */
KIV_API kiv_status kiv_pad_show_rgba(kiv_pad* pad, const uint8_t* pixels, uint32_t width,
                                     uint32_t height, size_t stride);
/** An encoded picture (PNG, JPEG, BMP, ...) in memory, fitted as kiv_pad_show_rgba() fits. */
KIV_API kiv_status kiv_pad_show_image(kiv_pad* pad, const void* data, size_t size);
/** An encoded picture from a file, fitted as kiv_pad_show_rgba() fits. */
KIV_API kiv_status kiv_pad_show_file(kiv_pad* pad, const char* path);
/** Clears the screen. */
KIV_API kiv_status kiv_pad_clear(kiv_pad* pad);

/** How kiv_pad_reset() resets. */
typedef enum kiv_reset KIV_INT_ENUM {
    KIV_RESET_SOFT = 0,    /**< the pad's settings back to their defaults */
    KIV_RESET_HARDWARE = 1 /**< the pad restarts */
} kiv_reset;
/** A hardware reset restarts the pad, which leaves the bus: the handle then answers
 * KIV_ERROR_REMOVED; open the pad again once it is back. */
KIV_API kiv_status kiv_pad_reset(kiv_pad* pad, kiv_reset how);

/* ---- pen samples ----------------------------------------------------------------------- */

/** The bits of kiv_pen_sample::flags. */
enum kiv_sample_flag {
    KIV_SAMPLE_IN_RANGE = 1u << 0,     /**< the pen is near enough to be seen */
    KIV_SAMPLE_TOUCHING = 1u << 1,     /**< the tip touches */
    KIV_SAMPLE_HAS_PAD_TIME = 1u << 2, /**< pad_time is the pad's clock */
    KIV_SAMPLE_HAS_SEQUENCE = 1u << 3  /**< sequence is the pad's report count */
};

/** One pen sample, in one form whatever the pad's report kind. */
typedef struct kiv_pen_sample {
    int64_t host_time_us;  /**< CLOCK_MONOTONIC, microseconds, when the report arrived: read
                                as the transfer ended, however late it is handed out */
    uint16_t x;            /**< tablet units, 0..max_x */
    uint16_t y;            /**< tablet units, 0..max_y */
    uint16_t pressure;     /**< 0..max_pressure */
    uint16_t pad_time;     /**< the pad's 16-bit millisecond count, with HAS_PAD_TIME */
    uint16_t sequence;     /**< the pad's report count, with HAS_SEQUENCE */
    uint16_t max_x;        /**< the tablet's largest x */
    uint16_t max_y;        /**< the tablet's largest y */
    uint16_t max_pressure; /**< the largest pressure */
    uint8_t switches;      /**< the pen's switch bits; bit 0 the tip */
    uint8_t flags;         /**< KIV_SAMPLE_* */
} kiv_pen_sample;

/** Starts pen data in the richest report form the pad offers, whatever form another program
 * left it in; the library queues up to `queue_capacity` samples (0: 4096, at most 1048576)
 * and drops the oldest beyond. Starting again empties the queue and the drop count. */
KIV_API kiv_status kiv_pad_start_pen(kiv_pad* pad, size_t queue_capacity);
/** Stops pen data; what is still queued is dropped (and wiped). */
KIV_API kiv_status kiv_pad_stop_pen(kiv_pad* pad);
/** Up to `capacity` samples into `samples`, their number in *count; waits up to timeout_ms
 * (-1: no limit, 0: none) for the first: KIV_ERROR_TIMEOUT with *count 0 when none came.
 * Samples queued before the pad left are handed out before KIV_ERROR_REMOVED. */
KIV_API kiv_status kiv_pad_read_pen(kiv_pad* pad, kiv_pen_sample* samples, size_t capacity,
                                    size_t* count, int timeout_ms);
/** Samples dropped because the reader was slow, since pen data started; 0 for NULL. */
KIV_API uint64_t kiv_pad_dropped_samples(const kiv_pad* pad);

/** Takes one pen sample on the library's thread; `sample` is valid during the call. */
typedef void (*kiv_pen_fn)(void* user, kiv_pad* pad, const kiv_pen_sample* sample);
/** Delivers each sample to `fn` on the library's thread instead of the queue; NULL: back to
 * the queue. Returns once no call of the previous callback is under way, unless it is
 * called from that callback. */
KIV_API kiv_status kiv_pad_set_pen_callback(kiv_pad* pad, kiv_pen_fn fn, void* user);

/* ---- hotplug --------------------------------------------------------------------------- */

/** Watches pads come and go. */
typedef struct kiv_monitor kiv_monitor;
/** What happened to a pad. */
typedef enum kiv_hotplug KIV_INT_ENUM {
    KIV_PAD_ARRIVED = 1, /**< a pad came */
    KIV_PAD_LEFT = 2     /**< a pad left */
} kiv_hotplug;
/** Hears of one pad that came or left. `pad` holds the path, kind and USB ids (the pad is not
 * opened to read more); valid during the call. */
typedef void (*kiv_hotplug_fn)(void* user, kiv_hotplug what, const kiv_pad_info* pad);

/** Pads present when the monitor is made are not announced. */
KIV_API kiv_status kiv_monitor_new(kiv_context* context, kiv_monitor** monitor);
/** Frees the monitor; not while another thread waits in kiv_monitor_wait() on it. */
KIV_API void kiv_monitor_free(kiv_monitor* monitor);
/** Readable when the set of devices may have changed: for poll/select/epoll; then call
 * kiv_monitor_dispatch. -1 for NULL. */
KIV_API int kiv_monitor_fd(const kiv_monitor* monitor);
/** Delivers what happened since the last call, without waiting; KIV_OK also when nothing did. */
KIV_API kiv_status kiv_monitor_dispatch(kiv_monitor* monitor, kiv_hotplug_fn fn, void* user);
/** Waits up to timeout_ms (-1: no limit) until something is delivered; KIV_ERROR_TIMEOUT when
 * nothing was. */
KIV_API kiv_status kiv_monitor_wait(kiv_monitor* monitor, int timeout_ms, kiv_hotplug_fn fn,
                                    void* user);
/** Which call failed and why, as kiv_context_last_error. */
KIV_API const char* kiv_monitor_last_error(const kiv_monitor* monitor);

/* ---- signature capture ----------------------------------------------------------------- */

/** A signature being captured on a pad: the prompt with OK, Clear and Cancel on the pad's
 *  screen, the pen's ink, and once OK ends it, the signature in the forms `sign` writes. */
typedef struct kiv_capture kiv_capture;

/** The prompt's buttons. */
typedef enum kiv_button KIV_INT_ENUM {
    KIV_BUTTON_OK = 1,    /**< ends the capture with the signature; refused while there is no ink */
    KIV_BUTTON_CLEAR = 2, /**< forgets the ink and the samples so far */
    KIV_BUTTON_CANCEL = 3 /**< ends the capture; the samples are forgotten */
} kiv_button;

/** How a capture ended. */
typedef enum kiv_capture_end KIV_INT_ENUM {
    KIV_CAPTURE_RUNNING = 0,   /**< it has not ended */
    KIV_CAPTURE_SIGNED = 1,    /**< OK: the signature is kept until kiv_capture_free */
    KIV_CAPTURE_CANCELLED = 2, /**< Cancel */
    KIV_CAPTURE_TIMED_OUT = 3, /**< no OK within the options' timeout_ms */
    KIV_CAPTURE_REMOVED = 4,   /**< the pad left */
    KIV_CAPTURE_FAILED = 5,    /**< the pad or the library failed: the status says how */
    KIV_CAPTURE_STOPPED = 6    /**< kiv_capture_free, or kiv_pad_close (status KIV_ERROR_CLOSED) */
} kiv_capture_end;

/** A pen sample the capture took. */
typedef struct kiv_signature_sample {
    /** Milliseconds. From kiv_capture_samples once SIGNED: from the first sample, by the pad's
     *  clock when its reports carry one, else by its report rate (as `sign`'s record). In the
     *  sample callback and while running: from when pen data was turned on, as it arrived. */
    double t_ms;
    int32_t stroke;     /**< the stroke it is ink of, from 0; -1: no ink (hovering, a button) */
    kiv_pen_sample pen; /**< as the pad reported it */
} kiv_signature_sample;

/** Each sample the capture keeps, in order. */
typedef void (*kiv_capture_sample_fn)(void* user, kiv_capture* capture,
                                      const kiv_signature_sample* sample);
/** A button pressed on the pad (from_host 0) or by kiv_capture_press (1); taken 0: it did
 *  nothing (OK without ink, a tap whose pen left the button before it lifted). */
typedef void (*kiv_capture_button_fn)(void* user, kiv_capture* capture, kiv_button button,
                                      int from_host, int taken);
/** Once, when the capture has ended and the pad's screen is cleared; `status` as
 *  kiv_capture_wait answers it. */
typedef void (*kiv_capture_end_fn)(void* user, kiv_capture* capture, kiv_capture_end end,
                                   kiv_status status);

/** What a capture shows and how it ends; zeroed fields take the defaults. */
typedef struct kiv_capture_options {
    size_t size;              /**< sizeof(kiv_capture_options): the fields below it are read */
    const char* prompt;       /**< UTF-8; NULL: "Please sign below" */
    const char* ok_label;     /**< NULL: "OK" */
    const char* clear_label;  /**< NULL: "Clear" */
    const char* cancel_label; /**< NULL: "Cancel" */
    int timeout_ms;           /**< from kiv_capture_start to OK; 0 or -1: no limit */
    int allow_empty;          /**< 1: OK ends the capture without ink */
    /** A document the signature is given for: its SHA-256 is read now and kept in the JSON
     *  record. NULL: none. At most one of document_path and document_sha256. */
    const char* document_path;
    const char* document_sha256; /**< 64 hexadecimal digits */
    kiv_capture_sample_fn on_sample; /**< NULL: not told */
    kiv_capture_button_fn on_button; /**< NULL: not told */
    kiv_capture_end_fn on_end;       /**< NULL: not told */
    void* user;                      /**< handed to the callbacks */
} kiv_capture_options;

/** Starts a capture on `pad` (options NULL: the defaults) and returns at once: the prompt is
 *  shown and the pen read on the library's threads, where the callbacks run, one at a time;
 *  they may call any kiv function, kiv_capture_free and kiv_pad_close included. While it runs
 *  the pad's other calls that talk to it answer KIV_ERROR_BUSY. A prompt that does not fit
 *  the screen ends it FAILED with KIV_ERROR_INVALID_ARGUMENT. Text needs a QGuiApplication:
 *  a process without one gets one made by the library on Qt's offscreen platform; a process
 *  with a QCoreApplication of its own that is no QGuiApplication is refused (UNSUPPORTED). */
KIV_API kiv_status kiv_capture_start(kiv_pad* pad, const kiv_capture_options* options,
                                     kiv_capture** capture);
/** A button of the host's own (a window, a web page), taken as the pad's button.
 *  KIV_ERROR_NOT_STARTED before the prompt is on the pad: the press is not taken. After the
 *  end a press changes nothing. */
KIV_API kiv_status kiv_capture_press(kiv_capture* capture, kiv_button button);
/** Waits up to timeout_ms (-1: no limit) for the end and the screen cleared: KIV_ERROR_TIMEOUT
 *  with *end RUNNING while it runs. Once ended, *end says how and the status is KIV_OK
 *  (SIGNED, CANCELLED, TIMED_OUT, STOPPED), KIV_ERROR_REMOVED, KIV_ERROR_CLOSED (the pad was
 *  closed), or what failed; kiv_capture_last_error says which call failed and why. A signed
 *  capture whose screen could not be cleared answers KIV_ERROR_IO and keeps its signature.
 *  From the capture's own callbacks it does not wait: as with timeout_ms 0. */
KIV_API kiv_status kiv_capture_wait(kiv_capture* capture, int timeout_ms, kiv_capture_end* end);
/** Up to `capacity` samples into `samples`, their number in *count (which may exceed
 *  capacity; `samples` may be NULL when capacity is 0): those since the last Clear while it
 *  runs, the signature's once SIGNED, none after any other end. */
KIV_API kiv_status kiv_capture_samples(kiv_capture* capture, kiv_signature_sample* samples,
                                       size_t capacity, size_t* count);

/** The forms of a signature, as `sign` writes them with its default drawing. */
typedef enum kiv_signature_format KIV_INT_ENUM {
    KIV_FORMAT_SVG = 0,  /**< the pad's screen with the ink */
    KIV_FORMAT_PNG = 1,  /**< the same, 1000 pixels wide or the screen's width */
    KIV_FORMAT_JSON = 2, /**< the record (format "kiv-signature" 2), program "libkiv" */
    KIV_FORMAT_INKML = 3 /**< W3C InkML */
} kiv_signature_format;

/** The signature of a SIGNED capture in `format`, in a block the caller frees with kiv_free;
 *  KIV_ERROR_INVALID_ARGUMENT while running or after another end. */
KIV_API kiv_status kiv_capture_encode(kiv_capture* capture, kiv_signature_format format,
                                      uint8_t** data, size_t* size);
/** The same into the file `path`, readable by its owner only (0600), written whole under a
 *  temporary name and renamed, or not at all; only a regular file is ever replaced. */
KIV_API kiv_status kiv_capture_save(kiv_capture* capture, kiv_signature_format format,
                                    const char* path);
/** Wipes `size` bytes of `data` and frees it; NULL is fine. */
KIV_API void kiv_free(void* data, size_t size);
/** Which call failed and why, as kiv_pad_last_error. */
KIV_API const char* kiv_capture_last_error(const kiv_capture* capture);
/** Ends a running capture (STOPPED), clears the pad's screen as `sign` does and wipes the
 *  samples. From the capture's own callbacks too; then it returns at once and the library
 *  finishes on its thread, calling no more callbacks. */
KIV_API void kiv_capture_free(kiv_capture* capture);

#ifdef __cplusplus
}
#endif

#endif /* KIV_KIV_H */
